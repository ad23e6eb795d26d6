// One clear-text HTTP/2 connection to a gRPC server. Messages are bytes here; clients.h gives them
// their types. No call has a deadline unless it is given one, and none is retried.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/workers.h"
#include "grpc_client/endpoint.h"
#include "grpc_client/status.h"

namespace zolt::grpc_client {

// A longer message fails its call with `OutOfRange`.
inline constexpr size_t MAX_RECEIVED_MESSAGE_SIZE = size_t{4} * 1024 * 1024;

// One server-streaming call. Nothing is sent before `start`.
//
// The handlers of all streams share one thread: they must not block, log or call the host. They
// are called in the order `on_open`, `on_message`..., `on_end`, and released after `on_end`, which
// comes exactly once.
class ByteStream {
 public:
  struct Handlers {
    // The response headers have arrived. Not called when the stream is refused.
    std::function<void()> on_open;
    // The answer to one `read_next`. A failure ends the call with that status.
    std::function<CallResult<>(std::string_view)> on_message;
    // `Ok` when the server has ended the stream in good order.
    std::function<void(Status)> on_end;
  };

  virtual ~ByteStream() = default;

  // At most once. The call then keeps itself alive until it has ended.
  virtual void start(Handlers handlers) = 0;
  // Asks for one message or the end: once after `on_open` and once after each `on_message`, from
  // any thread. Until then the server is held back by flow control.
  virtual void read_next() = 0;
  // Ends the call with `Cancelled`. From any thread at any time; never waits.
  void cancel() { cancel_with({StatusCode::Cancelled, "the call was cancelled"}); }
  // The same, with `reason` as the status that ends it, unless it has ended already.
  virtual void cancel_with(Status reason) = 0;
};

// Copies are cheap, share the connection and may be used from any number of threads at once. The
// connection closes with the last copy or call. When it is lost, the next call connects again.
class Channel {
 public:
  // One attempt, which blocks until the server has answered or refused, or `limit` has passed.
  static Result<Channel> connect(std::string_view address, std::optional<Duration> limit = {});
  static Result<Channel> connect(const Endpoint& endpoint, std::optional<Duration> limit = {});

  // A unary call that blocks. `path` is "/package.Service/Method", and a literal. Only a call given
  // a `limit` has a deadline: it then ends with `DeadlineExceeded` at the latest.
  CallResult<std::string> call(const char* path, std::string_view request,
                               std::optional<Duration> limit = {}) const;
  // The same without waiting, and without a thread while the server has not answered. `done` runs
  // once, on a thread of the library, where it may log. The call that is returned may be
  // cancelled for as long as it lives.
  std::weak_ptr<ByteStream> call_async(const char* path, std::string_view request,
                                       std::function<void(CallResult<std::string>)> done) const;
  std::shared_ptr<ByteStream> stream(const char* path, std::string_view request) const;

  // Whether both are copies of one channel, whose calls share its connection.
  bool shares_connection(const Channel& other) const { return connection_ == other.connection_; }
  // Whether its calls go to `endpoint`.
  bool speaks_to(const Endpoint& endpoint) const;

 private:
  class Connection;
  explicit Channel(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  std::shared_ptr<Connection> connection_;
};

}  // namespace zolt::grpc_client
