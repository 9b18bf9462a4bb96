#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/error.hpp"

namespace kavro::base {

/// The error of a task that stopped because its group's context was cancelled.
inline Error Cancelled() { return Error::Msg("context canceled"); }

/// A set of concurrent tasks sharing one cancellation context. Each task returns an Error; the
/// first failing task cancels the context, and Wait returns that first error. Tasks may start
/// further tasks with Go, also while another thread waits.
class TaskGroup {
 public:
  /// A group whose context is also cancelled when `parent` is (pass {} for none).
  explicit TaskGroup(std::stop_token parent = {});
  /// Cancels the context, then waits for every task still running. An owner that leaves
  /// early (an exception) must also close the channels it owns, once its tasks have ended.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// The group's cancellation context, the one passed to every task.
  std::stop_token Token() const { return stop_.get_token(); }

  /// Cancels the group's context without an error of its own.
  void Cancel() { stop_.request_stop(); }

  /// Whether the group's first error ends the run as a fatal line (Error::Abort): a task that
  /// sees the cancellation then skips its normal ending (summaries, partial files), since
  /// nothing may follow or precede that line as if the run had come to an end.
  bool Aborting();

  /// Starts `task` on its own thread with the group's context. An exception escaping the task
  /// counts as its error, described by DescribeCurrentException. When no thread can be made,
  /// cancels the context and throws std::system_error ("cannot start a thread: <reason>"):
  /// the caller stops building its pipeline.
  void Go(std::function<Error(std::stop_token)> task);

  /// Waits for every task, including tasks started while waiting, and returns the first error
  /// (empty when all succeeded).
  Error Wait();

 private:
  void finish(Error err);

  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
  std::mutex mutex_;
  std::list<std::jthread> threads_;
  Error firstError_;
};

}  // namespace kavro::base
