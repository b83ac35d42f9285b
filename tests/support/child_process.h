// Runs a program as a child process for process-level tests: chosen arguments, environment and
// working directory, standard output and error captured to files, signals, and bounded waits.
//
// Thread safety: one ChildProcess is used from one test thread. Starting is safe while other threads
// of the test (HTTP stubs) run: the child does only async-signal-safe work before exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

struct ChildOptions {
  std::string program;                     // path of the executable
  std::vector<std::string> args;           // arguments after argv[0]
  std::string workingDirectory = ".";      // the child's working directory
  std::map<std::string, std::string> env;  // set in the child on top of the test's own environment
  std::vector<std::string> unsetEnv;       // removed from the child's environment
  std::string outputDirectory;             // where the captured output goes; default workingDirectory
};

struct ChildExit {
  bool exited = false;  // ended through exit/return; `code` is valid
  int code = -1;
  int signal = 0;  // the signal that ended it, when !exited
};

class ChildProcess {
 public:
  // Starts the child; throws std::runtime_error if it cannot be started or the program cannot be run.
  explicit ChildProcess(const ChildOptions& options);
  // A child still running is killed with SIGKILL and reaped, so no test leaves processes behind.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool sendSignal(int sig) const;

  // Waits at most `bound` for the child to end; true once it has ended (then exitStatus() is valid).
  bool waitForExit(std::chrono::milliseconds bound);
  bool running();
  const ChildExit& exitStatus() const { return exit_; }

  const std::string& stdoutPath() const { return stdoutPath_; }
  const std::string& stderrPath() const { return stderrPath_; }
  std::string stdoutText() const;
  std::string stderrText() const;

  // Polls standard output until it contains `text`; false if the child ends or `bound` passes first.
  bool waitForStdout(const std::string& text, std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  ChildExit exit_;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// "exit 0", "exit 1", "signal 9": for assertion messages.
std::string describeExit(const ChildExit& exit);
