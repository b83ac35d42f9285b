// The environment overrides of the service. An unset or empty variable means the default.
//
// Thread safety: safe from any thread as long as nobody changes the environment (the service never
// does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/app_log.h"

inline constexpr const char* kPublicIpUrlVariable = "RELVANE_PUBLIC_IP_URL";
inline constexpr const char* kHttpPortVariable = "RELVANE_HTTP_PORT";
inline constexpr const char* kForwardUrlVariable = "RELVANE_FORWARD_URL";
// Test-only: end-to-end tests shorten the partial-PDU bound so a stalled peer shows within seconds.
inline constexpr const char* kPduReadTimeoutVariable = "RELVANE_PDU_READ_TIMEOUT_MS";
inline constexpr const char* kLogLevelVariable = "RELVANE_LOG_LEVEL";
inline constexpr const char* kAsyncQueueMaxVariable = "RELVANE_ASYNC_QUEUE_MAX";
inline constexpr const char* kAsyncPacingBacklogVariable = "RELVANE_ASYNC_PACING_BACKLOG";
inline constexpr const char* kStorePathVariable = "RELVANE_STORE_PATH";
inline constexpr const char* kWebhookRetryMaxDelayVariable = "RELVANE_WEBHOOK_RETRY_MAX_DELAY_S";
inline constexpr const char* kWebhookRetryMaxAgeVariable = "RELVANE_WEBHOOK_RETRY_MAX_AGE_S";
inline constexpr const char* kHttpLoopsVariable = "RELVANE_HTTP_LOOPS";
inline constexpr const char* kHttpMaxConnectionsVariable = "RELVANE_HTTP_MAX_CONNECTIONS";
inline constexpr const char* kWebhookTlsVerifyVariable = "RELVANE_WEBHOOK_TLS_VERIFY";

// A plain-HTTP service that answers a GET with the caller's address as text.
inline constexpr const char* kDefaultPublicIpUrl = "http://api.ipify.org/";
inline constexpr int kDefaultHttpPort = 80;
inline constexpr const char* kDefaultForwardUrl = "http://127.0.0.1:8080";
inline constexpr uint64_t kDefaultPduReadTimeoutUs = 30000000;
inline constexpr size_t kDefaultAsyncQueueMax = 100000;
inline constexpr size_t kLargestAsyncQueueMax = 1000000000;
// A fraction of a second of sending on a small machine: queued messages wait little, and a burst
// of requests still finds the workers busy rather than idle.
inline constexpr size_t kDefaultAsyncPacingBacklog = 2000;
inline constexpr long kLargestAsyncPacingBacklog = 1000000;
inline constexpr const char* kDefaultStorePath = "relvane-store.db";  // in the working directory
inline constexpr uint64_t kDefaultWebhookRetryMaxDelayS = 300;
inline constexpr uint64_t kDefaultWebhookRetryMaxAgeS = 86400;
inline constexpr int kMaxHttpLoops = 64;
inline constexpr long kDefaultHttpMaxConnections = 10000;
inline constexpr long kMaxHttpMaxConnections = 1000000;

// URL of the public-address lookup made at start-up.
std::string publicIpUrlFromEnvironment();

// Base URL of the forwarding endpoint.
std::string forwardUrlFromEnvironment();

// TCP port of the HTTP API. False, with `error` saying why, when the variable is set but is not a
// decimal number from 1 to 65535.
bool httpPortFromEnvironment(int& port, std::string& error);

// Threshold of the log. False, with `error` saying why, when the variable is set but is not one of
// the level names DEBUG, FINEST, FINE, INFO, WARNING, SEVERE (exactly so written).
bool logLevelFromEnvironment(LogLevel& level, std::string& error);

// Most messages the asynchronous queue holds at once. False, with `error` saying why, when the
// variable is set but is not a decimal number from 1 to kLargestAsyncQueueMax.
bool asyncQueueMaxFromEnvironment(size_t& maxMessages, std::string& error);

// Messages waiting for a worker above which async requests wait before admission; 0 turns it off.
// False, with `error` saying why, when the variable is set but is not a decimal number from 0 to
// kLargestAsyncPacingBacklog.
bool asyncPacingBacklogFromEnvironment(size_t& messages, std::string& error);

// Whether webhook posts over HTTPS check the endpoint's certificate: RELVANE_WEBHOOK_TLS_VERIFY
// "on" (also when unset or empty) or "off". False, with `error` naming the variable, otherwise.
bool webhookTlsVerifyFromEnvironment(bool& verify, std::string& error);

// Number of HTTP event loops: 0 (one per core) when unset. False, with `error` saying why, when the
// variable is set but is not a decimal number from 1 to 64.
bool httpLoopsFromEnvironment(int& loops, std::string& error);

// Most HTTP connections served at once. False, with `error` saying why, when the variable is set
// but is not a decimal number from 1 to 1000000.
bool httpMaxConnectionsFromEnvironment(long& connections, std::string& error);

// A decimal number from `low` to `high`, digits only; exposed for tests.
bool parseBoundedDecimal(const std::string& text, long low, long high, long& value);

// The port rule above for one text; exposed for tests.
bool parseTcpPort(const std::string& text, int& port);

// Longest time from the first byte of a PDU to its last before the session is given up: the
// default, or RELVANE_PDU_READ_TIMEOUT_MS when that is a positive decimal number of milliseconds
// (anything else is ignored).
uint64_t pduReadTimeoutUsFromEnvironment();

// The SQLite file shared by the service's durable tables (the webhook outbox among them).
std::string storePathFromEnvironment();

// Cap of the webhook retry back-off and the age at which a failing document is given up, in
// seconds. False, with `error` naming the variable, when it is set but is not a positive decimal
// number of at most nine digits.
bool webhookRetryMaxDelaySFromEnvironment(uint64_t& seconds, std::string& error);
bool webhookRetryMaxAgeSFromEnvironment(uint64_t& seconds, std::string& error);
