#pragma once

#include <string>
#include <vector>

namespace kavro::testing {

/// A kavro-sandbox started on a free local port for the life of the object, then stopped.
class SandboxProcess {
 public:
  /// Starts the built sandbox with `--port 0 --token <token>` and any `extraArgs`, and waits
  /// for the address it prints. `url()` is empty when it could not be started.
  explicit SandboxProcess(std::string token = "tok_SANDBOX_1",
                          const std::vector<std::string>& extraArgs = {});
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  /// "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

 private:
  std::string token_;
  std::string url_;
  int pid_ = -1;
  int outFd_ = -1;
};

}  // namespace kavro::testing
