// The REST side of the stand-in: as much HTTP/1.1 as the library speaks.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "standin/acceptor.h"
#include "support/waiting.h"

namespace zolt::standin {

struct HttpRequest {
  std::string method;
  std::string path;  // as sent, not decoded
  std::string content_type;
  std::string body;
};

struct HttpReply {
  // No answer, on a connection that stays open.
  static HttpReply silence() { return {.raw_bytes = ""}; }
  // These bytes in place of an answer.
  static HttpReply raw(std::string bytes) { return {.raw_bytes = std::move(bytes)}; }
  // These bytes, and then the connection ends.
  static HttpReply cut(std::string bytes) {
    return {.raw_bytes = std::move(bytes), .ends_connection = true};
  }

  int status = 200;
  std::string body;
  std::optional<std::string> raw_bytes;
  bool ends_connection = false;
};

// Unless scripted, it accepts a push, gives "v1.0.0" as every version, and keeps Gantt events under
// the ids 1, 2, 3 and so on. Safe from any thread, except that `start` and `stop` belong to one.
class RestServer {
 public:
  // Runs on the connection's own thread and may block. Returning nothing gives the usual answer.
  using Handler = std::function<std::optional<HttpReply>(const HttpRequest&)>;

  explicit RestServer(int port = 8000);

  void start();
  void stop() { acceptor_.reset(); }

  void handle(Handler handler) { handler_.set(std::move(handler)); }
  // For every request from now on.
  void answer(HttpReply reply);
  void answer_as_usual() { handle(nullptr); }

  test::Recorder<HttpRequest>& received() { return received_; }
  size_t connections() const { return connections_; }

 private:
  void serve(Connection& connection);
  HttpReply usual_reply(const HttpRequest& request);

  int port_;
  Guarded<Handler> handler_;
  Guarded<std::vector<std::string>> gantt_events_;
  test::Recorder<HttpRequest> received_;
  std::atomic<size_t> connections_ = 0;
  std::optional<Acceptor> acceptor_;  // last, so that its threads end first
};

}  // namespace zolt::standin
