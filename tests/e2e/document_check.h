// Every JSON answer the end-to-end tests receive is checked against the API reference
// (docs/openapi.yaml) when the test program ends, so the reference cannot drift from the service:
// a new member, a renamed code or an unlisted status fails the run that produced it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/temp_dir.h"

class DocumentCheck : public testing::Environment {
 public:
  static DocumentCheck& instance() {
    static DocumentCheck* check = [] {
      auto* created = new DocumentCheck();
      testing::AddGlobalTestEnvironment(created);  // gtest owns it from here
      return created;
    }();
    return *check;
  }

  // `request` and `response` as they crossed the wire; anything that is not a JSON answer is ignored.
  void record(const std::string& request, const std::string& response) {
    const std::size_t space = request.find(' ');
    const std::size_t end = request.find(' ', space + 1);
    if (space == std::string::npos || end == std::string::npos || response.rfind("HTTP/1.1 ", 0) != 0) return;
    const std::size_t headEnd = response.find("\r\n\r\n");
    if (headEnd == std::string::npos || response.find("Content-type: application/json") > headEnd) return;
    const nlohmann::json body = nlohmann::json::parse(response.substr(headEnd + 4), nullptr, false);
    if (body.is_discarded()) return;
    const nlohmann::json line = {{"path", request.substr(space + 1, end - space - 1)},
                                 {"status", std::atoi(response.c_str() + 9)},
                                 {"body", body}};
    std::lock_guard<std::mutex> guard(lock_);
    records_ += line.dump() + "\n";
  }

  void TearDown() override {
    std::string records;
    {
      std::lock_guard<std::mutex> guard(lock_);
      records.swap(records_);
    }
    if (records.empty()) return;
    TempDir dir;
    ASSERT_TRUE(dir.write("answers.jsonl", records));
    ChildOptions options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(RELVANE_SOURCE_DIR) + "/tests/support/check_documents.py",
                    std::string(RELVANE_SOURCE_DIR) + "/docs/openapi.yaml", dir.file("answers.jsonl")};
    options.workingDirectory = dir.path();
    ChildProcess checker(options);
    ASSERT_TRUE(checker.waitForExit(std::chrono::seconds(60)));
    EXPECT_TRUE(checker.exitStatus().exited && checker.exitStatus().code == 0)
        << "answers that the API reference does not describe:\n"
        << checker.stdoutText() << checker.stderrText();
  }

 private:
  std::mutex lock_;
  std::string records_;  // guarded by lock_
};
