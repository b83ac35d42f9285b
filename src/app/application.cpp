// Start-up in a fixed order, a one-second run loop until a stop signal, then shutdown in a fixed
// order. Subsystems join in at the marked places as they are built.
#include "app/application.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include "app/banner.h"
#include "app/check_config.h"
#include "app/file_limit.h"
#include "app/service_metrics.h"
#include "app/shared_node_setup.h"
#include "app/stop_signal.h"
#include "config/config_file.h"
#include "config/environment.h"
#include "config/host_list.h"
#include "config/stop_flags.h"
#include "http/access_log.h"
#include "http/http_api_endpoint.h"
#include "log/app_log.h"
#include "net/http_post.h"
#include "net/public_ip.h"
#include "smpp_rx/smpp_deliver_sm_client.h"
#include "smpp_tx/smpp_submit_sm_client.h"
#include "store/redis_message_store.h"
#include "store/sharded_message_store.h"
#include "store/store_environment.h"
#include "thread/thread_name.h"

namespace {

constexpr const char* kComponent = "Application";
constexpr const char* kFunction = "main";

// How long a stop waits for answers already in progress on the HTTP connections.
constexpr int kHTTPDrainBoundMs = 10000;

int failStartup() {
  curl_global_cleanup();
  return kExitStartupFailed;
}

// Opens the shared store named by a redis:// RELVANE_STORE. Unlike the embedded file, a server
// that cannot be reached at start-up is fatal: the operator chose the shared queue, and a node
// that silently ran without it would hold nothing for the others. False after a SEVERE line.
bool openRedisStore(const std::string& url, uint64_t doneRetentionUs, uint64_t maxAgeUs,
                    std::shared_ptr<MessageStore>& store) {
  RedisStoreOptions options;
  std::string error;
  if (!parseRedisUrl(url, options.connection.endpoint, error)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s: %s", kStoreVariable, error.c_str());
    return false;
  }
  if (!claimIdleUsFromEnvironment(options.claimIdleUs, error)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s", error.c_str());
    return false;
  }
  options.doneRetentionUs = doneRetentionUs;
  options.maxAgeUs = maxAgeUs;
  options.nodeId = nodeIdFromEnvironment();
  store = RedisMessageStore::open(options, error);
  if (!store) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "Message store %s=%s unreachable: %s", kStoreVariable,
           redisUrlForLog(url).c_str(), error.c_str());
    return false;
  }
  appLog(INFO, nullptr, kComponent, kFunction, "Shared message store %s open as node \"%s\"",
         redisUrlForLog(url).c_str(), options.nodeId.c_str());
  return true;
}

// Opens the message store and hands it to the submit side, whose queue takes up what an earlier run
// left unsent. False (after a SEVERE line) when the store's settings are malformed: that is a
// configuration mistake to fix before starting. An embedded store that cannot be opened is not
// fatal, as when it fails at run time: synchronous sending and the webhooks keep working, and the
// submit side refuses asynchronous requests rather than answer "queued" for messages it cannot
// keep. `store` is then null; the store is not opened again before a restart.
bool openMessageStore(std::shared_ptr<MessageStore>& store) {
  std::string error;
  uint64_t maxAgeUs = 0;
  SQLiteStoreOptions options;
  if (!messageMaxAgeUsFromEnvironment(maxAgeUs, error) ||
      !doneRetentionUsFromEnvironment(options.doneRetentionUs, error)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s", error.c_str());
    return false;
  }
  SMPPSubmitSMClient& submitSide = SMPPSubmitSMClient::getInstance();
  const char* backend = std::getenv(kStoreVariable);
  const std::string choice = backend == nullptr ? "" : backend;
  if (choice.rfind("redis://", 0) == 0) {
    if (!openRedisStore(choice, options.doneRetentionUs, maxAgeUs, store)) return false;
    submitSide.attachStore(store);
    submitSide.resumeStoredMessages();
    return true;
  }
  if (!choice.empty() && choice != "embedded") {
    appLog(SEVERE, nullptr, kComponent, kFunction,
           "%s must be \"embedded\" or a redis://[[user]:password@]host[:port][/db] URL, not \"%s\"",
           kStoreVariable, redisUrlForLog(choice).c_str());
    return false;
  }
  options.path = storePathFromEnvironment();
  store = ShardedMessageStore::open(options, error);
  if (!store) {
    appLog(SEVERE, nullptr, kComponent, kFunction,
           "Message store unavailable, asynchronous requests will be refused: %s", error.c_str());
    submitSide.refuseUnstoredMessages();
    return true;
  }
  appLog(INFO, nullptr, kComponent, kFunction, "Message store %s open", options.path.c_str());
  submitSide.attachStore(store);
  submitSide.resumeStoredMessages();
  return true;
}

void waitForStopRequest() {
  while (!stopRequested.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Start-up, the run loop and the ordered shutdown; the log writer outlives all of it.
int runUntilStopped(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  printBanner();
  if (argc > 1 && std::strcmp(argv[1], kVersionArgument) == 0) {
    curl_global_cleanup();
    return kExitOk;
  }

  installStopSignalHandlers();
  std::srand(static_cast<unsigned>(std::time(nullptr)));  // the submit side draws from rand()

  // All checked before the address lookup so that a mistyped value costs no network round trip.
  LogLevel threshold = INFO;
  std::string levelError;
  if (!logLevelFromEnvironment(threshold, levelError)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s", levelError.c_str());
    return failStartup();
  }
  setLogLevel(threshold);

  int httpPort = kDefaultHttpPort;
  std::string portError;
  if (!httpPortFromEnvironment(httpPort, portError)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s", portError.c_str());
    return failStartup();
  }

  size_t asyncQueueMax = kDefaultAsyncQueueMax;
  std::string queueMaxError;
  if (!asyncQueueMaxFromEnvironment(asyncQueueMax, queueMaxError)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s", queueMaxError.c_str());
    return failStartup();
  }
  SMPPSubmitSMClient::getInstance().setAsyncQueueMax(asyncQueueMax);
  size_t pacingBacklog = kDefaultAsyncPacingBacklog;
  std::string pacingError;
  if (!asyncPacingBacklogFromEnvironment(pacingBacklog, pacingError)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s", pacingError.c_str());
    return failStartup();
  }
  SMPPSubmitSMClient::getInstance().setAsyncPacingBacklog(pacingBacklog);
  WebhookRetrySettings webhookRetry;
  uint64_t maxDelayS = 0;
  uint64_t maxAgeS = 0;
  std::string retryError;
  if (!webhookRetryMaxDelaySFromEnvironment(maxDelayS, retryError) ||
      !webhookRetryMaxAgeSFromEnvironment(maxAgeS, retryError)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s", retryError.c_str());
    return failStartup();
  }
  bool verifyWebhookPeers = true;
  if (!webhookTlsVerifyFromEnvironment(verifyWebhookPeers, retryError)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s", retryError.c_str());
    return failStartup();
  }
  setWebhookPeerVerification(verifyWebhookPeers);
  if (!verifyWebhookPeers) {
    appLog(WARNING, nullptr, kComponent, kFunction,
           "%s=off: the certificates of HTTPS webhook endpoints are not checked", kWebhookTlsVerifyVariable);
  }
  webhookRetry.maxDelayUs = maxDelayS * 1000000;
  webhookRetry.maxAgeUs = maxAgeS * 1000000;
  HTTPServerLimits httpLimits;
  std::string loopsError;
  long maxConnections = 0;
  if (!httpLoopsFromEnvironment(httpLimits.loopCount, loopsError) ||
      !httpMaxConnectionsFromEnvironment(maxConnections, loopsError)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s", loopsError.c_str());
    return failStartup();
  }
  httpLimits.maxConnections = static_cast<std::size_t>(maxConnections);
  raiseOpenFileLimit();

  if (!getPublicIP(publicIpUrlFromEnvironment(), publicIP)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "Unable to get public IP");
    return failStartup();
  }
  appLog(INFO, nullptr, kComponent, kFunction, "Public IP %s", publicIP.c_str());

  appLog(INFO, nullptr, kComponent, kFunction, "Starting %s", kProductIdentifier);

  if (!loadHostsFromJSON(kConfigFileName)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "Failed to load hosts configuration");
    return kExitStartupFailed;
  }
  if (hostList.empty()) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "No hosts configured");
    return kExitStartupFailed;
  }

  std::shared_ptr<MessageStore> store;
  if (!openMessageStore(store)) return failStartup();

  SMPPDeliverSMClient& receiveSide = SMPPDeliverSMClient::getInstance();
  registerServiceMetrics(SMPPSubmitSMClient::getInstance(), receiveSide);
  enableAccessLogFromEnvironment();
  receiveSide.attachMessageStore(store);
  // An unusable SQLite outbox is not fatal: the service still delivers what the webhooks take at
  // once, and refuses the rest with a temporary error so the SMSCs keep it.
  if (!openReceiveSideOutbox(receiveSide, sharedStoreUrlFromEnvironment(), storePathFromEnvironment(),
                             kConfigFileName, webhookRetry)) {
    return failStartup();
  }
  std::thread receiveThread;
  try {
    receiveThread = std::thread([&receiveSide] {
      nameThisThread("smpp-rx");
      receiveSide.run(true, kConfigFileName);
    });
  } catch (const std::exception& e) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "Failed to start SMPP thread: %s", e.what());
    return kExitStartupFailed;
  }

  // Destroyed when this function returns, after the libcurl clean-up: its destructor stops the
  // time-out thread and then the HTTP workers.
  HTTPAPIEndpoint endpoint(httpLimits);
  endpoint.startSMPPConnections(kConfigFileName);
  std::thread httpThread([&endpoint, httpPort] { endpoint.webserver(httpPort); });

  waitForStopRequest();
  // New connections are refused from here on; answers already in progress still go out.
  endpoint.stopGracefully(kHTTPDrainBoundMs);

  receiveSide.printStats();
  receiveSide.stopFlag.store(true);
  if (receiveThread.joinable()) receiveThread.join();
  // Workers still posting would otherwise run on past libcurl's global clean-up below (the client
  // itself lives until the process ends).
  receiveSide.stopWebhookWorkers();
  receiveSide.stopWebhookRetries();

  appLog(INFO, nullptr, kComponent, kFunction, "Waiting on HTTP server to close");
  stopRequested.store(true);

  endpoint.stopSMPPConnections();
  webserverStopRequested.store(true);
  httpThread.join();
  if (store) {
    // The last answers' state changes, so a clean restart does not announce their messages again.
    if (store->flush() == StoreResult::kOk) {
      appLog(INFO, nullptr, kComponent, kFunction, "Message store flushed: %llu messages stay stored for the next start",
             static_cast<unsigned long long>(store->counts().unsent()));
    } else {
      appLog(WARNING, nullptr, kComponent, kFunction,
             "Message store could not be flushed: the last sends may be announced again at the next start");
    }
  }

  appLog(INFO, nullptr, kComponent, kFunction, "Stopped %s", kProductIdentifier);
  curl_global_cleanup();
  return kExitOk;
}

}  // namespace

int runApplication(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kCheckConfigArgument) == 0) {
    const int checked = checkConfiguration(argc > 2 ? argv[2] : kConfigFileName);
    stopLogWriter();
    return checked;
  }
  const int status = runUntilStopped(argc, argv);
  // After the endpoint's destructor, the last thing that logs on this thread. Anything logged later
  // (static destructors) is written by the thread that logs it.
  stopLogWriter();
  return status;
}
