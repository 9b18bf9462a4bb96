#include "base/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace kavro::base {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// How long a run stopped by SIGTERM may take to wind down before the process ends as if the
// signal had not been caught. SIGTERM is what a service manager or `kill` sends, mostly once:
// it must end the process even when the wind-down cannot finish (a write to a reader that
// stopped reading), whereas Ctrl-C can be pressed again.
constexpr int kTermGraceMs = 10'000;

// The handler may only write to a pipe; the watcher thread does the rest.
int wakeFds[2] = {-1, -1};
std::atomic<int> received{0};
struct sigaction previous[2];
bool installed[2] = {false, false};

void onSignal(int signal) {
  const int saved = errno;
  int expected = 0;
  received.compare_exchange_strong(expected, signal);
  const char byte = 1;
  (void)!::write(wakeFds[1], &byte, 1);
  errno = saved;
}

void restoreHandlers() {
  for (int i = 0; i < 2; ++i) {
    if (installed[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  received.store(0);
  if (::pipe2(wakeFds, O_CLOEXEC) != 0) return;  // no watch: signals end the process as before
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 2; ++i) {
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    installed[i] = ::sigaction(kSignals[i], &action, &previous[i]) == 0;
  }
  const int readFd = wakeFds[0];
  watcher_ = std::jthread([this, readFd](std::stop_token) {
    char byte = 0;
    while (true) {
      const ssize_t n = ::read(readFd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || byte == 0) return;  // the watch ends
      // From now on a signal ends the process at once.
      restoreHandlers();
      stop_.request_stop();
      if (received.load() != SIGTERM) return;
      pollfd end{readFd, POLLIN, 0};
      int ready = 0;
      do {
        ready = ::poll(&end, 1, kTermGraceMs);
      } while (ready < 0 && errno == EINTR);
      // The watch ends (a byte arrives) when the run has wound down; a timeout ends the process.
      if (ready == 0) std::raise(SIGTERM);
      return;
    }
  });
}

void InterruptWatch::stopWatcher() {
  if (!watcher_.joinable()) return;
  const char byte = 0;
  (void)!::write(wakeFds[1], &byte, 1);
  watcher_.join();
}

InterruptWatch::~InterruptWatch() {
  stopWatcher();
  restoreHandlers();
  for (int& fd : wakeFds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int InterruptWatch::signal() const { return received.load(); }

void InterruptWatch::Reraise() {
  const int signal = received.load();
  if (signal == 0) return;
  stopWatcher();
  restoreHandlers();
  std::raise(signal);
}

}  // namespace kavro::base
