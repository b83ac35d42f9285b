// Temporary directories for tests: a fresh directory per test, removed afterwards, and a fixture that
// also makes it the working directory (the service reads zelt.conf and writes its log there).
//
// Thread safety: TempDir is a plain owner of one directory. Changing the working directory affects
// the whole process, so use TempWorkingDirTest only where no other thread of the test depends on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Whole content of a file, or "" if it cannot be read.
std::string readTextFile(const std::string& path);
// Creates or replaces a file; false if it cannot be written.
bool writeTextFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

class TempDir {
 public:
  TempDir();   // a new, empty directory under $TMPDIR or /tmp; throws std::runtime_error on failure
  ~TempDir();  // removes the directory and everything in it
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }  // path of an entry

  bool write(const std::string& name, const std::string& text) const {
    return writeTextFile(file(name), text);
  }
  std::string read(const std::string& name) const { return readTextFile(file(name)); }
  bool exists(const std::string& name) const { return fileExists(file(name)); }

 private:
  std::string path_;
};

// Makes `path` the working directory until the end of the scope, then returns to the previous one.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& path);  // throws std::runtime_error on failure
  ~ScopedWorkingDirectory();
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::string previous_;
};

// Each test runs in a new temporary working directory of its own.
class TempWorkingDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedWorkingDirectory workingDirectory_{dir_.path()};
};
