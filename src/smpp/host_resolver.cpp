#include "smpp/host_resolver.h"

#include <arpa/inet.h>

#include <thread>
#include <utility>

#include "log/wall_clock.h"
#include "smpp/tcp_connect.h"
#include "thread/thread_name.h"

HostResolver::HostResolver(Resolve resolve, Clock clock, uint64_t freshForUs)
    : shared_(std::make_shared<Shared>()) {
  shared_->resolve = std::move(resolve);
  shared_->clock = std::move(clock);
  shared_->freshForUs = freshForUs;
}

HostResolver::HostResolver() : HostResolver(resolveIPv4, steadyNowUs) {}

HostResolver::~HostResolver() {
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
}

HostResolver::Answer HostResolver::lookup(const std::string& host, in_addr& address) {
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return Answer::kReady;
  Shared& shared = *shared_;
  std::lock_guard<std::mutex> guard(shared.lock);
  Name& name = shared.names[host];
  const bool stale = !name.known || shared.clock() - name.resolvedAtUs >= shared.freshForUs;
  // A failure not yet told is told first; the next call asks again.
  if (stale && !name.queued && !name.failureToTell) {
    name.queued = true;
    shared.waiting.push_back(host);
    if (!shared.running) {
      shared.running = true;
      std::thread(resolverThread, shared_).detach();
    }
    shared.wake.notify_one();
  }
  if (name.known) {
    address = name.address;
    return Answer::kReady;
  }
  if (name.failureToTell) {
    name.failureToTell = false;
    return Answer::kUnknown;
  }
  return Answer::kPending;
}

void HostResolver::resolverThread(std::shared_ptr<Shared> shared) {
  nameThisThread("smpp-resolver");
  std::unique_lock<std::mutex> guard(shared->lock);
  while (true) {
    shared->wake.wait(guard, [&] { return shared->stopping || !shared->waiting.empty(); });
    if (shared->stopping) return;
    const std::string host = shared->waiting.front();
    shared->waiting.pop_front();
    guard.unlock();
    in_addr address{};
    const bool resolved = shared->resolve(host, address);
    const uint64_t nowUs = shared->clock();
    guard.lock();
    Name& name = shared->names[host];
    name.queued = false;
    if (resolved) {
      name.known = true;
      name.address = address;
      name.resolvedAtUs = nowUs;
      name.failureToTell = false;
    } else {
      // A known address stays in use; it is looked up again on the next call.
      name.failureToTell = !name.known;
      if (name.known) name.resolvedAtUs = nowUs - shared->freshForUs;
    }
  }
}
