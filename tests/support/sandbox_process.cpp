#include "support/sandbox_process.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace kavro::testing {

SandboxProcess::SandboxProcess(std::string token, const std::vector<std::string>& extraArgs)
    : token_(std::move(token)) {
  int outPipe[2];
  if (::pipe(outPipe) != 0) return;
  std::vector<std::string> words = {KAVRO_SANDBOX_BIN, "--port", "0", "--token", token_};
  words.insert(words.end(), extraArgs.begin(), extraArgs.end());
  // Built before fork: the child may only make system calls until exec.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    ::execv(KAVRO_SANDBOX_BIN, argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  outFd_ = outPipe[0];
  pid_ = pid;
  if (pid < 0) return;
  // The address is the first line; give the sandbox ten seconds to print it.
  std::string line;
  pollfd ready{outFd_, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) > 0) {
    char buffer[256];
    ssize_t n = ::read(outFd_, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  if (size_t end = line.find('\n'); end != std::string::npos) url_ = line.substr(0, end);
}

SandboxProcess::~SandboxProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
}

}  // namespace kavro::testing
