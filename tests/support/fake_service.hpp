#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavro::testing {

/// One part of a multipart/form-data request.
struct RecordedPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

/// A request as the fake service received it.
struct RecordedRequest {
  std::string method;
  std::string path;   ///< the path as sent, still percent-encoded
  std::string query;  ///< the raw text after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  ///< in received order
  std::string body;  ///< the raw body; empty for multipart bodies, whose parts are in `parts`
  std::vector<RecordedPart> parts;
  int clientPort = 0;  ///< the client's end of the connection it came on

  /// The first value of the header `name` (matched without regard to case), or "".
  std::string header(const std::string& name) const;
  /// The path with its query, as in the request line: "/v2/people?limit=0".
  std::string target() const { return query.empty() ? path : path + "?" + query; }
};

/// How a canned answer misbehaves on the wire; every fault comes after the whole request,
/// body included, has been read.
enum class Fault {
  None,
  Drop,        ///< closes the connection without answering
  StallBody,   ///< sends status and header fields, then holds the body back until the service
               ///< is destroyed (10 s at most), then closes the connection
  CutBody,     ///< sends status, header fields and the first half of the body, then closes
  CloseAfter,  ///< sends the whole answer, then closes the connection without having said so
               ///< in a header field, as a service does with a connection left idle too long
};

/// One canned answer.
struct CannedAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Fault fault = Fault::None;
  /// Sends the request back in header fields: "X-Echo-Target" (path and query as received)
  /// and "X-Echo-<Name>" for each request header.
  bool echoHeaders = false;
};

/// An HTTP service on 127.0.0.1 at a free port, run on its own thread for the life of the
/// object. It records every request and answers, in this order of preference: with the next
/// queued answer (`AnswerNext`), with the responder (`Respond`), or with the default answer
/// (`Answer`; 200 and an empty body until set). Every method is safe to call while requests
/// are being served.
class FakeService {
 public:
  using Responder = std::function<CannedAnswer(const RecordedRequest&)>;

  /// OnePerRequest closes every connection after its answer; KeptAlive keeps connections for
  /// further requests, as a real service does.
  enum class Connections { OnePerRequest, KeptAlive };

  explicit FakeService(Connections connections = Connections::OnePerRequest);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  /// "http://127.0.0.1:<port>", without a trailing "/".
  std::string url() const;
  int port() const;

  void Answer(CannedAnswer answer);
  void AnswerNext(CannedAnswer answer);
  void Respond(Responder responder);

  /// Every request received so far, in the order received.
  std::vector<RecordedRequest> requests() const;
  /// The last request received; fails the current test when there was none.
  RecordedRequest last() const;
  /// How many connections the requests received so far came on.
  size_t connections() const;
  /// Waits until `count` connections have been closed by CloseAfter answers (10 s at most).
  void WaitForClosedConnections(size_t count) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A local port that nothing listens on (bound once, then released).
int ClosedPort();

}  // namespace kavro::testing
