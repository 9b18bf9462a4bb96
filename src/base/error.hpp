#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kavro::base {

/// What a failed service call adds to an error: whether another attempt could succeed and the
/// HTTP status it stands for.
struct ApiErrorInfo {
  bool fatal = false;
  int statusCode = 0;
};

/// The error value that travels next to results. A default-constructed Error means success.
/// A failure may carry an empty text (the service can answer with an empty message), so success
/// is told by `ok()`, never by the text.
class Error {
 public:
  Error() = default;

  /// A plain failure with the given text.
  static Error Msg(std::string text) { return Error(std::move(text), std::nullopt); }

  /// A failure that ends the run as a fatal log line (the time, then the text, on standard
  /// error), whatever the command would print for its other failures: input that cannot be
  /// read on, or a broken setup. Found again with `aborts()`.
  static Error Abort(std::string text) {
    Error err(std::move(text), std::nullopt);
    err.aborts_ = true;
    return err;
  }

  /// A failure of a service call, found again with `api()`.
  static Error Api(std::string text, bool fatal, int statusCode) {
    return Error(std::move(text), ApiErrorInfo{fatal, statusCode});
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  ///< true when this is a failure

  const std::string& text() const { return text_; }

  /// The service-call details when this error is an API error; empty otherwise.
  const std::optional<ApiErrorInfo>& api() const { return api_; }

  /// True for an error made by Abort.
  bool aborts() const { return aborts_; }

 private:
  Error(std::string text, std::optional<ApiErrorInfo> api)
      : failed_(true), text_(std::move(text)), api_(api) {}

  bool failed_ = false;
  bool aborts_ = false;
  std::string text_;
  std::optional<ApiErrorInfo> api_;
};

/// The program's own words for the exception being handled; call it only inside a catch block.
/// Library exception texts name the library's internals ("basic_filebuf::underflow ...",
/// "std::bad_alloc"), so none of them is ever passed on: a failed allocation reads "out of
/// memory", a failed system call its reason, anything else "internal error".
std::string DescribeCurrentException();

}  // namespace kavro::base
