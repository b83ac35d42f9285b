// The two account loaders as tables of configuration files and the records, settings, webhooks and
// log lines each gives.
#include "config/account_loader.h"

#include <cstdint>
#include <functional>
#include <limits>

#include "config_test_support.h"
#include "support/temp_dir.h"

namespace {

enum class Side { kDeliver, kSubmit };

struct LoadResult {
  bool loaded = false;
  std::vector<SMSCAccount> records;
  WorkerPoolSettings settings;
  std::map<uint64_t, std::string> webhookMo;
  std::map<uint64_t, std::string> webhookDlr;
  std::string log;
};

const int kOwner = 0;  // any object; its address appears in the lines

LoadResult load(Side side, const std::string& fileName, std::vector<SMSCAccount> records = {}) {
  LoadResult result;
  result.records = std::move(records);
  result.settings = side == Side::kDeliver ? kDlrWorkerDefaults : kMessageWorkerDefaults;
  result.log = logOf([&] {
    result.loaded = side == Side::kDeliver
                        ? loadDeliverSideAccounts(&kOwner, fileName, result.records, result.settings,
                                                  result.webhookMo, result.webhookDlr)
                        : loadSubmitSideAccounts(&kOwner, fileName, result.records, result.settings);
  });
  return result;
}

SMSCAccount defaults(Side side, uint64_t smscId) {
  SMSCAccount account;
  account.smscId = smscId;
  if (side == Side::kSubmit) account.bindQuantityTrxMin = 0;
  return account;
}

struct AccountsCase {
  const char* name;
  Side side;
  const char* accounts;  // the JSON text of "accounts"
  std::function<std::vector<SMSCAccount>()> expected;
};

class AccountLoaderTest : public TempWorkingDirTest {
 protected:
  LoadResult loadText(Side side, const std::string& text) {
    EXPECT_TRUE(writeTextFile("zelt.conf", text));
    return load(side, "zelt.conf");
  }
};

TEST_F(AccountLoaderTest, RecordsFromAccountsArray) {
  const AccountsCase cases[] = {
      {"receive-side defaults", Side::kDeliver, "[{}]",
       [] { return std::vector{defaults(Side::kDeliver, 1)}; }},
      {"submit-side defaults", Side::kSubmit, "[{}]", [] { return std::vector{defaults(Side::kSubmit, 1)}; }},
      {"every key", Side::kDeliver,
       R"([{"smscId": 77, "host": "smsc.example", "port": 2776, "systemId": "sys", "password": "pw",
            "systemType": "VMA", "bindQuantityRxMin": 2, "enquireLinkInterval": 15, "adminDown": true,
            "bindQuantityTrxMin": 3, "bindQuantityTxMin": 4, "bindQuantityTrxMax": 5, "bindQuantityTxMax": 6,
            "bindQuantityRxMax": 7, "smppVersion": 51, "addrTon": 1, "addrNpi": 9, "addressRange": "^44",
            "useTls": true, "pduTimeout": 20, "smscDefaultCharacterSet": 3, "suspendSubmit": true,
            "submitWindow": 11, "submitLimit": 21, "unknownKey": [1, 2], "tlsCaFile": "ca.pem",
            "tlsCertFile": "me.pem", "tlsKeyFile": "me.key"}])",
       [] {
         SMSCAccount a;
         a.smscId = 77, a.host = "smsc.example", a.port = 2776, a.systemId = "sys", a.password = "pw";
         a.systemType = "VMA", a.bindQuantityRxMin = 2, a.enquireLinkInterval = 15, a.adminDown = true;
         a.bindQuantityTrxMin = 3, a.bindQuantityTxMin = 4, a.bindQuantityTrxMax = 5, a.bindQuantityTxMax = 6;
         a.bindQuantityRxMax = 7, a.smppVersion = 51, a.addrTon = 1, a.addrNpi = 9, a.addressRange = "^44";
         a.useTls = true, a.pduTimeout = 20, a.smscDefaultCharacterSet = 3, a.suspendSubmit = true;
         a.submitWindow = 11, a.submitLimit = 21;
         a.tlsCaFile = "ca.pem", a.tlsCertFile = "me.pem", a.tlsKeyFile = "me.key";
         return std::vector{a};
       }},
      {"submit side ignores the receive-only keys", Side::kSubmit,
       R"([{"bindQuantityRxMin": 2, "bindQuantityRxMax": 7, "bindQuantityTrxMin": 3}])",
       [] {
         SMSCAccount a = defaults(Side::kSubmit, 1);
         a.bindQuantityTrxMin = 3;
         return std::vector{a};
       }},
      {"gsm7 on the submit side", Side::kSubmit,
       R"([{"gsm7": "auto"}, {"gsm7": "packed"}, {"gsm7": "off"}, {}])",
       [] {
         std::vector<SMSCAccount> accounts;
         for (Gsm7Mode mode : {Gsm7Mode::kAuto, Gsm7Mode::kPacked, Gsm7Mode::kOff, Gsm7Mode::kOff}) {
           accounts.push_back(defaults(Side::kSubmit, accounts.size() + 1));
           accounts.back().gsm7 = mode;
         }
         return accounts;
       }},
      {"receive side does not read gsm7", Side::kDeliver, R"([{"gsm7": "packed"}])",
       [] { return std::vector{defaults(Side::kDeliver, 1)}; }},
      {"numbers are cut toward zero and wrapped to the field", Side::kDeliver,
       R"([{"smppVersion": 52.9, "port": true, "enquireLinkInterval": false, "addrTon": 300, "addrNpi": -1,
            "pduTimeout": -2.9, "submitWindow": 4294967297, "smscId": 7.9}])",
       [] {
         SMSCAccount a = defaults(Side::kDeliver, 7);
         a.smppVersion = 52, a.port = 1, a.enquireLinkInterval = 0, a.addrTon = 44, a.addrNpi = 255;
         a.pduTimeout = -2, a.submitWindow = 1;
         return std::vector{a};
       }},
      // Larger ones (and negative ones) are refused with the file's type errors.
      {"the largest smscId whose slot keys stay its own", Side::kSubmit, R"([{"smscId": 72057594037927935}])",
       [] { return std::vector{defaults(Side::kSubmit, 72057594037927935ULL)}; }},
      {"positions as smscId and non-object elements as defaults", Side::kDeliver,
       R"([{"smscId": 9}, {"port": 1}, 5, "text", null, [], true])",
       [] {
         SMSCAccount second = defaults(Side::kDeliver, 2);
         second.port = 1;
         return std::vector{defaults(Side::kDeliver, 9), second,
                            defaults(Side::kDeliver, 3), defaults(Side::kDeliver, 4),
                            defaults(Side::kDeliver, 5), defaults(Side::kDeliver, 6),
                            defaults(Side::kDeliver, 7)};
       }},
      {"duplicate smscId gives two records", Side::kSubmit,
       R"([{"smscId": 4, "systemId": "a"}, {"smscId": 4, "systemId": "b"}])",
       [] {
         SMSCAccount a = defaults(Side::kSubmit, 4), b = defaults(Side::kSubmit, 4);
         a.systemId = "a", b.systemId = "b";
         return std::vector{a, b};
       }},
  };
  for (const AccountsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadResult result = loadText(c.side, std::string(R"({"accounts": )") + c.accounts + "}");
    const std::vector<SMSCAccount> expected = c.expected();
    EXPECT_TRUE(result.loaded);
    ASSERT_EQ(result.records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(describe(result.records[i]), describe(expected[i]));
    EXPECT_TRUE(hasLogLine(result.log, "INFO",
                           "Loaded " + std::to_string(expected.size()) + " records from JSON file"))
        << result.log;
  }
}

TEST_F(AccountLoaderTest, AppendsToRecordsAlreadyHeld) {
  ASSERT_TRUE(writeTextFile("zelt.conf", R"({"accounts": [{"smscId": 2}]})"));
  const LoadResult result = load(Side::kSubmit, "zelt.conf", {defaults(Side::kSubmit, 1)});
  ASSERT_EQ(result.records.size(), 2u);
  EXPECT_EQ(result.records[0].smscId, 1u);
  EXPECT_EQ(result.records[1].smscId, 2u);
}

TEST_F(AccountLoaderTest, DuplicateSmscIdIsReported) {
  const LoadResult result =
      loadText(Side::kDeliver, R"({"accounts": [{"smscId": 4}, {}, {"smscId": 4, "webhookMo": "later"}]})");
  EXPECT_TRUE(hasLogLine(result.log, "WARNING",
                         "smscId 4 appears again at accounts[2]; this entry updates the earlier account"))
      << result.log;
  EXPECT_EQ(result.webhookMo.at(4), "later");
}

TEST_F(AccountLoaderTest, WebhookTexts) {
  const LoadResult result = loadText(Side::kDeliver, R"({"accounts": [
      {"smscId": 10, "webhookMo": "http://bare.example/mo",
       "webhookDlr": {"url": "http://h.example/dlr", "headers": {"X-Key": "k"}, "name": "caf\u00e9 ☕", "n": [1, 2.5]}},
      {"webhookMo": null, "webhookDlr": "{\"url\":\"http://h.example/2\"}"},
      {"smscId": 30, "webhookMo": 5, "webhookDlr": true},
      {"smscId": 40, "webhookMo": {}}
  ]})");
  ASSERT_TRUE(result.loaded);
  const std::map<uint64_t, std::string> expectedMo{{10, "http://bare.example/mo"}, {40, "{}"}};
  const std::map<uint64_t, std::string> expectedDlr{
      {10, R"({"headers":{"X-Key":"k"},"n":[1,2.5],"name":"café ☕","url":"http://h.example/dlr"})"},
      {2, R"({"url":"http://h.example/2"})"}};
  EXPECT_EQ(result.webhookMo, expectedMo);
  EXPECT_EQ(result.webhookDlr, expectedDlr);
  EXPECT_TRUE(
      hasLogLine(result.log, "WARNING", "webhookMo for SMSC 2 is neither string nor object, skipping"));
  EXPECT_TRUE(
      hasLogLine(result.log, "WARNING", "webhookMo for SMSC 30 is neither string nor object, skipping"));
  EXPECT_TRUE(
      hasLogLine(result.log, "WARNING", "webhookDlr for SMSC 30 is neither string nor object, skipping"));
  ASSERT_EQ(result.records.size(), 4u) << "accounts with bad webhooks are still loaded";
}

TEST_F(AccountLoaderTest, SubmitSideReadsNoWebhooks) {
  const LoadResult result = loadText(Side::kSubmit, R"({"accounts": [{"webhookMo": 5, "webhookDlr": "x"}]})");
  EXPECT_TRUE(result.loaded);
  EXPECT_EQ(result.log.find("webhook"), std::string::npos) << result.log;
}

struct SettingsCase {
  const char* name;
  Side side;
  const char* file;
  WorkerPoolSettings expected;
  const char* expectedLine;  // "" when no settings line is expected
};

TEST_F(AccountLoaderTest, WorkerPoolSettingsFromConfig) {
  const SettingsCase cases[] = {
      {"only dlrWorkersMax",
       Side::kDeliver,
       R"({"config": {"dlrWorkersMax": 30}, "accounts": [{}]})",
       {2, 30, 4, 10, 10000000},
       "DLR worker config: min=2, max=30, initial=4, queue_threshold=10, scaling_interval=10000 ms"},
      {"every receive-side key",
       Side::kDeliver,
       R"({"config": {"dlrWorkersMin": 1, "dlrWorkersMax": 8, "dlrWorkersInitial": 3, "dlrQueueThreshold": 50,
                      "dlrScalingIntervalMs": 2500, "messageWorkersMin": 9}, "accounts": [{}]})",
       {1, 8, 3, 50, 2500000},
       "DLR worker config: min=1, max=8, initial=3, queue_threshold=50, scaling_interval=2500 ms"},
      {"every submit-side key",
       Side::kSubmit,
       R"({"config": {"messageWorkersMin": 1, "messageWorkersMax": 5, "messageWorkersInitial": 2,
                      "messageQueueThreshold": 7, "submitIntervalMs": 250.7, "dlrWorkersMin": 9}, "accounts": [{}]})",
       {1, 5, 2, 7, 250000},
       "Message worker config: min=1, max=5, initial=2, queue_threshold=7, submit_interval=250 ms"},
      {"config that is not an object keeps the settings", Side::kSubmit,
       R"({"config": [1], "accounts": [{}]})", kMessageWorkerDefaults,
       "Message worker config: min=2, max=16, initial=4, queue_threshold=10, submit_interval=100 ms"},
      {"no config, no line", Side::kDeliver, R"({"accounts": [{}]})", kDlrWorkerDefaults, ""},
      {"settings apply even without accounts",
       Side::kSubmit,
       R"({"config": {"submitIntervalMs": 0}})",
       {2, 16, 4, 10, 0},
       "Message worker config: min=2, max=16, initial=4, queue_threshold=10, submit_interval=0 ms"},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadResult result = loadText(c.side, c.file);
    EXPECT_EQ(result.settings.minWorkers, c.expected.minWorkers);
    EXPECT_EQ(result.settings.maxWorkers, c.expected.maxWorkers);
    EXPECT_EQ(result.settings.initialWorkers, c.expected.initialWorkers);
    EXPECT_EQ(result.settings.queueThreshold, c.expected.queueThreshold);
    EXPECT_EQ(result.settings.intervalUs, c.expected.intervalUs);
    if (*c.expectedLine != '\0') {
      EXPECT_TRUE(hasLogLine(result.log, "INFO", c.expectedLine)) << result.log;
    } else {
      EXPECT_EQ(result.log.find("worker config"), std::string::npos) << result.log;
    }
  }
}

struct FailureCase {
  const char* name;
  const char* file;  // null: no file at all
  const char* level;
  const char* expectedLine;
};

TEST_F(AccountLoaderTest, FilesThatGiveNoAccounts) {
  const FailureCase cases[] = {
      {"missing file", nullptr, "WARNING", "Failed to open JSON config file: zelt.conf"},
      {"null document", "null", "WARNING", "JSON config missing 'accounts' array"},
      {"empty object", "{}", "WARNING", "JSON config missing 'accounts' array"},
      {"no accounts member", R"({"hosts": ["a"]})", "WARNING", "JSON config missing 'accounts' array"},
      {"empty accounts", R"({"accounts": []})", "INFO", "Loaded 0 records from JSON file"},
      {"not JSON", R"({"accounts": [)", "WARNING", "Failed to parse JSON config file: "},
      {"wrong type", R"({"accounts": [{}, {}, {"port": "2775"}]})", "SEVERE",
       "accounts[2].port: expected a number, got string"},
      {"top-level array", R"([{"port": 1}])", "SEVERE", "top level: expected an object, got array"},
      {"port past 16 bits", R"({"accounts": [{"port": 70000}]})", "SEVERE",
       "accounts[0].port: expected a port number from 1 to 65535, got 70000"},
      {"port 0", R"({"accounts": [{"port": 0.7}]})", "SEVERE",
       "accounts[0].port: expected a port number from 1 to 65535, got 0.7"},
      {"negative port", R"({"accounts": [{"port": -1}]})", "SEVERE",
       "accounts[0].port: expected a port number from 1 to 65535, got -1"},
  };
  for (const Side side : {Side::kDeliver, Side::kSubmit}) {
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (side == Side::kDeliver ? " (receive side)" : " (submit side)"));
      std::remove("zelt.conf");
      if (c.file != nullptr) {
        ASSERT_TRUE(writeTextFile("zelt.conf", c.file));
      }
      const LoadResult result = load(side, "zelt.conf");
      EXPECT_FALSE(result.loaded);
      EXPECT_TRUE(result.records.empty());
      EXPECT_TRUE(result.webhookMo.empty() && result.webhookDlr.empty());
      const std::string component = side == Side::kDeliver ? "SMPPDeliverSMClient" : "SMPPSubmitSMClient";
      const std::string message(c.expectedLine);
      const bool parseFailure = message.rfind("Failed to parse", 0) == 0;
      EXPECT_TRUE(parseFailure
                      ? result.log.find(component + "::loadFromJSONFile " + message) != std::string::npos
                      : hasLogLine(result.log, c.level, component + "::loadFromJSONFile " + message))
          << result.log;
    }
  }
}

TEST_F(AccountLoaderTest, LinesCarryTheOwner) {
  ASSERT_TRUE(writeTextFile("zelt.conf", R"({"accounts": [{}]})"));
  const LoadResult result = load(Side::kDeliver, "zelt.conf");
  char owner[32];
  std::snprintf(owner, sizeof owner, " %12p ", static_cast<const void*>(&kOwner));
  EXPECT_NE(result.log.find(owner), std::string::npos) << result.log;
}

TEST_F(AccountLoaderTest, OnlyTheFirstJsonValueOfTheFileIsRead) {
  const LoadResult result = loadText(Side::kSubmit, R"({"accounts": [{"smscId": 3}]} trailing {not json)");
  ASSERT_TRUE(result.loaded);
  EXPECT_EQ(result.records.at(0).smscId, 3u);
}

}  // namespace
