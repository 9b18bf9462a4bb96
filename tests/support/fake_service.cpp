#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace kavro::testing {

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex lock;
  std::vector<RecordedRequest> received;
  std::deque<CannedAnswer> queued;
  Responder responder;
  CannedAnswer fallback;
  bool stopping = false;  // releases stalled bodies
  size_t closedAfterAnswer = 0;
  std::condition_variable stopped;  // also told of each connection closed after its answer

  CannedAnswer record(const httplib::Request& in) {
    RecordedRequest request;
    request.method = in.method;
    // The target is kept raw so tests see the escaping the client did.
    size_t question = in.target.find('?');
    request.path = in.target.substr(0, question);
    if (question != std::string::npos) request.query = in.target.substr(question + 1);
    for (const auto& [key, value] : in.headers) request.headers.emplace_back(key, value);
    request.body = in.body;
    request.clientPort = in.remote_port;
    for (const auto& [name, part] : in.files) {
      request.parts.push_back({part.name, part.filename, part.content_type, part.content});
    }
    std::unique_lock guard(lock);
    received.push_back(request);
    if (!queued.empty()) {
      CannedAnswer answer = std::move(queued.front());
      queued.pop_front();
      return answer;
    }
    if (responder) {
      Responder copy = responder;
      guard.unlock();
      return copy(request);
    }
    return fallback;
  }

  void handle(const httplib::Request& in, httplib::Response& out) {
    CannedAnswer answer = record(in);
    if (answer.fault == Fault::Drop) {
      drop(in);
      return;
    }
    out.status = answer.status;
    for (const auto& [key, value] : answer.headers) out.set_header(key, value);
    if (answer.echoHeaders) {
      out.set_header("X-Echo-Target", in.target);
      for (const auto& [key, value] : in.headers) out.set_header("X-Echo-" + key, value);
    }
    // These answers have no body by definition; sending one would corrupt the next answer on
    // the same connection.
    bool bodiless = answer.status == 204 || answer.status == 304 || answer.status < 200;
    if (bodiless) return;
    if (answer.fault == Fault::None) {
      out.set_content(answer.body, answer.contentType.c_str());
      return;
    }
    // A provider that returns false makes the server close the connection after what it sent.
    out.set_content_provider(
        answer.body.size(), answer.contentType,
        [this, body = answer.body, fault = answer.fault, clientPort = in.remote_port](
            size_t, size_t, httplib::DataSink& sink) {
          if (fault == Fault::CutBody) {
            sink.write(body.data(), body.size() / 2);
          } else if (fault == Fault::CloseAfter) {
            sink.write(body.data(), body.size());
            // Closed here rather than by the library on the way out, so that a test can wait
            // for it before it sends the next request.
            shutdownConnection(clientPort);
            std::lock_guard guard(lock);
            ++closedAfterAnswer;
            stopped.notify_all();
          } else {
            std::unique_lock guard(lock);
            stopped.wait_for(guard, std::chrono::seconds(10), [this] { return stopping; });
          }
          return false;
        });
  }

  // The server library cannot close a connection without answering, so its socket is found
  // among the process's descriptors by its two ends and shut down; the library closes it.
  void drop(const httplib::Request& in) { shutdownConnection(in.remote_port); }

  void shutdownConnection(int clientPort) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in local{}, peer{};
      socklen_t localSize = sizeof local, peerSize = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
          local.sin_family != AF_INET || peer.sin_family != AF_INET) {
        continue;
      }
      if (ntohs(local.sin_port) == port && ntohs(peer.sin_port) == clientPort) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
    ADD_FAILURE() << "the fake service did not find the connection to drop";
  }
};

FakeService::FakeService(Connections connections) : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    impl_->handle(in, out);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Patch(".*", handler);
  // One request per connection by default: the worker thread then finishes with a connection
  // right after answering, not when the client goes away, so a test's requests are over when
  // its answers are.
  impl_->server.set_keep_alive_max_count(connections == Connections::OnePerRequest ? 1 : 1000);
  impl_->server.set_payload_max_length(size_t{64} << 20);
  impl_->server.set_tcp_nodelay(true);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  // The socket already listens after binding, so requests made before the thread reaches
  // its accept loop wait in the backlog.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // The server's stop() does nothing until its loop runs, so a fake destroyed too early would
  // wait forever for the listening thread: wait for the loop first.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
int FakeService::port() const { return impl_->port; }

void FakeService::Answer(CannedAnswer answer) {
  std::lock_guard guard(impl_->lock);
  impl_->fallback = std::move(answer);
}

void FakeService::AnswerNext(CannedAnswer answer) {
  std::lock_guard guard(impl_->lock);
  impl_->queued.push_back(std::move(answer));
}

void FakeService::Respond(Responder responder) {
  std::lock_guard guard(impl_->lock);
  impl_->responder = std::move(responder);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->received;
}

RecordedRequest FakeService::last() const {
  std::lock_guard guard(impl_->lock);
  if (impl_->received.empty()) {
    ADD_FAILURE() << "the fake service received no request";
    return {};
  }
  return impl_->received.back();
}

void FakeService::WaitForClosedConnections(size_t count) const {
  std::unique_lock guard(impl_->lock);
  if (!impl_->stopped.wait_for(guard, std::chrono::seconds(10),
                               [&] { return impl_->closedAfterAnswer >= count; })) {
    ADD_FAILURE() << "the fake service closed no connection after its answer";
  }
}

size_t FakeService::connections() const {
  std::lock_guard guard(impl_->lock);
  std::set<int> ports;
  for (const RecordedRequest& request : impl_->received) ports.insert(request.clientPort);
  return ports.size();
}

int ClosedPort() {
  // Bound but never listening, then closed: a connection to the port is refused.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(probe);
  return port;
}

}  // namespace kavro::testing
