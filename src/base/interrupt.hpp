#pragma once

#include <stop_token>
#include <thread>

namespace kavro::base {

/// While alive, a first SIGINT or SIGTERM requests `token()` instead of ending the process, so
/// that a run can stop its work and say what is left; a second one ends the process as before
/// (temporary files removed, the signal's own status). A signal the process was started with
/// ignored stays ignored. One at a time per process.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  /// The signal that arrived, 0 while none did.
  int signal() const;
  /// Ends the process with the signal that arrived, as if it had not been caught; returns when
  /// none did.
  void Reraise();

 private:
  void stopWatcher();

  std::stop_source stop_;
  std::jthread watcher_;
};

}  // namespace kavro::base
