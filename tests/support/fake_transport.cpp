/*
 * Answers each request from memory. Do records the request and picks its answer under one lock,
 * then builds the response outside the lock. It then drops a body the request does not want and
 * turns a failure reason into an error.
 */
#include "support/fake_transport.hpp"

#include <utility>

namespace kavro::testing {

void FakeTransport::Answer(FakeAnswer answer) {
  std::lock_guard guard(lock_);
  default_ = std::move(answer);
}

void FakeTransport::AnswerNext(FakeAnswer answer) {
  std::lock_guard guard(lock_);
  queued_.push_back(std::move(answer));
}

std::vector<base::http::Request> FakeTransport::requests() const {
  std::lock_guard guard(lock_);
  return received_;
}

base::Error FakeTransport::Do(const base::http::Request& request, base::http::Response& out) const {
  FakeAnswer answer;
  {
    std::lock_guard guard(lock_);
    received_.push_back(request);
    if (queued_.empty()) {
      answer = default_;
    } else {
      // The queue is first in, first out: each AnswerNext answer is used once and removed, and the
      // default serves every request after the queue runs dry.
      answer = std::move(queued_.front());
      queued_.pop_front();
    }
  }
  out = base::http::Response{answer.status, std::move(answer.headers), std::move(answer.body)};
  // wantBody is asked only when set, with the status alone; if it declines, for example for a 404,
  // the body is emptied.
  if (request.wantBody && !request.wantBody(out.status)) out.body.clear();
  if (answer.failure.empty()) return {};
  // A failed exchange never returns a body; the message names the method and shownUrl, falling
  // back to url only when shownUrl is empty.
  out.body.clear();
  const std::string& shown = request.shownUrl.empty() ? request.url : request.shownUrl;
  return base::Error::Msg(request.method + " \"" + shown + "\": " + answer.failure);
}

}  // namespace kavro::testing
