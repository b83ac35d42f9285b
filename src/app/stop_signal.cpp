// Stop handler.
#include "app/stop_signal.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "config/stop_flags.h"

namespace {

// Appends the decimal digits of `value` at `out`; returns the position after them. No library call,
// so it is safe in a signal handler.
char* appendDecimal(char* out, int value) {
  char digits[12];
  int n = 0;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* appendText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

}  // namespace

void onStopSignal(int sig) {
  const int savedErrno = errno;
  char message[48];
  char* end = appendText(message, "SIGINT/SIGTERM (");
  end = appendDecimal(end, sig);
  end = appendText(end, ")\n");
  ssize_t ignored = write(STDOUT_FILENO, message, static_cast<size_t>(end - message));
  (void)ignored;
  if (sig == SIGINT || sig == SIGTERM) stopRequested.store(true);
  errno = savedErrno;
}

void installStopSignalHandlers() {
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // a signal must not make the other threads' blocking calls fail
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
