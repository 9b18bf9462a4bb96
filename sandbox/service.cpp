/*
 * Reads form-encoded values from request queries and bodies and writes the JSON replies for the
 * sandbox's HTTP handlers. QueryValue and FormValue both go through encodedValue, which splits the
 * text into pairs and decodes only the keys it compares and the value it returns. Authorized
 * compares the query token and, on a mismatch, answers 401 through SendError, which wraps the
 * message in a JSON envelope passed to SendJson.
 */
#include "service.hpp"

#include <httplib.h>

#include "base/text.hpp"
#include "store.hpp"

namespace kavro::sandbox {
namespace {

// A "%" is decoded only when two hex digits follow it, so "a%2Bb" gives "a+b", while a lone "%" or
// "%zz" is kept as it stands.
std::string decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && base::HexDigitValue(text[i + 1]) >= 0 &&
               base::HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(base::HexDigitValue(text[i + 1]) * 16 +
                               base::HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value of `key` in "a=1&b=2"; pairs are split before decoding, so an escaped "&"
// or "=" stays inside its value.
std::string encodedValue(std::string_view encoded, std::string_view key) {
  while (!encoded.empty()) {
    size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    size_t eq = pair.find('=');
    // The key is decoded before it is compared, so "a+b=1" matches the key "a b".
    if (decode(pair.substr(0, eq)) == key) {
      // A key without "=" gives "", the same as an absent key.
      return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    encoded.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

std::string QueryValue(const httplib::Request& request, const std::string& key) {
  size_t question = request.target.find('?');
  if (question == std::string::npos) return {};
  return encodedValue(std::string_view(request.target).substr(question + 1), key);
}

std::string FormValue(const httplib::Request& request, const std::string& key) {
  return encodedValue(request.body, key);
}

bool Authorized(const httplib::Request& request, httplib::Response& response,
                const Options& options) {
  // Only the query carries the token: a form body's "token" does not count for these calls.
  if (QueryValue(request, "token") == options.token) {
    return true;
  }
  SendError(response, 401, "invalid token");
  return false;
}

void SendJson(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json");
}

void SendError(httplib::Response& response, int status, const std::string& message) {
  // For example, 401 with "invalid token" gives {"error":true,"message":"invalid
  // token","code":"401"}, with the code as a string.
  SendJson(response, status,
           "{\"error\":true,\"message\":" + JsonQuote(message) + ",\"code\":\"" +
               std::to_string(status) + "\"}");
}

}  // namespace kavro::sandbox
