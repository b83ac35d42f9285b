// The hosts loader, which at start-up also refuses a file with a value of the wrong type anywhere.
#include "config/host_list.h"

#include "config_test_support.h"
#include "support/temp_dir.h"

namespace {

// One load scenario: the file text (or none), the expected outcome, the hosts expected on success,
// and the log level and line expected.
struct HostsCase {
  const char* name;
  const char* file;  // null: no file
  bool loaded;
  std::vector<std::string> hosts;
  const char* level;
  // Empty means only that a parse failure was logged, since the text after that prefix is left
  // unchecked.
  const char* expectedLine;
};

class HostListTest : public TempWorkingDirTest {};

TEST_F(HostListTest, HostsFromFile) {
  // The last case shows the load is refused for a wrong type anywhere in the file, even when
  // `hosts` itself is valid; the error names the path as "accounts[2].port".
  const HostsCase cases[] = {
      {"missing file falls back to the local host",
       nullptr,
       true,
       {"127.0.0.1"},
       "WARNING",
       "Failed to open JSON config file for hosts: zelt.conf"},
      {"file order and duplicates kept",
       R"({"hosts": ["b.example", "10.0.0.1", "b.example"]})",
       true,
       {"b.example", "10.0.0.1", "b.example"},
       "INFO",
       "Loaded 3 hosts from JSON config"},
      {"absent hosts", R"({"accounts": []})", true, {}, "INFO", "Loaded 0 hosts from JSON config"},
      {"empty hosts", R"({"hosts": []})", true, {}, "INFO", "Loaded 0 hosts from JSON config"},
      {"null document", "null", true, {}, "INFO", "Loaded 0 hosts from JSON config"},
      {"not JSON", R"({"hosts": ["a",)", false, {}, "WARNING", ""},
      {"non-string host",
       R"({"hosts": ["a", 5]})",
       false,
       {},
       "SEVERE",
       "hosts[1]: expected a string, got number"},
      {"hosts not an array",
       R"({"hosts": "a"})",
       false,
       {},
       "SEVERE",
       "hosts: expected an array, got string"},
      {"top-level array", R"(["a"])", false, {}, "SEVERE", "top level: expected an object, got array"},
      {"bad type elsewhere in the file",
       R"({"hosts": ["a"], "accounts": [{}, {}, {"port": "2775"}]})",
       false,
       {},
       "SEVERE",
       "accounts[2].port: expected a number, got string"},
  };
  for (const HostsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so the no-file case really finds nothing.
    std::remove("zelt.conf");
    if (c.file != nullptr) {
      ASSERT_TRUE(writeTextFile("zelt.conf", c.file));
    }
    // A sentinel entry, so a successful load must replace the list; appending would leave "left
    // over" and fail the comparison.
    hostList = {"left over"};
    bool loaded = false;
    const std::string log = logOf([&] { loaded = loadHostsFromJSON("zelt.conf"); });
    EXPECT_EQ(loaded, c.loaded);
    if (c.loaded) {
      EXPECT_EQ(hostList, c.hosts);
      // The count is kept beside the list and must match its size.
      EXPECT_EQ(hostCount, static_cast<int>(c.hosts.size()));
    }
    const std::string message = std::string("loadHostsFromJSON::loadHostsFromJSON ") + c.expectedLine;
    // An empty expected line selects the prefix-only check for the parser's failure message.
    if (*c.expectedLine == '\0') {
      EXPECT_NE(log.find("loadHostsFromJSON::loadHostsFromJSON Failed to parse JSON config file: "),
                std::string::npos)
          << log;
    } else {
      EXPECT_TRUE(hasLogLine(log, c.level, message)) << log;
    }
  }
}

}  // namespace
