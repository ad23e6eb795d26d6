#include "notification_server/listener.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "base/handover.h"
#include "base/workers.h"
#include "lifetime/lifetime.h"
#include "notification_server/router.h"
#include "platform/error.h"
#include "platform/process.h"

namespace zolt::notification_server {
namespace {

// One thread hands calls to the host, one at a time; the other keeps the connections served
// meanwhile, and learns of the calls whose senders have gone.
constexpr int HANDLER_THREADS = 2;

// Far above the service's own limit, so that the router is the one to refuse a long message.
constexpr int TRANSPORT_MESSAGE_LIMIT = 64 << 20;

// How long a stop lets answers that have been started leave before it closes the connections.
constexpr auto ANSWER_GRACE = std::chrono::seconds(1);

// One call, from the wait for it until its answer has left and gRPC has said that it is done. It
// has at most one operation in the queue at any time, and besides the tag of its end.
//
// The queue hands the call from the thread that started the operation to the one that takes its
// outcome out, and orders the two inside gRPC, out of the race checker's sight. `handover_` is
// held while an operation starts, so that the taker also waits for the starter to leave gRPC.
class Call {
 public:
  struct Tag {
    Call* call;
    bool is_end;
  };
  enum class Next { Operation, HandOver, Over };

  void accept(grpc::AsyncGenericService& service, grpc::ServerCompletionQueue& queue) {
    const std::lock_guard lock(handover_);
    context_.AsyncNotifyWhenDone(&end_tag_);
    service.RequestCall(&context_, &stream_, &queue, &queue, &operation_tag_);
  }

  // First, on the thread to which the queue has handed the call.
  void take_over() { const std::lock_guard lock(handover_); }

  bool is_new() const { return stage_ == Stage::Accepting; }

  // Takes in the outcome of the last operation.
  Next complete(bool ok) {
    switch (stage_) {
      case Stage::Accepting:
        if (!ok) return Next::Over;
        with_lock([&] { started_ = true; });
        route();
        return Next::Operation;
      case Stage::Reading:
        if (ok) {
          stage_ = Stage::Draining;
        } else {
          refuse({grpc::StatusCode::INTERNAL, "Missing request message."});
        }
        return Next::Operation;
      case Stage::Draining:
        // The end of the requests, or a call that has been cancelled: `hand_over` tells them apart.
        return ok ? Next::Operation : Next::HandOver;
      case Stage::Answering: break;
    }
    return Next::Over;
  }

  // Runs the method unless the call no longer counts, and makes the answer. The method asks again,
  // under the callback's slot, whether the sender's deadline has passed or the server was stopped
  // while it waited for the slot; what it asks is kept by value.
  void hand_over(const std::shared_ptr<std::atomic<bool>>& stopped) {
    const Refusal refusal = [stopped,
                             deadline = context_.deadline()]() -> std::optional<grpc::Status> {
      if (deadline <= std::chrono::system_clock::now()) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "the call has ended");
      }
      if (stopped->load()) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the notification server is stopping");
      }
      return std::nullopt;
    };
    if (with_lock([&] { return ended_; })) {
      return refuse({grpc::StatusCode::CANCELLED, "the call has ended"});
    }
    if (const auto why = refusal()) return refuse(*why);
    reply_ = method_(request_, refusal);
    stage_ = Stage::Answering;
  }

  void start_next_operation() {
    const std::lock_guard lock(handover_);
    if (stage_ == Stage::Reading) return stream_.Read(&request_, &operation_tag_);
    if (stage_ == Stage::Draining) return stream_.Read(&surplus_, &operation_tag_);
    if (reply_) return stream_.WriteAndFinish(*reply_, {}, grpc::Status::OK, &operation_tag_);
    stream_.Finish(reply_.error(), &operation_tag_);
  }

  // Each returns whether the call is now free to be deleted: once its operations are over, and
  // gRPC has said that a call which began is done.
  bool end_operations() {
    return with_lock([&] {
      operations_over_ = true;
      return ended_ || !started_;
    });
  }
  bool end() {
    return with_lock([&] {
      ended_ = true;
      return operations_over_;
    });
  }

 private:
  enum class Stage { Accepting, Reading, Draining, Answering };

  // Under `handover_`, for what the thread of the call's end reads or writes.
  template <class Use>
  std::invoke_result_t<Use> with_lock(Use use) {
    const std::lock_guard lock(handover_);
    return use();
  }

  void route() {
    method_ = find_method(context_.method());
    if (method_ == nullptr) return refuse({grpc::StatusCode::UNIMPLEMENTED, ""});
    stage_ = Stage::Reading;
  }

  void refuse(grpc::Status status) {
    reply_ = tl::unexpected(std::move(status));
    stage_ = Stage::Answering;
  }

  Tag operation_tag_{this, false};
  Tag end_tag_{this, true};
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  Stage stage_ = Stage::Accepting;
  Method method_ = nullptr;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer surplus_;
  Reply reply_;
  std::mutex handover_;
  // Under `handover_`: the call began, its operations are over, gRPC has said that it is done.
  bool started_ = false;
  bool operations_over_ = false;
  bool ended_ = false;
};

// The handlers run on the threads that poll the queue. These are the library's, so a change
// reaches the host without being handed from one thread to another.
class QueueListener final : public Listener {
 public:
  explicit QueueListener(std::shared_ptr<std::atomic<bool>> stopped)
      : stopped_(std::move(stopped)) {}

  ~QueueListener() override {
    stopped_->store(true);
    {
      std::unique_lock lock(hand_overs_mutex_);
      handed_over_.wait(lock, [&] { return !handing_over_; });
    }
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + ANSWER_GRACE);
    {
      const std::unique_lock lock(closing_);
      closed_ = true;
      queue_->Shutdown();
    }
    for (std::thread& handler : handlers_) handler.join();
    serve();  // Empties the queue when no thread was there to do it.
  }

  Result<> start(const std::string& address) {
    lifetime::start();
    const lifetime::FencePass pass;
    if (!pass.open()) return fail("the process is exiting");
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    // With it, a second server would share a taken port and get some of the changes.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.SetMaxReceiveMessageSize(TRANSPORT_MESSAGE_LIMIT);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.RegisterAsyncGenericService(&service_);
    queue_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    if (!server_) return fail("transport error");
    return start_handlers();
  }

 private:
  Result<> start_handlers() {
    try {
      while (handlers_.size() < HANDLER_THREADS) {
        handlers_.emplace_back([this] {
          run_job("notification", [this] {
            platform::name_this_thread("notification");
            accept_call();
            serve();
          });
        });
      }
      return {};
    } catch (const std::system_error& error) {
      return tl::unexpected(platform::error_text(error.code()));
    }
  }

  void serve() {
    void* tag = nullptr;
    bool ok = false;
    while (queue_->Next(&tag, &ok)) {
      new_calls_.take();
      const auto [call, is_end] = *static_cast<Call::Tag*>(tag);
      call->take_over();
      if (is_end) {
        if (call->end()) delete call;
        continue;
      }
      if (call->is_new() && ok) accept_call();
      switch (call->complete(ok)) {
        case Call::Next::Operation: continue_call(call); break;
        case Call::Next::HandOver: hand_over(call); break;
        case Call::Next::Over:
          if (call->end_operations()) delete call;
          break;
      }
    }
  }

  void continue_call(Call* call) {
    if (!if_open([&] { call->start_next_operation(); }) && call->end_operations()) delete call;
  }

  // The first thread to come becomes the one that hands calls over, until there are none left;
  // the others queue theirs and go back to serving.
  void hand_over(Call* call) {
    {
      const std::lock_guard lock(hand_overs_mutex_);
      waiting_.push_back(call);
      if (std::exchange(handing_over_, true)) return;
    }
    for (;;) {
      Call* next = nullptr;
      {
        const std::lock_guard lock(hand_overs_mutex_);
        if (waiting_.empty()) {
          handing_over_ = false;
          handed_over_.notify_all();
          return;
        }
        next = waiting_.front();
        waiting_.pop_front();
      }
      next->hand_over(stopped_);
      continue_call(next);
    }
  }

  void accept_call() {
    if_open([&] {
      auto call = std::make_unique<Call>();
      new_calls_.give();
      call.release()->accept(service_, *queue_);
    });
  }

  // gRPC ends the process when an operation is started on a queue that has been shut down.
  template <class Start>
  bool if_open(Start start_operation) {
    const std::shared_lock lock(closing_);
    if (!closed_) start_operation();
    return !closed_;
  }

  const std::shared_ptr<std::atomic<bool>> stopped_;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::thread> handlers_;
  // A call is made on one thread and may first be touched on another, in its `handover_`.
  Handover new_calls_;
  std::shared_mutex closing_;
  bool closed_ = false;
  // The calls whose requests are complete, in order, and whether a thread is handing them over.
  std::mutex hand_overs_mutex_;
  std::condition_variable handed_over_;
  std::deque<Call*> waiting_;
  bool handing_over_ = false;
};

}  // namespace

Result<Listener::Owner> Listener::open(const std::string& address,
                                       std::shared_ptr<std::atomic<bool>> stopped) {
  Owner listener(new QueueListener(std::move(stopped)));
  ZOLT_TRY(static_cast<QueueListener&>(*listener).start(address));
  return listener;
}

}  // namespace zolt::notification_server
