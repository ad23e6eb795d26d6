#include "grpc_client/channel.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/sync_stream.h>

#include "base/guarded.h"
#include "base/handover.h"
#include "base/text.h"
#include "base/workers.h"
#include "lifetime/lifetime.h"

namespace zolt::grpc_client {
namespace {

using GrpcChannel = std::shared_ptr<grpc::Channel>;
using Clock = std::chrono::system_clock;

constexpr size_t COMPLETION_THREADS = 4;
constinit Lazy<WorkerPool> COMPLETIONS([] { return WorkerPool("zolt-rpc", COMPLETION_THREADS); });

// A channel whose last copy is dropped behind the exit fence, like every object of gRPC's. The
// caller holds a pass.
GrpcChannel make_channel(const std::string& target) {
  grpc::ChannelArguments settings;
  // Otherwise all channels to one address share a connection, and its back-off.
  settings.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Otherwise `http_proxy` is obeyed even for 127.0.0.1.
  settings.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  settings.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  settings.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  settings.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  // `take_bytes` has the limit: gRPC's own failure cannot be told from one that the server sends.
  settings.SetMaxReceiveMessageSize(-1);
  auto* const made = new GrpcChannel(
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), settings));
  return {made->get(), [made](grpc::Channel*) { lifetime::FencedDelete()(made); }};
}

grpc::internal::RpcMethod streaming_method(const char* path) {
  return {path, grpc::internal::RpcMethod::SERVER_STREAMING};
}

grpc::ByteBuffer to_buffer(std::string_view bytes) {
  const grpc::Slice slice(bytes.data(), bytes.size());
  return {&slice, 1};
}

CallResult<std::string> take_bytes(const grpc::ByteBuffer& buffer) {
  if (buffer.Length() > MAX_RECEIVED_MESSAGE_SIZE) {
    return tl::unexpected(Status{StatusCode::OutOfRange,
                                 fmt::format("message of {} bytes is over the limit of {} bytes",
                                             buffer.Length(), MAX_RECEIVED_MESSAGE_SIZE)});
  }
  grpc::Slice slice;
  if (!buffer.DumpToSingleSlice(&slice).ok()) {
    return tl::unexpected(Status{StatusCode::Internal, "failed to read the message"});
  }
  return std::string(slice.begin(), slice.end());
}

Status to_status(const grpc::Status& status) {
  return {static_cast<StatusCode>(status.error_code()), utf8_lossy(status.error_message())};
}

CallResult<std::string> unary_result(Status status, std::optional<std::string> first_message) {
  if (!status.ok()) return tl::unexpected(std::move(status));
  if (first_message) return *std::move(first_message);
  return tl::unexpected(Status{StatusCode::Internal, "Missing response message."});
}

// Whether the server answered with a status in place of headers, which is how it refuses a stream.
// gRPC offers this only through the base class of its reactors.
bool is_trailers_only(grpc::ClientContext& context) {
  return grpc::ClientReadReactor<grpc::ByteBuffer>().InternalTrailersOnly(context.c_call());
}

// Every stream's operations complete here, on one thread. gRPC's callback interface would bring
// threads of its own, but they sleep for 100 ms after each idle second, and messages wait for them.
constinit Lazy<grpc::CompletionQueue> EVENTS;
// A call made on one thread is first touched by the event thread when the queue hands it over;
// after that, `mutex_` orders the two.
constinit Handover EVENTS_HANDOVER;

// At most one operation is pending at a time, and `stage_` says which.
class StreamCall final : public ByteStream, public std::enable_shared_from_this<StreamCall> {
 public:
  StreamCall(GrpcChannel channel, const char* path, std::string_view request)
      : channel_(std::move(channel)), path_(path), request_(to_buffer(request)) {}

  void start(Handlers handlers) override {
    const lifetime::FencePass pass;
    if (!pass.open()) return handlers.on_end({StatusCode::Unavailable, "the process is exiting"});
    EVENTS_HANDOVER.give();
    const std::lock_guard lock(mutex_);
    handlers_ = std::move(handlers);
    self_ = shared_from_this();
    stage_ = Stage::Sending;
    reader_.reset(grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
        channel_.get(), &*EVENTS, streaming_method(path_), &context_, request_, true, this));
  }

  void read_next() override {
    const std::lock_guard lock(mutex_);
    if (stage_ != Stage::Open) return;
    stage_ = Stage::Reading;
    reader_->Read(&message_, this);
  }

  void cancel_with(Status reason) override { abort(std::move(reason)); }

  void cancel() noexcept override {
    const std::lock_guard lock(mutex_);
    if (failure_ || cancelled_) return;
    cancelled_ = true;
    context_.TryCancel();
    if (stage_ == Stage::Open) finish();
  }

  void on_completed(bool ok) {
    std::unique_lock lock(mutex_);
    if (stage_ == Stage::Finishing) return end(std::move(lock));
    if (!ok || failure_ || cancelled_) return finish();
    if (stage_ == Stage::Sending) {
      stage_ = Stage::AwaitingHeaders;
      return reader_->ReadInitialMetadata(this);
    }
    if (stage_ == Stage::AwaitingHeaders && is_trailers_only(context_)) return finish();

    stage_ = Stage::Open;
    const bool opens_now = !std::exchange(opened_, true);
    lock.unlock();
    if (opens_now) return handlers_.on_open();
    if (auto taken = take_bytes(message_).and_then(handlers_.on_message); !taken) {
      abort(taken.error());
    }
  }

 private:
  enum class Stage { New, Sending, AwaitingHeaders, Open, Reading, Finishing };

  void abort(Status reason) {
    const std::lock_guard lock(mutex_);
    if (failure_ || cancelled_) return;
    failure_ = std::move(reason);
    context_.TryCancel();
    if (stage_ == Stage::Open) finish();
  }

  void finish() {
    stage_ = Stage::Finishing;
    reader_->Finish(&status_, this);
  }

  void end(std::unique_lock<std::mutex> lock) {
    const auto self = std::move(self_);
    const Handlers handlers = std::exchange(handlers_, {});
    Status status = failure_     ? std::move(*failure_)
                    : cancelled_ ? Status{StatusCode::Cancelled, std::string(CANCELLED)}
                                 : to_status(status_);
    lock.unlock();
    // Success in place of headers is an empty stream.
    if (!opened_ && status.ok()) handlers.on_open();
    handlers.on_end(std::move(status));
  }

  const GrpcChannel channel_;
  const char* const path_;
  const grpc::ByteBuffer request_;
  grpc::ClientContext context_;
  // Lives in the memory of the context's call, so it must go first.
  std::unique_ptr<grpc::ClientAsyncReader<grpc::ByteBuffer>> reader_;
  grpc::ByteBuffer message_;
  grpc::Status status_;

  std::mutex mutex_;
  Stage stage_ = Stage::New;
  Handlers handlers_;
  std::shared_ptr<StreamCall> self_;
  std::optional<Status> failure_;
  // By `cancel`, which builds no status, since a destructor calls it.
  bool cancelled_ = false;
  bool opened_ = false;
};

constinit Global<bool> EVENT_THREAD_STARTED;

// gRPC reads its sockets only while a thread waits in it, so this one also notices when the server
// closes an idle connection.
Result<> start_event_thread() {
  return EVENT_THREAD_STARTED.with([](bool& started) -> Result<> {
    if (started) return {};
    ZOLT_TRY(spawn_thread("zolt-grpc", [&events = *EVENTS] {
      void* call = nullptr;
      bool ok = false;
      while (events.Next(&call, &ok)) {
        EVENTS_HANDOVER.take();
        run_job("zolt-grpc", [&] { static_cast<StreamCall*>(call)->on_completed(ok); });
      }
    }));
    started = true;
    return {};
  });
}

constinit thread_local Blocking* BLOCKING = nullptr;

}  // namespace

Blocking::Scope::Scope(Blocking& blocking) : outer_(BLOCKING) { BLOCKING = &blocking; }

Blocking::Scope::~Scope() { BLOCKING = outer_; }

Blocking* Blocking::current() { return BLOCKING; }

bool Blocking::pause(Duration duration) {
  Blocking* const blocking = BLOCKING;
  if (blocking == nullptr) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  std::unique_lock lock(blocking->mutex_);
  return !blocking->changed_.wait_for(lock, duration, [&] { return blocking->ended_.has_value(); });
}

void Blocking::cancel_with(Status reason) {
  const std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = std::move(reason);
  // Under the lock, so that nothing is cancelled after `unwatch`: the cancel never waits.
  if (cancel_) cancel_();
  changed_.notify_all();
}

std::optional<Status> Blocking::ended() const {
  const std::lock_guard lock(mutex_);
  return ended_;
}

void Blocking::watch(std::function<void()> cancel) {
  const std::lock_guard lock(mutex_);
  if (ended_) return cancel();
  cancel_ = std::move(cancel);
}

void Blocking::unwatch() {
  const std::lock_guard lock(mutex_);
  cancel_ = nullptr;
}

class Channel::Connection {
 public:
  explicit Connection(std::string target, const lifetime::FencePass& /*pass*/)
      : target_(std::move(target)), channel_(make_channel(target_)) {}

  const std::string& target() const { return target_; }

  // A channel that has failed to connect refuses calls through a back-off of up to two minutes.
  // A new one connects for its first call. The caller holds a pass.
  GrpcChannel usable_channel() {
    return channel_.with([&](GrpcChannel& channel) {
      if (channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        channel = make_channel(target_);
      }
      return channel;
    });
  }

 private:
  const std::string target_;
  Guarded<GrpcChannel> channel_;
};

namespace {

std::string target_of(const Endpoint& endpoint) {
  return fmt::format("dns:///{}:{}", endpoint.host, endpoint.port);
}

struct ConnectWait {
  enum End { Ready, Refused, TimedOut, Ended } end;
  std::optional<Status> reason;  // for `Ended`
};

// Waits for `channel` to be connected, or to have failed to, until `deadline` or until the
// thread's blocking operation is ended, which it looks for every `ENDED_CONNECT_CHECK`. It holds no
// pass, since the wait may last gRPC's whole connect time-out: it builds no channel or call.
// `WaitForConnected` would sit out a refusal.
ConnectWait wait_for_connection(grpc::Channel& channel, const Blocking* blocking,
                                Clock::time_point deadline) {
  for (;;) {
    const grpc_connectivity_state state = channel.GetState(true);
    if (state == GRPC_CHANNEL_READY) return {ConnectWait::Ready};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return {ConnectWait::Refused};
    }
    if (blocking == nullptr) {
      if (!channel.WaitForStateChange(state, deadline)) return {ConnectWait::TimedOut};
      continue;
    }
    if (auto ended = blocking->ended()) return {ConnectWait::Ended, std::move(ended)};
    const auto until = std::min(deadline, Clock::now() + ENDED_CONNECT_CHECK);
    if (!channel.WaitForStateChange(state, until) && until == deadline) {
      return {ConnectWait::TimedOut};
    }
  }
}

}  // namespace

bool Channel::speaks_to(const Endpoint& endpoint) const {
  return endpoint.scheme == "http" && connection_->target() == target_of(endpoint);
}

Result<Channel> Channel::connect(std::string_view address, std::optional<Duration> limit) {
  const auto endpoint = Endpoint::parse(address);
  if (!endpoint) return fail("transport error: {}", endpoint.error());
  return connect(*endpoint, limit);
}

Result<Channel> Channel::connect(const Endpoint& endpoint, std::optional<Duration> limit) {
  if (endpoint.scheme != "http") return fail("transport error: the scheme is not http");
  // Before the event queue, the first of gRPC's objects.
  lifetime::start();
  ZOLT_TRY(start_event_thread());
  const std::string authority = fmt::format("{}:{}", endpoint.host, endpoint.port);
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();

  std::shared_ptr<Connection> connection;
  GrpcChannel channel;
  {
    const lifetime::FencePass pass;
    if (!pass.open()) return fail("transport error: the process is exiting");
    connection = std::make_shared<Connection>(target_of(endpoint), pass);
    channel = connection->usable_channel();
  }
  switch (const auto waited = wait_for_connection(*channel, Blocking::current(), deadline);
          waited.end) {
    case ConnectWait::Ready: return Channel(std::move(connection));
    case ConnectWait::Refused: return fail("transport error: cannot connect to {}", authority);
    case ConnectWait::TimedOut:
      return fail("transport error: connecting to {} timed out", authority);
    case ConnectWait::Ended:
      return fail("transport error: connecting to {} ended: {}", authority, waited.reason->message);
  }
  return fail("transport error: cannot connect to {}", authority);
}

// Read as a stream, because gRPC's unary call hangs on an answer of two messages.
CallResult<std::string> Channel::call(const char* path, std::string_view request,
                                      std::optional<Duration> limit) const {
  Blocking* const blocking = Blocking::current();
  if (blocking != nullptr) {
    if (auto ended = blocking->ended()) return tl::unexpected(*std::move(ended));
  }
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  grpc::ClientContext context;
  if (limit) context.set_deadline(deadline);
  // Watched from before the call is made until it has finished, while `context` lives: a context
  // cancelled before its call cancels the call as it is made.
  struct Watch {
    Blocking* blocking;
    ~Watch() {
      if (blocking != nullptr) blocking->unwatch();
    }
  } const watch{blocking};
  if (blocking != nullptr) blocking->watch([&context] { context.TryCancel(); });
  GrpcChannel channel;
  {
    const lifetime::FencePass pass;
    if (!pass.open())
      return tl::unexpected(Status{StatusCode::Unavailable, "the process is exiting"});
    channel = connection_->usable_channel();
  }
  // Making the call sends the request, which waits for the connection when the last one was lost,
  // for as long as gRPC's connect time-out: that wait is made here, outside the pass, which the
  // exit waits for. A call whose connection failed, or whose limit has passed, is made at once and
  // fails as gRPC fails it.
  if (const auto waited = wait_for_connection(*channel, blocking, deadline);
      waited.end == ConnectWait::Ended) {
    return tl::unexpected(*waited.reason);
  }
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>, lifetime::FencedDelete> reader;
  {
    const lifetime::FencePass pass;
    if (!pass.open())
      return tl::unexpected(Status{StatusCode::Unavailable, "the process is exiting"});
    reader.reset(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
        channel.get(), streaming_method(path), &context, to_buffer(request)));
  }

  std::optional<std::string> first_message;
  for (grpc::ByteBuffer message; reader->Read(&message);) {
    auto bytes = take_bytes(message);
    if (!bytes) {
      context.TryCancel();
      reader->Finish();
      return bytes;
    }
    if (!first_message) first_message = *std::move(bytes);
  }
  Status status = to_status(reader->Finish());
  // A call that its operation's end cancelled fails with the reason for that end.
  if (status.code == StatusCode::Cancelled && blocking != nullptr) {
    if (auto ended = blocking->ended()) status = *std::move(ended);
  }
  return unary_result(std::move(status), std::move(first_message));
}

std::weak_ptr<ByteStream> Channel::call_async(
    const char* path, std::string_view request,
    std::function<void(CallResult<std::string>)> done) const {
  const auto call = stream(path, request);
  const auto first_message = std::make_shared<std::optional<std::string>>();
  call->start({
      .on_open = [call] { call->read_next(); },
      .on_message = [call, first_message](std::string_view bytes) -> CallResult<> {
        if (!*first_message) *first_message = bytes;
        call->read_next();
        return {};
      },
      .on_end =
          [first_message, done = std::move(done)](Status status) {
            auto result = unary_result(std::move(status), std::move(*first_message));
            COMPLETIONS->post([done, result = std::move(result)] { done(result); });
          },
  });
  return call;
}

std::shared_ptr<ByteStream> Channel::stream(const char* path, std::string_view request) const {
  // On the exiting thread the call has no channel, and its start ends it.
  const lifetime::FencePass pass;
  return std::shared_ptr<StreamCall>(
      new StreamCall(pass.open() ? connection_->usable_channel() : nullptr, path, request),
      lifetime::FencedDelete());
}

}  // namespace zolt::grpc_client
