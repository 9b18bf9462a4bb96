/*
 * Runs a child program with pipes on its three standard streams and collects what it writes.
 * RunProcess builds argv and the merged environment before fork. The child redirects its streams
 * and execs, while the parent feeds the input and drains both outputs in one poll loop until both
 * end. It then waits for the exit status. RunKavro only supplies the built binary's path.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace kavro::testing {
namespace {

// Setting the descriptor to -1 is how the poll loop knows it is no longer watched; a second call
// does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input,
                         const std::string& workDir, const std::string& argv0) {
  // A child that ends without reading its input must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2], errPipe[2];
  // When a pipe cannot be made, the default result is returned: status -1 and no output.
  if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
  // Everything the child needs is built before fork: between fork and exec the child may only
  // make system calls, since another thread of the test may hold the allocator's lock.
  std::vector<std::string> words;
  words.push_back(argv0.empty() ? program : argv0);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> environment;
  // The current environment is read into a map, so that env can override or remove entries by
  // name; entries without '=' are skipped.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    size_t eq = text.find('=');
    if (eq != std::string_view::npos)
      environment[std::string(text.substr(0, eq))] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    // An empty value removes the variable, so env cannot set a variable to the empty string.
    if (value.empty()) {
      environment.erase(name);
    } else {
      environment[name] = value;
    }
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Once copied onto 0, 1 and 2, every pipe end is closed in the child, so that the parent's
    // reads reach end of file when the child's copies close.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      ::close(fd);
    }
    // Exit status 127 reports a failed chdir or exec to the parent as an ordinary exit.
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  int toChild = inPipe[1];
  // Feed standard input while draining both outputs, so that neither side can block the other.
  ::fcntl(toChild, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // With no input, standard input is closed at once, so the child reads end of file immediately.
  if (input.empty()) closeFd(toChild);
  ProcessResult result;
  int fromOut = outPipe[0], fromErr = errPipe[0];
  while (fromOut >= 0 || fromErr >= 0) {
    std::vector<pollfd> fds;
    if (fromOut >= 0) fds.push_back({fromOut, POLLIN, 0});
    if (fromErr >= 0) fds.push_back({fromErr, POLLIN, 0});
    if (toChild >= 0) fds.push_back({toChild, POLLOUT, 0});
    // A timeout of -1 waits without limit; a poll error leaves the loop with whatever was read so
    // far.
    if (::poll(fds.data(), fds.size(), -1) < 0) break;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == toChild) {
        ssize_t n = ::write(toChild, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // A write error, such as EPIPE now that SIGPIPE is ignored, or the last byte written
        // closes the pipe, giving the child end of file.
        if (n < 0 || written == input.size()) closeFd(toChild);
        continue;
      }
      char buffer[65536];
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      std::string& sink = p.fd == fromOut ? result.out : result.err;
      if (n > 0) {
        sink.append(buffer, static_cast<size_t>(n));
      } else {
        // A read of 0 (end of file) or an error stops watching that output; the loop ends once
        // both are closed.
        closeFd(p.fd == fromOut ? fromOut : fromErr);
      }
    }
  }
  closeFd(toChild);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProcessResult RunKavro(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& input,
                       const std::string& workDir) {
  return RunProcess(KAVRO_BIN, args, env, input, workDir);
}

}  // namespace kavro::testing
