// Child processes for process-level tests.
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace {

// Gives each child started in this process distinct output file names. It is atomic because tests
// may start children from several threads.
std::atomic<int> childCounter{0};

// Copies the current environment into a sorted map and skips entries without '='. Names in
// unsetEnv are erased before env is applied, so a name in both ends up set.
std::vector<std::string> childEnvironment(const ChildOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    merged[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
  }
  for (const std::string& name : options.unsetEnv) merged.erase(name);
  for (const auto& [name, value] : options.env) merged[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// The pointers point into `texts`, which must stay alive and unchanged until execve. The trailing
// null ends the array, as execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const char* program, char* const* argv, char* const* envp,
                            const char* workingDirectory, const char* stdoutPath, const char* stderrPath,
                            int errorPipe) {
  // The signal mask carries over through fork and exec, so it is emptied here.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A test runner started in the background may ignore SIGINT; the child must see default handling.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // sigaction fails for SIGKILL and SIGSTOP; those failures do nothing harmful and are not
  // checked.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);

  // All three are opened close-on-exec. dup2 gives descriptors 0 to 2 copies without that flag, so
  // only the standard streams survive exec.
  const int nullInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(stdoutPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(stderrPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (nullInput >= 0 && out >= 0 && err >= 0 && chdir(workingDirectory) == 0 && dup2(nullInput, 0) >= 0 &&
      dup2(out, 1) >= 0 && dup2(err, 2) >= 0) {
    execve(program, argv, envp);
  }
  // Reached on any failed step or a failed execve. The errno goes to the parent, and 127 is the
  // exit code.
  const int error = errno;
  ssize_t ignored = write(errorPipe, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  const std::string outputDirectory =
      options.outputDirectory.empty() ? options.workingDirectory : options.outputDirectory;
  // For example, "./child0.stdout" and "./child0.stderr" for the first child when the working
  // directory is ".".
  const std::string base = outputDirectory + "/child" + std::to_string(childCounter.fetch_add(1));
  stdoutPath_ = base + ".stdout";
  stderrPath_ = base + ".stderr";

  std::vector<std::string> argTexts{options.program};
  argTexts.insert(argTexts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envTexts = childEnvironment(options);
  // Built before fork, so the child only passes ready pointers and does no allocation.
  std::vector<char*> argv = pointersTo(argTexts);
  std::vector<char*> envp = pointersTo(envTexts);

  int errorPipe[2];
  // Close-on-exec lets a successful exec close the child's write end, so the parent's read returns
  // 0.
  if (pipe2(errorPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = fork();
  if (pid_ < 0) {
    close(errorPipe[0]);
    close(errorPipe[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    close(errorPipe[0]);
    execChild(options.program.c_str(), argv.data(), envp.data(), options.workingDirectory.c_str(),
              stdoutPath_.c_str(), stderrPath_.c_str(), errorPipe[1]);
  }
  // The parent must drop its own write end, or the read below would never see end of file.
  close(errorPipe[1]);
  // The pipe closes unread on a successful exec; otherwise it carries the child's errno.
  int childErrno = 0;
  ssize_t got;
  do {
    got = read(errorPipe[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  close(errorPipe[0]);
  // A whole errno means exec never happened. The child is reaped before throwing, waiting at most
  // five seconds.
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    waitForExit(std::chrono::seconds(5));
    throw std::runtime_error("cannot run " + options.program + ": " + std::strerror(childErrno));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Retries waitpid if a signal interrupts it, so the killed child is always reaped.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Returns false once reaped, so no signal reaches a process id that may have been reused.
bool ChildProcess::sendSignal(int sig) const { return !reaped_ && kill(pid_, sig) == 0; }

bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns the pid only once the child has ended. Any other result counts
  // as still running.
  const pid_t result = waitpid(pid_, &status, WNOHANG);
  if (result != pid_) return true;
  reaped_ = true;
  exit_.exited = WIFEXITED(status);
  // The code stays -1 when a signal ended the child.
  exit_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return false;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Polls every 5 ms; running() records the exit status when the child ends.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ChildProcess::stdoutText() const { return readTextFile(stdoutPath_); }

std::string ChildProcess::stderrText() const { return readTextFile(stderrPath_); }

bool ChildProcess::waitForStdout(const std::string& text, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (stdoutText().find(text) != std::string::npos) return true;
    if (!running() || std::chrono::steady_clock::now() >= deadline) {
      // Checks one last time after the child ends or the deadline passes, so output written just
      // before that still counts.
      return stdoutText().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string describeExit(const ChildExit& exit) {
  return exit.exited ? "exit " + std::to_string(exit.code) : "signal " + std::to_string(exit.signal);
}
