#include "hsms_client/stream_loop.h"

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/guarded.h"
#include "hsms_client/runtime.h"
#include "logger/log.h"

namespace zolt::hsms_client {
namespace {

using grpc_client::Channel;
using grpc_client::Endpoint;
using grpc_client::Status;

int64_t whole_seconds(Duration delay) {
  return std::chrono::duration_cast<std::chrono::seconds>(delay).count();
}

// Items that have arrived and wait for the host. While they are few and small, the next one is
// asked for at once, on gRPC's side, so that a fast host does not wait for the network. Beyond
// that the server is held back through flow control until the host has taken one.
class ReadAhead {
 public:
  static constexpr size_t MAX_ITEMS = 64;
  static constexpr size_t MAX_BYTES = size_t{1} << 20;

  explicit ReadAhead(std::weak_ptr<grpc_client::ByteStream> call) : call_(std::move(call)) {}

  void arrived(size_t bytes) {
    const bool more = state_.with([&](State& state) {
      ++state.items;
      state.bytes += bytes;
      state.paused = state.items >= MAX_ITEMS || state.bytes >= MAX_BYTES;
      return !state.paused;
    });
    if (more) read_next();
  }

  void delivered(size_t bytes) {
    const bool resume = state_.with([&](State& state) {
      --state.items;
      state.bytes -= bytes;
      return std::exchange(state.paused, false);
    });
    if (resume) read_next();
  }

 private:
  struct State {
    size_t items = 0;
    size_t bytes = 0;
    bool paused = false;
  };

  void read_next() const {
    if (const auto call = call_.lock()) call->read_next();
  }

  const std::weak_ptr<grpc_client::ByteStream> call_;
  Guarded<State> state_;
};

// Every step runs on the loop's strand and ends by arranging for the next one.
template <class Item>
class StreamLoop : public std::enable_shared_from_this<StreamLoop<Item>> {
 public:
  explicit StreamLoop(StreamTask<Item> task) : task_(std::move(task)) {}

  void start() { step (&StreamLoop::connect)(); }

 private:
  static constexpr bool IS_MESSAGES = std::is_same_v<Item, grpcservice::HsmsMessage>;

  enum class Call { None, AwaitingHeaders, TimedOut, Open };

  // A function, for any thread, that has `member` run on the strand with its arguments.
  template <class... Args>
  auto step(void (StreamLoop::*member)(Args...)) {
    return [self = this->shared_from_this(), member](std::decay_t<Args>... args) {
      self->strand_.post(
          [self, member, ... args = std::move(args)] { ((*self).*member)(args...); });
    };
  }

  void connect_after(Duration delay) { strand_.post_after(delay, step(&StreamLoop::connect)); }

  Duration take_retry_delay() {
    return std::exchange(retry_delay_, task_.schedule.retry_delay_after(retry_delay_));
  }

  void connect() {
    if (IS_MESSAGES) log.info("Attempting to connect to HSMS broadcast server: {}", task_.address);
    const auto endpoint = Endpoint::parse(task_.address);
    if (!endpoint) {
      log.error("Invalid endpoint address {}: {}, retrying in {}s", task_.address, endpoint.error(),
                whole_seconds(retry_delay_));
      return connect_after(take_retry_delay());
    }
    // Connecting blocks, and a silent server must not hold up the other streams.
    const auto spawned = spawn_thread(
        "hsms-connect",
        [endpoint = *endpoint, limit = task_.schedule.connect_timeout,
         done = step(&StreamLoop::on_connection)] { done(Channel::connect(endpoint, limit)); });
    if (!spawned) on_connection_failed(spawned.error());
  }

  void on_connection(const Result<Channel>& channel) {
    if (!channel) return on_connection_failed(channel.error());
    log.info("OK Connected to HSMS for {} subscription", task_.kind.name);
    retry_delay_ = task_.schedule.first_retry_delay;
    consecutive_failures_ = 0;
    subscribe(grpc_client::HsmsBroadcastServiceClient(*channel));
  }

  void on_connection_failed(const std::string& error) {
    ++consecutive_failures_;
    log.warn(
        "Failed to connect to HSMS for {} subscription: {} (address: {}), retrying in {}s "
        "(failures: {}/{})",
        task_.kind.name, error, task_.address, whole_seconds(retry_delay_), consecutive_failures_,
        MAX_CONSECUTIVE_FAILURES);
    if (consecutive_failures_ >= MAX_CONSECUTIVE_FAILURES) return give_up();
    connect_after(take_retry_delay() + task_.schedule.pause);
  }

  void give_up() {
    task_.on_give_up();
    log.error("HSMS {} subscription: Too many consecutive failures ({}), giving up",
              task_.kind.name, consecutive_failures_);
    log.info("HSMS {} subscription task ended for client_id: {}", task_.kind.name,
             task_.request.client_id());
  }

  void subscribe(const grpc_client::HsmsBroadcastServiceClient& client) {
    if (IS_MESSAGES) {
      log.info("Sending subscribe_messages request for client_id: {}", task_.request.client_id());
    }
    call_ = Call::AwaitingHeaders;
    stream_ = (client.*task_.kind.subscribe)(task_.request);
    read_ahead_ = std::make_shared<ReadAhead>(stream_->call());
    stream_->start(
        {.on_open = step(&StreamLoop::on_open),
         .on_message =
             [read_ahead = read_ahead_, deliver = step(&StreamLoop::on_item)](Item item) {
               read_ahead->arrived(item.ByteSizeLong());
               deliver(std::move(item));
             },
         .on_end = step(&StreamLoop::on_end)});
    // A deadline on the call would also end a stream that is open.
    strand_.post_after(task_.schedule.request_timeout,
                       [self = this->shared_from_this(), number = ++call_number_] {
                         self->on_request_timeout(number);
                       });
  }

  void on_request_timeout(uint64_t call_number) {
    if (call_number != call_number_ || call_ != Call::AwaitingHeaders) return;
    call_ = Call::TimedOut;
    stream_->cancel();
  }

  void on_open() {
    if (call_ == Call::TimedOut) return;
    call_ = Call::Open;
    log.info("OK HSMS {} subscription stream started", task_.kind.name);
    stream_->read_next();
  }

  void on_item(const Item& item) {
    if constexpr (IS_MESSAGES) {
      ZOLT_DEBUG("OK HSMS message received: stream={}, function={}", item.stream(),
                 item.function());
    }
    try {
      task_.handler(item);
    } catch (const std::exception&) {
      log.error("HSMS {} callback panicked: Any {{ .. }}", task_.kind.item_name);
    }
    read_ahead_->delivered(item.ByteSizeLong());
  }

  void on_end(Status status) {
    if (call_ == Call::TimedOut) status.message = "Timeout expired";
    if (call_ != Call::Open) {
      log.error("Failed to start HSMS {} subscription: {}", task_.kind.name, status);
      ++consecutive_failures_;
    } else if (status.ok()) {
      log.warn("HSMS {} stream ended", task_.kind.name);
    } else {
      log.warn("HSMS {} stream error: {}", task_.kind.name, status);
    }
    call_ = Call::None;
    stream_.reset();
    connect_after(task_.schedule.pause);
  }

  const StreamTask<Item> task_;
  const Strand strand_;
  Duration retry_delay_ = task_.schedule.first_retry_delay;
  uint32_t consecutive_failures_ = 0;
  std::optional<grpc_client::Stream<Item>> stream_;
  std::shared_ptr<ReadAhead> read_ahead_;
  Call call_ = Call::None;
  uint64_t call_number_ = 0;
};

}  // namespace

template <class Item>
void run_stream(StreamTask<Item> task) {
  std::make_shared<StreamLoop<Item>>(std::move(task))->start();
}

template void run_stream(StreamTask<grpcservice::HsmsMessage>);
template void run_stream(StreamTask<grpcservice::HsmsEvent>);
template void run_stream(StreamTask<grpcservice::HsmsStatus>);

}  // namespace zolt::hsms_client
