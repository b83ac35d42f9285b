// Type checking of a whole configuration document: which values are refused and how each refusal is
// named.
#include "config/config_file.h"

#include "config_test_support.h"
#include "support/temp_dir.h"

namespace {

struct TypeCase {
  const char* document;
  std::vector<std::string> expected;
};

TEST(ConfigTypeErrorsTest, NamesEachRefusedValueByKeyPath) {
  const TypeCase cases[] = {
      {"null", {}},
      {"{}", {}},
      {"[]", {"top level: expected an object, got array"}},
      {"\"text\"", {"top level: expected an object, got string"}},
      {"3", {"top level: expected an object, got number"}},
      {R"({"hosts": null})", {"hosts: expected an array, got null"}},
      {R"({"hosts": [1, "a", true, {}]})",
       {"hosts[0]: expected a string, got number", "hosts[2]: expected a string, got boolean",
        "hosts[3]: expected a string, got object"}},
      {R"({"config": 7})", {}},
      {R"({"config": {"dlrWorkersMax": true, "messageWorkersMin": 2.5, "unknown": "x"}})", {}},
      {R"({"config": {"dlrWorkersMin": "4", "messageQueueThreshold": null}})",
       {"config.dlrWorkersMin: expected a number, got string",
        "config.messageQueueThreshold: expected a number, got null"}},
      {R"({"config": {"submitIntervalMs": -5, "dlrScalingIntervalMs": -0.5}})",
       {"config.submitIntervalMs: expected a non-negative number, got -5"}},
      {R"({"config": {"submitIntervalMs": 1e17}})", {"config.submitIntervalMs: number out of range"}},
      {R"({"accounts": {}})", {"accounts: expected an array, got object"}},
      {R"({"accounts": [1, "a", null, []]})", {}},
      {R"({"accounts": [{}, {}, {"port": "2775"}]})", {"accounts[2].port: expected a number, got string"}},
      {R"({"accounts": [{"smscId": true, "host": 5, "systemId": null, "adminDown": 1, "useTls": "true"}]})",
       {"accounts[0].smscId: expected a number, got boolean",
        "accounts[0].host: expected a string, got number",
        "accounts[0].systemId: expected a string, got null",
        "accounts[0].adminDown: expected true or false, got number",
        "accounts[0].useTls: expected true or false, got string"}},
      {R"({"accounts": [{"tlsCaFile": true, "tlsCertFile": ["a"], "tlsKeyFile": 3}]})",
       {"accounts[0].tlsCaFile: expected a string, got boolean",
        "accounts[0].tlsCertFile: expected a string, got array",
        "accounts[0].tlsKeyFile: expected a string, got number"}},
      {R"({"accounts": [{"port": 1e300, "smscId": -1e30, "smppVersion": [52]}]})",
       {"accounts[0].smscId: number out of range", "accounts[0].port: number out of range",
        "accounts[0].smppVersion: expected a number, got array"}},
      // The largest id whose slot keys stay its own, one above it, and a negative one.
      {R"({"accounts": [{"smscId": 72057594037927935}, {"smscId": 72057594037927936}, {"smscId": -1}]})",
       {"accounts[1].smscId: number out of range",
        "accounts[2].smscId: expected a non-negative number, got -1"}},
      {R"({"accounts": [{"smscId": 1.5, "port": true, "webhookMo": 5, "webhookDlr": null, "extra": {}}]})",
       {}},
      // Cut to 16 bits a port names another service.
      {R"({"accounts": [{"port": 65535}, {"port": 65536}, {"port": false}, {"port": 80.9}]})",
       {"accounts[1].port: expected a port number from 1 to 65535, got 65536",
        "accounts[2].port: expected a port number from 1 to 65535, got false"}},
      {R"({"accounts": [{"gsm7": "off"}, {"gsm7": "auto"}, {"gsm7": "packed"}]})", {}},
      {R"({"accounts": [{"gsm7": true}, {"gsm7": "Auto"}, {"gsm7": ""}, {"gsm7": 0}, {"gsm7": null}]})",
       {R"(accounts[0].gsm7: expected "off", "auto" or "packed", got boolean)",
        R"(accounts[1].gsm7: expected "off", "auto" or "packed", got "Auto")",
        R"(accounts[2].gsm7: expected "off", "auto" or "packed", got "")",
        R"(accounts[3].gsm7: expected "off", "auto" or "packed", got number)",
        R"(accounts[4].gsm7: expected "off", "auto" or "packed", got null)"}},
      {R"({"hosts": 1, "config": {"dlrWorkersMin": {}}, "accounts": [{"password": 1}]})",
       {"hosts: expected an array, got number", "config.dlrWorkersMin: expected a number, got object",
        "accounts[0].password: expected a string, got number"}},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(findConfigTypeErrors(nlohmann::json::parse(c.document)), c.expected);
  }
}

TEST(ConfigTypeErrorsTest, SampleConfigurationIsAccepted) {
  const std::string sample = readTextFile(std::string(RELVANE_SOURCE_DIR) + "/config/zelt.conf.sample");
  ASSERT_FALSE(sample.empty());
  EXPECT_EQ(findConfigTypeErrors(nlohmann::json::parse(sample)), std::vector<std::string>{});
}

class AcceptConfigTypesTest : public TempWorkingDirTest {};

TEST_F(AcceptConfigTypesTest, LogsAtMostTwentyErrorsAndCountsTheRest) {
  nlohmann::json document = {{"hosts", nlohmann::json::array()}};
  for (int i = 0; i < 25; ++i) document["hosts"].push_back(i);
  bool accepted = true;
  const std::string log = logOf([&] { accepted = acceptConfigTypes(document, nullptr, "Comp", "func"); });
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(hasLogLine(log, "SEVERE", "Comp::func hosts[19]: expected a string, got number"));
  EXPECT_FALSE(hasLogLine(log, "SEVERE", "Comp::func hosts[20]: expected a string, got number"));
  EXPECT_TRUE(hasLogLine(log, "SEVERE", "Comp::func 5 more type errors in the configuration")) << log;
}

TEST(ReadConfigFileTest, RefusesDeepNestingButStillReadsOnlyTheFirstValue) {
  TempDir dir;
  nlohmann::json document;
  std::string error;
  ASSERT_TRUE(dir.write("deep.conf", "{\"hosts\":" + std::string(200000, '[')));
  EXPECT_EQ(readConfigFile(dir.file("deep.conf"), document, error), ConfigFileStatus::kNotJson);
  EXPECT_NE(error.find("nesting deeper than 64 levels"), std::string::npos) << error;
  ASSERT_TRUE(dir.write("two.conf", R"({"hosts":["a"]} {"hosts":["b"]})"));
  EXPECT_EQ(readConfigFile(dir.file("two.conf"), document, error), ConfigFileStatus::kOk);
  EXPECT_EQ(document.at("hosts").at(0), "a");
}

TEST(ReadConfigFileTest, DirectoryIsNotJson) {
  TempDir dir;
  nlohmann::json document;
  std::string error;
  EXPECT_EQ(readConfigFile(dir.path(), document, error), ConfigFileStatus::kNotJson);
  EXPECT_FALSE(error.empty());
}

}  // namespace
