// HostResolver: SMSC host names resolved off the session loop. The system resolver blocks for as
// long as the name servers take (seconds each, more when they do not answer); on the loop thread
// that froze every session of the side, which then missed its keep-alives and receipts.
//
// lookup() answers at once: a dotted address, or a name resolved before, is ready; any other name
// is queued for the resolver's own thread (started on first need) and the caller asks again later.
// A name's address counts as fresh for `freshForUs`; after that it is still answered while a new
// lookup runs behind it, and it is kept when that lookup fails, so that while the name servers are
// down sessions reconnect to where the SMSC last was. A name that never resolved is answered
// kUnknown once per failed lookup.
//
// Thread safety: lookup() from any thread. The destructor does not wait for a lookup stuck in the
// name servers: the resolver's thread then ends on its own, with the state it shares.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class HostResolver {
 public:
  // Blocking lookup of a host's first IPv4 address; false when it does not resolve.
  using Resolve = std::function<bool(const std::string& host, in_addr& address)>;
  // Steady clock in microseconds.
  using Clock = std::function<uint64_t()>;
  enum class Answer { kReady, kPending, kUnknown };

  explicit HostResolver(Resolve resolve, Clock clock, uint64_t freshForUs = 60000000);
  // The system resolver and the steady clock.
  HostResolver();
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // kReady with `address` set; kPending: asked for, ask again later; kUnknown: the last lookup of a
  // name never resolved failed (said once; the next call asks again).
  Answer lookup(const std::string& host, in_addr& address);

 private:
  struct Name {
    bool known = false;  // `address` holds a resolved address
    in_addr address{};
    uint64_t resolvedAtUs = 0;
    bool queued = false;         // a lookup is waiting or running
    bool failureToTell = false;  // the last lookup failed and no caller has heard it yet
  };
  // What the resolver's thread shares with the object; the thread keeps it alive for as long as
  // it runs.
  struct Shared {
    Resolve resolve;
    Clock clock;
    uint64_t freshForUs = 0;
    std::mutex lock;
    std::condition_variable wake;
    std::map<std::string, Name> names;  // guarded by lock
    std::deque<std::string> waiting;    // names to look up, oldest first; guarded by lock
    bool stopping = false;              // guarded by lock
    bool running = false;               // the thread was started; guarded by lock
  };
  static void resolverThread(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};
