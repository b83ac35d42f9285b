// The configuration file as start-up reads it: the host list first, which refuses the file when
// it is not JSON or has a value of the wrong type, then the two clients' account loaders. Nothing
// on that path is inside a try, so any exception is a fault as much as a crash is. The loaders
// take a file name, so each input is written to one temporary file that the process reuses, in
// memory when /dev/shm is there: truncating and rewriting a file on disk for every input would
// cost more than everything else together.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/account_loader.h"
#include "config/host_list.h"
#include "config/worker_pool_settings.h"
#include "log/app_log.h"

namespace {

std::string configPath;
int configFd = -1;  // open for the whole run; each input rewrites it in place

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void writeConfig(const uint8_t* data, size_t size) {
  if (::ftruncate(configFd, 0) != 0) {
    std::perror("ftruncate");
    std::abort();
  }
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::pwrite(configFd, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) {
      std::perror("pwrite");
      std::abort();
    }
    written += static_cast<size_t>(n);
  }
}

std::string temporaryDirectory() {
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Type errors are logged at SEVERE for nearly every input; writing them would dominate the run.
  setLogLevel(static_cast<LogLevel>(SEVERE + 1));
  std::string path = temporaryDirectory() + "/relvane_fuzz_conf_XXXXXX";
  configFd = ::mkstemp(path.data());
  if (configFd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  configPath = path;
  std::atexit([] { ::unlink(configPath.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeConfig(data, size);
  if (!loadHostsFromJSON(configPath)) return 0;  // start-up stops here
  if (hostCount != static_cast<int>(hostList.size())) fail("hostCount disagrees with hostList");

  std::vector<SMSCAccount> deliverAccounts;
  WorkerPoolSettings dlrSettings;
  std::map<uint64_t, std::string> webhookMo;
  std::map<uint64_t, std::string> webhookDlr;
  const bool deliverLoaded =
      loadDeliverSideAccounts(nullptr, configPath, deliverAccounts, dlrSettings, webhookMo, webhookDlr);

  std::vector<SMSCAccount> submitAccounts;
  WorkerPoolSettings messageSettings;
  const bool submitLoaded = loadSubmitSideAccounts(nullptr, configPath, submitAccounts, messageSettings);

  // Both read the same "accounts" array of a file the host loader already accepted.
  if (deliverLoaded != submitLoaded) fail("one client loaded accounts, the other did not");
  if (deliverAccounts.size() != submitAccounts.size()) fail("the clients read different account counts");
  if (deliverLoaded != !deliverAccounts.empty()) fail("result does not say whether records were made");
  for (size_t i = 0; i < deliverAccounts.size(); ++i) {
    if (deliverAccounts[i].smscId != submitAccounts[i].smscId)
      fail("the clients numbered an account differently");
    if (deliverAccounts[i].host != submitAccounts[i].host ||
        deliverAccounts[i].port != submitAccounts[i].port)
      fail("the clients read an account's address differently");
    // Cut to 16 bits any other port would name another service.
    if (deliverAccounts[i].port < 1 || deliverAccounts[i].port > 65535) fail("an account's port is not 1..65535");
  }
  for (const auto& [smscId, text] : webhookMo) {
    (void)text;
    bool known = false;
    for (const SMSCAccount& account : deliverAccounts) known = known || account.smscId == smscId;
    if (!known) fail("webhook stored for an smscId no account has");
  }
  return 0;
}
