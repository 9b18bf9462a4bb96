#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kavro::sandbox {

/// The sandbox's command-line options.
struct Options {
  int port = 0;       ///< 0 picks a free port
  std::string token;  ///< the one token the sandbox accepts
};

/// The first value of `key` in the request's query (after "?"), decoded; "" when absent.
std::string QueryValue(const httplib::Request& request, const std::string& key);

/// The first value of `key` in a form-encoded request body, decoded; "" when absent.
std::string FormValue(const httplib::Request& request, const std::string& key);

/// True when the request's "token" query value is the sandbox's token; otherwise answers 401
/// and returns false.
bool Authorized(const httplib::Request& request, httplib::Response& response,
                const Options& options);

/// Answers with `status` and a JSON body.
void SendJson(httplib::Response& response, int status, const std::string& body);

/// Answers with `status` and a JSON error envelope carrying `message`.
void SendError(httplib::Response& response, int status, const std::string& message);

}  // namespace kavro::sandbox
