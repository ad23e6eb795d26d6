// One clear-text HTTP/2 connection to a gRPC server. Messages are bytes here; clients.h gives them
// their types. No call has a deadline unless it is given one, and none is retried.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
// How soon a connection attempt notices that its operation was ended: gRPC cannot be woken from
// that wait, so it looks this often while it connects.
inline constexpr Duration ENDED_CONNECT_CHECK = std::chrono::milliseconds(50);

// A call, or a wait for one, that another thread may end.
class Cancellable {
 public:
  virtual ~Cancellable() = default;
  // Ends it with `reason` as its status, unless it has ended already. From any thread; never waits.
  virtual void cancel_with(Status reason) = 0;
};

// The message of a stream's status when it was cancelled.
inline constexpr std::string_view CANCELLED = "the call was cancelled";

// One server-streaming call. Nothing is sent before `start`.
//
// The handlers of all streams share one thread: they must not block, log or call the host. They
// are called in the order `on_open`, `on_message`..., `on_end`, and released after `on_end`, which
// comes exactly once.
class ByteStream : public Cancellable {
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
  // Ends the call with `Cancelled`, "the call was cancelled". From any thread at any time; never
  // waits, and allocates nothing of its own, so that a destructor may call it.
  virtual void cancel() noexcept = 0;
};

// What one blocking operation waits for on the server: its call in progress, its connection
// attempt, its pause. Ending it ends the wait in progress at once, and every later one of the
// operation before it begins, each failing with the reason given. While a `Scope` lives on a
// thread, the blocking calls and connections of `Channel` on that thread wait through it.
class Blocking final : public Cancellable {
 public:
  class Scope {
   public:
    explicit Scope(Blocking& blocking);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    Blocking* outer_;
  };

  // The operation of this thread, or null.
  static Blocking* current();
  // Sleeps for `duration` within the operation of this thread, if any: false, early, once it has
  // been ended.
  static bool pause(Duration duration);

  void cancel_with(Status reason) override;
  // The reason that it was ended with, if it was.
  std::optional<Status> ended() const;

 private:
  friend class Channel;
  // Calls `cancel` if the operation is ended before `unwatch`, at once if it has been already.
  void watch(std::function<void()> cancel);
  void unwatch();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Status> ended_;
  std::function<void()> cancel_;
};

// Copies are cheap, share the connection and may be used from any number of threads at once. The
// connection closes with the last copy or call. When it is lost, the next call connects again.
class Channel {
 public:
  // One attempt, which blocks until the server has answered or refused, `limit` has passed, or
  // the thread's blocking operation is ended (then within `ENDED_CONNECT_CHECK`).
  static Result<Channel> connect(std::string_view address, std::optional<Duration> limit = {});
  static Result<Channel> connect(const Endpoint& endpoint, std::optional<Duration> limit = {});

  // A unary call that blocks until the answer, until the thread's blocking operation is ended,
  // which cancels it, also while it waits for a connection that was lost to be made again, or, only
  // when it is given a `limit`, until that has passed: it then ends with `DeadlineExceeded` at the
  // latest. `path` is "/package.Service/Method", and a literal.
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
