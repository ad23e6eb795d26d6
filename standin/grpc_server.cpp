/*
 * Runs a gRPC server whose answers are scripted, and makes single calls to an endpoint as a
 * client. A request comes through `Service` to `State::serve`, which records it, picks a `Reply`
 * and either sends that and ends, or keeps the call in `open` for later pushes. The public methods
 * work on the same `State` under its mutex, and `changed` wakes both the threads that hold calls
 * open and the callers that wait for a count. `State` outlives `stop`, so the script and the
 * recorded calls are still there after another `start`.
 */
#include "standin/grpc_server.h"

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/method_handler.h>

#include "base/scope_exit.h"
#include "support/waiting.h"

namespace zolt::standin {
namespace {

using Clock = std::chrono::steady_clock;
using Writer = grpc::ServerWriter<grpc::ByteBuffer>;

// In the order of `Method`.
constexpr std::array PATHS{
    "/zolt.ZoltService/Health",
    "/zolt.ZoltService/Get",
    "/zolt.ZoltService/GetModel",
    "/zolt.ZoltService/GetMemoryRegions",
    "/zolt.ZoltService/GetEnums",
    "/zolt.ZoltService/SendLocalMessage",
    "/zolt.ZoltService/RegisterNotificationEndpoint",
    "/zolt.ZoltService/RecordAuditLog",
    "/zolt.ZoltService/PushFlow",
    "/zolt.ZoltService/PushPackage",
    "/zolt.ZoltService/UpdatePackageChain",
    "/zolt.ZoltService/UpdatedEvent",
    "/zolt.ZoltService/RegisterModel",
    "/zolt.ZoltService/NotifyStepExecution",
    "/zolt.ZoltService/NotifyFlowStatusChange",
    "/zolt.ZoltService/SubscribeStatus",
    "/zolt.ZoltService/BeatStream",
    "/grpcservice.HSMSBroadcastService/SubscribeEvents",
    "/grpcservice.HSMSBroadcastService/SubscribeStatus",
    "/grpcservice.HSMSBroadcastService/SubscribeMessages",
};
// Catches a path added or removed without its enumerator, but not two paths in the wrong order.
static_assert(PATHS.size() == static_cast<size_t>(Method::HsmsMessages) + 1);

constexpr Duration BEAT_INTERVAL{200};
// gRPC's blocking server tells of a cancelled call only when asked.
constexpr Duration CANCEL_CHECK_INTERVAL{10};

// The slice holds a copy, so the buffer does not depend on `bytes` afterwards.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
  const grpc::Slice slice(bytes);
  return {&slice, 1};
}

// A received message may lie in several slices, which are joined first. A buffer that cannot be
// read gives an empty string.
std::string to_bytes(const grpc::ByteBuffer& buffer) {
  grpc::Slice slice;
  if (!buffer.DumpToSingleSlice(&slice).ok()) return {};
  return {slice.begin(), slice.end()};
}

grpc::Status to_status(int code, const std::string& text) {
  return {static_cast<grpc::StatusCode>(code), text};
}

std::string status_item(std::string_view status) {
  StatusUpdate update;
  update.set_status(std::string(status));
  return update.SerializeAsString();
}

// Encoded as a `PushFlowResponse` whichever method is being answered.
Reply verdict(bool success, std::string_view message) {
  PushFlowResponse response;
  response.set_success(success);
  response.set_message(std::string(message));
  return Reply::of(response);
}

// The answer when a script sets none. `SubscribeStatus` sends one status and stays open, while
// `BeatStream` also repeats its message at each interval.
Reply usual_reply(Method method) {
  switch (method) {
    case Method::Get: return Reply::of(GetResponse());
    case Method::GetModel: return Reply::refusal("Model not found");
    case Method::SubscribeStatus:
      return {.messages = {status_item("Executed")}, .stays_open = true};
    case Method::BeatStream:
      return {.messages = {BeatStreamResponse().SerializeAsString()},
              .stays_open = true,
              .repeat_every = BEAT_INTERVAL};
    case Method::HsmsEvents:
    case Method::HsmsStatus:
    case Method::HsmsMessages: return Reply::stream();
    default: return Reply::success();
  }
}

// A call held by `keep_open`. Other threads fill `outbox` and `ending` under the mutex, and the
// call's own thread sends them. `context` stays valid because the entry is erased before the call
// returns.
struct OpenCall {
  Method method;
  const grpc::ServerContext* context;
  std::vector<std::string> outbox;
  std::optional<grpc::Status> ending;
};

}  // namespace

// Leaves out the leading slash, as in "zolt.ZoltService/Get". A value beyond the table throws
// `std::out_of_range`.
std::string_view method_name(Method method) { return PATHS.at(static_cast<size_t>(method)) + 1; }

Reply Reply::success(std::string_view message) { return verdict(true, message); }
Reply Reply::refusal(std::string_view message) { return verdict(false, message); }

struct GrpcServer::State {
  // Records the call before choosing the answer, so that `requests` sees it even while a handler
  // is still running. A queued one-time reply goes first, then the handler, then the usual reply.
  Reply reply_to(Method method, const std::string& request, std::string peer) {
    std::unique_lock lock(mutex);
    calls.push_back({method, request, std::move(peer)});
    changed.notify_all();
    if (auto& queue = once[method]; !queue.empty()) {
      // Pops after the return value has been copied from the front and before `lock` is released,
      // as it is declared later than `lock`.
      const ScopeExit used([&] { queue.pop_front(); });
      return queue.front();
    }
    // The handler is copied and runs without the lock, so it may itself call methods of the server
    // that take the mutex, and a slow one does not hold up other calls.
    const Handler handler = handlers[method];
    lock.unlock();
    return handler ? handler(request) : usual_reply(method);
  }

  // Each round takes the waiting items under the lock, writes them without it, and then ends or
  // sleeps until there is news. The thread stays in here for as long as the call is open.
  grpc::Status keep_open(Method method, const Reply& reply, const grpc::ServerContext& context,
                         Writer& writer) {
    std::unique_lock lock(mutex);
    // The reply's messages are the first content of the outbox, so the first round sends them. The
    // list keeps this iterator valid while other calls come and go.
    const auto call = open.insert(open.end(), {method, &context, reply.messages});
    changed.notify_all();
    // The loop returns with the lock held and `lock` is destroyed after this guard, so the erasure
    // is covered by the mutex.
    const ScopeExit closed([&] {
      open.erase(call);
      changed.notify_all();
    });
    bool headers_due = reply.sends_headers;
    auto repeat_at = Clock::now() + reply.repeat_every;
    for (;;) {
      // Items and ending are taken in one hold of the lock, so what was pushed before `end` is
      // still written before the status.
      const auto items = std::exchange(call->outbox, {});
      const auto ending = call->ending;
      // A write can block on a slow peer, and pushes or other calls must not wait for that.
      lock.unlock();
      // Sent even when there are no items, so that the caller can see the stream open before its
      // first message.
      if (std::exchange(headers_due, false)) writer.SendInitialMetadata();
      for (const auto& item : items) writer.Write(to_buffer(item));
      const bool cancelled = context.IsCancelled();
      lock.lock();
      // A scripted ending wins over a cancellation seen in the same round.
      if (ending || cancelled) return ending.value_or(grpc::Status::CANCELLED);
      // Wakes at once for a push or an ending, otherwise after the interval, to look at the
      // cancellation and the repeat time.
      changed.wait_for(lock, CANCEL_CHECK_INTERVAL,
                       [&] { return !call->outbox.empty() || call->ending; });
      // A zero interval means no repeats. The next time counts from now, so a delayed round sends
      // one set of messages and does not catch up on missed ones.
      if (reply.repeat_every != Duration::zero() && Clock::now() >= repeat_at) {
        call->outbox.insert(call->outbox.end(), reply.messages.begin(), reply.messages.end());
        repeat_at = Clock::now() + reply.repeat_every;
      }
    }
  }

  grpc::Status serve(Method method, const grpc::ServerContext& context,
                     const grpc::ByteBuffer& request, Writer& writer) {
    const Reply reply = reply_to(method, to_bytes(request), context.peer());
    if (reply.stays_open) return keep_open(method, reply, context, writer);
    if (reply.sends_headers) writer.SendInitialMetadata();
    // A reply without messages skips the loop, and the caller gets just the status.
    for (const auto& message : reply.messages) {
      // The last message leaves together with the status, as a unary answer does.
      const bool last = &message == &reply.messages.back();
      writer.Write(to_buffer(message),
                   last ? grpc::WriteOptions().set_last_message() : grpc::WriteOptions());
    }
    return to_status(reply.code, reply.text);
  }

  // Applies `change` to the open calls of `method` and returns how many there were. It runs under
  // the mutex, so `change` must not call anything that locks it again.
  template <class Change>
  size_t change_open(Method method, Change change) {
    const std::lock_guard lock(mutex);
    size_t changed_calls = 0;
    for (auto& call : open) {
      if (!is_open(call, method)) continue;
      change(call);
      ++changed_calls;
    }
    changed.notify_all();
    return changed_calls;
  }

  // The caller must hold the mutex.
  size_t count_open(Method method) const {
    return static_cast<size_t>(
        std::ranges::count_if(open, [&](const OpenCall& call) { return is_open(call, method); }));
  }

  // A call that its caller has cancelled is left out at once, although its thread notices only
  // at its next check: the caller's next call may come first.
  static bool is_open(const OpenCall& call, Method method) {
    return call.method == method && !call.context->IsCancelled();
  }

  // With 0 the system picks a port at the first start. The bound port is written back here, so a
  // restart asks for the same one.
  int port = 0;
  // The server keeps a plain pointer to the service. Declared first, the service is destroyed
  // after it.
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;

  std::mutex mutex;  // guards all below
  std::condition_variable changed;
  std::map<Method, Handler> handlers;
  std::map<Method, std::deque<Reply>> once;
  std::vector<Call> calls;
  // A list, since `keep_open` holds an iterator to its entry across unlocked stretches.
  std::list<OpenCall> open;
};

// On the wire a unary call is a server stream of one message. Serving every method as a stream of
// plain bytes lets a script send none, several, or ones that do not decode.
class GrpcServer::Service : public grpc::Service {
 public:
  explicit Service(State& state) {
    using namespace grpc::internal;
    for (size_t i = 0; i < PATHS.size(); ++i) {
      // `i` is captured by value, as the handler outlives the loop, and is turned back into the
      // `Method` at that place in `PATHS`.
      const auto serve = [&state, i](Service*, grpc::ServerContext* context,
                                     const grpc::ByteBuffer* request, Writer* writer) {
        return state.serve(static_cast<Method>(i), *context, *request, *writer);
      };
      // `AddMethod` takes ownership of the method object, which in turn owns its handler.
      AddMethod(new RpcServiceMethod(
          PATHS[i], RpcMethod::SERVER_STREAMING,
          new ServerStreamingHandler<Service, grpc::ByteBuffer, grpc::ByteBuffer>(serve, this)));
    }
  }
};

GrpcServer::GrpcServer(int port) : state_(std::make_unique<State>()) {
  // Never undone: shutting gRPC down with its last server takes seconds.
  grpc_init();
  state_->port = port;
  start();
}

GrpcServer::~GrpcServer() { stop(); }

void GrpcServer::start() {
  // Does nothing while a server runs, so the service in use is not replaced below.
  if (state_->server) return;
  const std::string target = fmt::format("127.0.0.1:{}", state_->port);
  state_->service = std::make_unique<Service>(*state_);
  state_->server = grpc::ServerBuilder()
                       .AddListeningPort(target, grpc::InsecureServerCredentials(), &state_->port)
                       .AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0)
                       .SetMaxReceiveMessageSize(-1)
                       .RegisterService(state_->service.get())
                       .BuildAndStart();
  if (!state_->server) throw std::runtime_error("cannot serve gRPC on " + target);
}

void GrpcServer::stop() {
  if (!state_->server) return;
  // The deadline has already come, so calls still in progress are cancelled and not waited out.
  // Those in `keep_open` notice at their next check and return.
  state_->server->Shutdown(std::chrono::system_clock::now());
  state_->server.reset();
}

int GrpcServer::port() const { return state_->port; }
std::string GrpcServer::address() const { return fmt::format("http://127.0.0.1:{}", port()); }

void GrpcServer::answer(Method method, Reply reply) {
  // The handler ignores the request and returns a copy of the reply for each call.
  handle_bytes(method, [reply = std::move(reply)](const std::string&) { return reply; });
}

void GrpcServer::handle_bytes(Method method, Handler handler) {
  const std::lock_guard lock(state_->mutex);
  state_->handlers[method] = std::move(handler);
}

// An empty handler makes `reply_to` fall back to `usual_reply`. Replies queued by `answer_once`
// stay queued.
void GrpcServer::answer_as_usual(Method method) { handle_bytes(method, nullptr); }

void GrpcServer::answer_once(Method method, Reply reply) {
  const std::lock_guard lock(state_->mutex);
  // Queued replies are used up in order, one a call, ahead of what `answer` or `handle_bytes` has
  // set.
  state_->once[method].push_back(std::move(reply));
}

// Returns the number of calls reached. With 0 the bytes are dropped and not kept for a later call.
size_t GrpcServer::push_raw(Method method, const std::string& bytes) {
  return state_->change_open(method, [&](OpenCall& call) { call.outbox.push_back(bytes); });
}

void GrpcServer::push_status(std::string_view status) {
  push_raw(Method::SubscribeStatus, status_item(status));
}

// Affects the calls open now; one that opens later is not ended.
void GrpcServer::end(Method method, int code, const std::string& text) {
  state_->change_open(method, [&](OpenCall& call) { call.ending = to_status(code, text); });
}

size_t GrpcServer::open_calls(Method method) const {
  const std::lock_guard lock(state_->mutex);
  return state_->count_open(method);
}

bool GrpcServer::wait_for_open(Method method, size_t count) const {
  std::unique_lock lock(state_->mutex);
  // Waits for exactly `count`, so more open calls do not satisfy it, and returns false when the
  // time runs out. A cancellation by itself notifies nobody; the wait wakes when `keep_open`
  // removes the call.
  return state_->changed.wait_for(lock, test::PATIENCE,
                                  [&] { return state_->count_open(method) == count; });
}

std::vector<Call> GrpcServer::calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// `requests` counts from zero again after this.
void GrpcServer::forget_calls() {
  const std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

// When the time runs out it returns what has come so far, so the result may be shorter than
// `at_least`. With 0 it does not wait.
std::vector<std::string> GrpcServer::requests(Method method, size_t at_least) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, test::PATIENCE, [&] {
    // `std::ranges::count` is signed and `at_least` is not, so a plain comparison would mix the
    // two.
    return std::cmp_greater_equal(std::ranges::count(state_->calls, method, &Call::method),
                                  at_least);
  });
  std::vector<std::string> found;
  for (const auto& call : state_->calls) {
    if (call.method == method) found.push_back(call.request);
  }
  return found;
}

Result<MemoryChangeResponse, CallFailure> call_library(std::string_view endpoint,
                                                       std::string_view method,
                                                       const std::string& request) {
  return call_library(endpoint, method, request, test::PATIENCE);
}

// Makes one unary call and blocks until it ends or `limit` has passed. A failed status and an
// answer that does not decode both come back as a `CallFailure`.
Result<MemoryChangeResponse, CallFailure> call_library(std::string_view endpoint,
                                                       std::string_view method,
                                                       const std::string& request, Duration limit) {
  constexpr std::string_view SCHEME = "http://";
  // The `ipv4:` target below takes an address and port without a scheme.
  if (endpoint.starts_with(SCHEME)) endpoint.remove_prefix(SCHEME.size());
  grpc::ChannelArguments arguments;
  // Gives the channel its own connection, so it does not inherit one, or a reconnect delay, from
  // an earlier channel to the same endpoint. The next line keeps proxy settings of the environment
  // out.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  grpc::GenericStub stub(grpc::CreateCustomChannel(fmt::format("ipv4:{}", endpoint),
                                                   grpc::InsecureChannelCredentials(), arguments));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + limit);
  grpc::CompletionQueue queue;
  const std::string path = fmt::format("/zolt.ZoltiolibNotificationService/{}", method);
  const auto call = stub.PrepareUnaryCall(&context, path, to_buffer(request), &queue);
  grpc::ByteBuffer answer;
  grpc::Status status;
  void* tag = nullptr;
  bool ok = false;
  call->StartCall();
  call->Finish(&answer, &status, &queue);
  // `Finish` is the one operation queued, so the first event is its completion and the tag need
  // not be looked at. The deadline bounds this wait, and running out shows up in `status`.
  queue.Next(&tag, &ok);
  if (!status.ok()) return tl::unexpected(CallFailure{status.error_code(), status.error_message()});

  MemoryChangeResponse response;
  if (response.ParseFromString(to_bytes(answer))) return response;
  return tl::unexpected(CallFailure{grpc::INTERNAL, "the answer does not decode"});
}

}  // namespace zolt::standin
