#include "base/task_group.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace kavro::base {

TaskGroup::TaskGroup(std::stop_token parent) {
  if (parent.stop_possible()) {
    parentLink_.emplace(parent, std::function<void()>([this] { stop_.request_stop(); }));
  }
}

TaskGroup::~TaskGroup() {
  // Reached with tasks still running only when the owner leaves early (an exception): its
  // tasks may wait on a channel that nobody drains any more, so they are told to stop first.
  stop_.request_stop();
  Wait();
}

void TaskGroup::Go(std::function<Error(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  try {
    threads_.emplace_back([this, task = std::move(task)] {
      Error err;
      try {
        err = task(stop_.get_token());
      } catch (...) {
        err = Error::Msg(DescribeCurrentException());
      }
      finish(std::move(err));
    });
  } catch (const std::system_error& e) {
    // The tasks already started are part of a pipeline that cannot be completed.
    stop_.request_stop();
    throw std::system_error(e.code(), "cannot start a thread");
  }
}

void TaskGroup::finish(Error err) {
  if (err.ok()) return;
  {
    std::lock_guard lock(mutex_);
    if (firstError_.ok()) firstError_ = std::move(err);
  }
  stop_.request_stop();
}

bool TaskGroup::Aborting() {
  std::lock_guard lock(mutex_);
  return firstError_.aborts();
}

Error TaskGroup::Wait() {
  // Joins one thread at a time outside the lock, so running tasks can still call Go.
  for (;;) {
    std::jthread next;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) return firstError_;
      next = std::move(threads_.front());
      threads_.pop_front();
    }
    if (next.joinable()) next.join();
  }
}

}  // namespace kavro::base
