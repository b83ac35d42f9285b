// The environment overrides: defaults, empty values, the port rule, the millisecond rule and the log
// level names.
#include "config/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Sets or clears one variable for the scope of a test and restores it afterwards.
class ScopedVariable {
 public:
  // Reads the prior value before changing anything, so the destructor can put it back; a null
  // `value` means unset, not empty.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The prior value is copied into `old_` because the pointer from getenv may no longer be valid
    // once setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    // The overwrite flag 1 makes setenv replace a value that is already there instead of keeping
    // it.
    value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  }
  // Restores the state found at construction: a variable that existed gets its old text back, even
  // an empty one, and one that did not exist is unset again.
  ~ScopedVariable() { hadOld_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive this object; every test passes a constant
  // or a literal.
  const char* name_;
  std::string old_;
  // Tells "was unset" apart from "was set to the empty string", which `old_` alone cannot.
  bool hadOld_ = false;
};

// The table pins the rule: only plain decimal digits for 1 to 65535 pass. Leading zeros are
// allowed ("0080" gives 80), while a sign, a space, a letter, zero, the empty text or an
// overflowing "99999999999" are refused.
TEST(EnvironmentTest, PortRule) {
  const struct {
    const char* text;
    bool accepted;
    int port;
  } cases[] = {{"1", true, 1},    {"80", true, 80},    {"8080", true, 8080},      {"65535", true, 65535},
               {"0", false, 0},   {"65536", false, 0}, {"99999999999", false, 0}, {"-80", false, 0},
               {"+80", false, 0}, {" 80", false, 0},   {"80 ", false, 0},         {"8o", false, 0},
               {"", false, 0},    {"0080", true, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1, outside the port range, so an accepted case whose reader wrote nothing would
    // fail the comparison.
    int port = -1;
    EXPECT_EQ(parseTcpPort(c.text, port), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(port, c.port);
    }
  }
}

// Unset and empty both give the default 80; a refused value comes back quoted in the error text.
TEST(EnvironmentTest, HttpPort) {
  const struct {
    const char* value;  // null: unset
    bool accepted;
    int port;
  } cases[] = {{nullptr, true, 80}, {"", true, 80}, {"8000", true, 8000}, {"http", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedVariable variable(kHttpPortVariable, c.value);
    int port = -1;
    std::string error;
    EXPECT_EQ(httpPortFromEnvironment(port, error), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(port, c.port);
    } else {
      // "http" is the only refused case, so one fixed message serves.
      EXPECT_EQ(error, "RELVANE_HTTP_PORT is \"http\", not a TCP port from 1 to 65535");
    }
  }
}

// Three readers with different ranges and defaults: loops 1 to 64 with 0 when unset, connections 1
// to 1000000 with 10000, pacing backlog 0 to 1000000 with 2000. The backlog accepts 0; the other
// two refuse it.
TEST(EnvironmentTest, BoundedNumbers) {
  const struct {
    const char* variable;
    const char* value;  // null: unset
    bool accepted;
    long expected;
    const char* error;
  } cases[] = {
      {kHttpLoopsVariable, nullptr, true, 0, ""},
      {kHttpLoopsVariable, "", true, 0, ""},
      {kHttpLoopsVariable, "1", true, 1, ""},
      {kHttpLoopsVariable, "64", true, 64, ""},
      {kHttpLoopsVariable, "0", false, 0, "RELVANE_HTTP_LOOPS is \"0\", not a number from 1 to 64"},
      {kHttpLoopsVariable, "65", false, 0, "RELVANE_HTTP_LOOPS is \"65\", not a number from 1 to 64"},
      {kHttpLoopsVariable, "two", false, 0, "RELVANE_HTTP_LOOPS is \"two\", not a number from 1 to 64"},
      {kHttpMaxConnectionsVariable, nullptr, true, 10000, ""},
      {kHttpMaxConnectionsVariable, "3", true, 3, ""},
      {kHttpMaxConnectionsVariable, "1000000", true, 1000000, ""},
      {kHttpMaxConnectionsVariable, "1000001", false, 0,
       "RELVANE_HTTP_MAX_CONNECTIONS is \"1000001\", not a number from 1 to 1000000"},
      {kHttpMaxConnectionsVariable, "-5", false, 0,
       "RELVANE_HTTP_MAX_CONNECTIONS is \"-5\", not a number from 1 to 1000000"},
      {kHttpMaxConnectionsVariable, "99999999999", false, 0,
       "RELVANE_HTTP_MAX_CONNECTIONS is \"99999999999\", not a number from 1 to 1000000"},
      {kAsyncPacingBacklogVariable, nullptr, true, 2000, ""},
      {kAsyncPacingBacklogVariable, "0", true, 0, ""},
      {kAsyncPacingBacklogVariable, "1000000", true, 1000000, ""},
      {kAsyncPacingBacklogVariable, "1000001", false, 0,
       "RELVANE_ASYNC_PACING_BACKLOG is \"1000001\", not a number from 0 to 1000000"},
      {kAsyncPacingBacklogVariable, "2k", false, 0,
       "RELVANE_ASYNC_PACING_BACKLOG is \"2k\", not a number from 0 to 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value == nullptr ? "unset" : c.value));
    ScopedVariable variable(c.variable, c.value);
    std::string error;
    long value = -1;
    bool accepted;
    // Each reader has its own output type (int, long, size_t), so the case dispatches by variable
    // name and widens the result to long for one comparison.
    if (std::string(c.variable) == kHttpLoopsVariable) {
      int loops = -1;
      accepted = httpLoopsFromEnvironment(loops, error);
      value = loops;
    } else if (std::string(c.variable) == kHttpMaxConnectionsVariable) {
      accepted = httpMaxConnectionsFromEnvironment(value, error);
    } else {
      size_t messages = 0;
      accepted = asyncPacingBacklogFromEnvironment(messages, error);
      // Backlog values are at most 1000000, so the cast to long cannot change them.
      value = static_cast<long>(messages);
    }
    EXPECT_EQ(accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(value, c.expected);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// Level names must match exactly in upper case: "warning", "WARN", "INFO " with a trailing space,
// a digit and the unlisted "FINER" are all refused. Unset or empty gives INFO.
TEST(EnvironmentTest, LogLevel) {
  const struct {
    const char* value;  // null: unset
    bool accepted;
    LogLevel level;
  } cases[] = {{nullptr, true, INFO},  {"", true, INFO},          {"DEBUG", true, DEBUG},  {"FINEST", true, FINEST},
               {"FINE", true, FINE},   {"INFO", true, INFO},      {"WARNING", true, WARNING},
               {"SEVERE", true, SEVERE}, {"warning", false, INFO}, {"WARN", false, INFO},   {"INFO ", false, INFO},
               {"3", false, INFO},     {"FINER", false, INFO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedVariable variable(kLogLevelVariable, c.value);
    // Starts at DEBUG, which differs from the INFO default, so the unset and empty cases prove the
    // reader writes INFO rather than leaving the variable alone.
    LogLevel level = DEBUG;
    std::string error;
    EXPECT_EQ(logLevelFromEnvironment(level, error), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(level, c.level);
    } else {
      // `c.value` is never null here, because every refused case in the table has a text.
      EXPECT_EQ(error, std::string("RELVANE_LOG_LEVEL is \"") + c.value +
                           "\", not one of DEBUG, FINEST, FINE, INFO, WARNING, SEVERE");
    }
  }
}

// Only lower-case "on" and "off" are understood; "OFF" and "0" are refused.
TEST(EnvironmentTest, WebhookTlsVerify) {
  const struct {
    const char* value;  // null: unset
    bool accepted;
    bool verify;
  } cases[] = {{nullptr, true, true}, {"", true, true},     {"on", true, true},
               {"off", true, false},  {"OFF", false, true}, {"0", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedVariable variable(kWebhookTlsVerifyVariable, c.value);
    bool verify = true;
    std::string error;
    EXPECT_EQ(webhookTlsVerifyFromEnvironment(verify, error), c.accepted);
    // Checked even on refusal: `verify` starts true and every refused case expects true, so a bad
    // value never ends up turning verification off.
    EXPECT_EQ(verify, c.verify);
    if (!c.accepted) {
      EXPECT_EQ(error, std::string("RELVANE_WEBHOOK_TLS_VERIFY is \"") + c.value + "\", not on or off");
    }
  }
}

// Accepts whole numbers from 1 to 1000000000, with 100000 when unset or empty. Values past 64
// bits, a sign, a suffix, a leading space or a decimal point are refused.
TEST(EnvironmentTest, AsyncQueueMax) {
  const struct {
    const char* value;  // null: unset
    bool accepted;
    size_t maxMessages;
  } cases[] = {{nullptr, true, 100000},        {"", true, 100000},         {"1", true, 1},
               {"250", true, 250},             {"1000000000", true, 1000000000},
               {"0", false, 0},                {"1000000001", false, 0},   {"99999999999999999999", false, 0},
               {"-5", false, 0},               {"12k", false, 0},          {" 7", false, 0},
               {"7.0", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedVariable variable(kAsyncQueueMaxVariable, c.value);
    size_t maxMessages = 0;
    std::string error;
    EXPECT_EQ(asyncQueueMaxFromEnvironment(maxMessages, error), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(maxMessages, c.maxMessages);
    } else {
      EXPECT_EQ(error, std::string("RELVANE_ASYNC_QUEUE_MAX is \"") + c.value +
                           "\", not a whole number from 1 to 1000000000");
    }
  }
}

TEST(EnvironmentTest, UrlsDefaultWhenUnsetOrEmpty) {
  {
    // One variable unset and the other empty, so each reader's default is reached by a different
    // trigger.
    ScopedVariable lookup(kPublicIpUrlVariable, nullptr);
    ScopedVariable forward(kForwardUrlVariable, "");
    EXPECT_EQ(publicIpUrlFromEnvironment(), kDefaultPublicIpUrl);
    EXPECT_EQ(forwardUrlFromEnvironment(), "http://127.0.0.1:8080");
  }
  // The inner block has ended by now, so both variables are back to what they were before being
  // set here.
  ScopedVariable lookup(kPublicIpUrlVariable, "http://127.0.0.1:9/ip");
  ScopedVariable forward(kForwardUrlVariable, "http://127.0.0.1:9100");
  EXPECT_EQ(publicIpUrlFromEnvironment(), "http://127.0.0.1:9/ip");
  EXPECT_EQ(forwardUrlFromEnvironment(), "http://127.0.0.1:9100");
}

// The reader reports no error: any value outside 1 to 999999999 milliseconds, or any text that is
// not plain digits, silently gives 30000000 us. Accepted values are multiplied by 1000, for
// example "1" gives 1000 and "999999999" gives 999999999000.
TEST(EnvironmentTest, PduReadTimeout) {
  const struct {
    const char* value;  // null: unset
    uint64_t expectedUs;
  } cases[] = {{nullptr, 30000000},
               {"", 30000000},
               {"1000", 1000000},
               {"1", 1000},
               {"0", 30000000},
               {"-5", 30000000},
               {"1e3", 30000000},
               {"1000 ", 30000000},
               {"999999999", 999999999000},
               {"1000000000", 30000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    ScopedVariable variable(kPduReadTimeoutVariable, c.value);
    EXPECT_EQ(pduReadTimeoutUsFromEnvironment(), c.expectedUs);
  }
}

}  // namespace

// Both retry variables follow one rule; a rejected value is named with its variable in the error.
TEST(EnvironmentTest, WebhookRetrySeconds) {
  using Reader = bool (*)(uint64_t&, std::string&);
  // Both readers share one signature, so each is paired with its variable and its default in
  // seconds (300 and 86400).
  const struct {
    const char* variable;
    Reader read;
    uint64_t fallback;
  } variables[] = {{kWebhookRetryMaxDelayVariable, webhookRetryMaxDelaySFromEnvironment, 300},
                   {kWebhookRetryMaxAgeVariable, webhookRetryMaxAgeSFromEnvironment, 86400}};
  const struct {
    const char* value;  // null: unset
    bool accepted;
    // 0 is free as a marker for the default, because the value 0 is itself refused.
    uint64_t seconds;   // 0: the variable's default
  } cases[] = {{nullptr, true, 0},  {"", true, 0},        {"1", true, 1},         {"999999999", true, 999999999},
               {"0", false, 0},     {"-5", false, 0},     {"1000000000", false, 0}, {"5s", false, 0},
               {" 5", false, 0},    {"1e3", false, 0}};
  // Every case runs against both variables, so the two cannot drift apart.
  for (const auto& v : variables) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v.variable) + "=" + (c.value == nullptr ? "unset" : c.value));
      ScopedVariable variable(v.variable, c.value);
      // 7 is neither a default nor an expected value, so an accepted read that wrote nothing is
      // caught.
      uint64_t seconds = 7;
      std::string error;
      EXPECT_EQ(v.read(seconds, error), c.accepted);
      if (c.accepted) {
        EXPECT_EQ(seconds, c.seconds == 0 ? v.fallback : c.seconds);
      } else {
        EXPECT_EQ(error, std::string(v.variable) + " is \"" + c.value +
                             "\", not a positive whole number of seconds (at most 9 digits)");
      }
    }
  }
}

// When the variable is unset the path is the bare file name "relvane-store.db", a relative path.
TEST(EnvironmentTest, StorePathDefaultsToTheWorkingDirectory) {
  {
    ScopedVariable unset(kStorePathVariable, nullptr);
    EXPECT_EQ(storePathFromEnvironment(), "relvane-store.db");
  }
  ScopedVariable set(kStorePathVariable, "/var/lib/relvane/store.db");
  EXPECT_EQ(storePathFromEnvironment(), "/var/lib/relvane/store.db");
}
