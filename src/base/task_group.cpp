#include "base/task_group.hpp"

#include <exception>
#include <string>
#include <utility>

namespace kavro::base {

TaskGroup::TaskGroup(std::stop_token parent) {
  if (parent.stop_possible()) {
    parentLink_.emplace(parent, std::function<void()>([this] { stop_.request_stop(); }));
  }
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<Error(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err;
    try {
      err = task(stop_.get_token());
    } catch (const std::exception& e) {
      err = Error::Msg(std::string("task failed: ") + e.what());
    } catch (...) {
      err = Error::Msg("task failed");
    }
    finish(std::move(err));
  });
}

void TaskGroup::finish(Error err) {
  if (err.ok()) return;
  {
    std::lock_guard lock(mutex_);
    if (firstError_.ok()) firstError_ = std::move(err);
  }
  stop_.request_stop();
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
