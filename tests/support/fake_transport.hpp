#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"

namespace kavro::testing {

/// How the in-memory transport answers one request.
struct FakeAnswer {
  int status = 200;
  std::string body;
  base::http::Headers headers;
  /// When not empty the exchange fails with this reason: with `status` 0 nothing came back;
  /// otherwise the status and header fields came and the body broke off (it is dropped).
  std::string failure;
};

/// A Transport without a socket: it records every request and answers with the next queued
/// answer (`AnswerNext`), or else with the default one (`Answer`; 200 and an empty body until
/// set). An unwanted body (the request's `wantBody`) is dropped as the real one drops it. Safe
/// for concurrent use.
class FakeTransport final : public base::http::Transport {
 public:
  void Answer(FakeAnswer answer);
  void AnswerNext(FakeAnswer answer);

  /// Every request received so far, in the order received (body readers are not called).
  std::vector<base::http::Request> requests() const;

  base::Error Do(const base::http::Request& request, base::http::Response& out) const override;

 private:
  // Written by the exchanges of concurrent lookups and read by the test: guarded by `lock_`.
  mutable std::mutex lock_;
  mutable std::deque<FakeAnswer> queued_;
  mutable std::vector<base::http::Request> received_;
  FakeAnswer default_;
};

}  // namespace kavro::testing
