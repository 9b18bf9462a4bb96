/*
 * Runs a function in a forked child whose standard output and error go to two temporary files,
 * then waits for it and reads both files back; the files outlive the child because the parent owns
 * them.
 */
#include "support/child_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/console.hpp"

namespace kavro::testing {
namespace {

// A temporary file that is removed with the object.
class CaptureFile {
 public:
  CaptureFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kavro-child-XXXXXX";
    fd_ = ::mkstemp(path_.data());
  }
  ~CaptureFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  int fd() const { return fd_; }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

ChildResult RunInChild(const std::function<void()>& body) {
  CaptureFile out, err;
  // Flushed before forking, so output still buffered in the parent is not written a second time by
  // the child.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out.fd(), STDOUT_FILENO);
    ::dup2(err.fd(), STDERR_FILENO);
    body();
    base::console::Flush();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ChildResult result;
  int status = 0;
  // Only a normal exit sets exitCode; a failed fork or a death by signal keeps -1.
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  result.out = out.contents();
  result.err = err.contents();
  return result;
}

}  // namespace kavro::testing
