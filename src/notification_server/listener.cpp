#include "notification_server/listener.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "notification_server/router.h"
#include "platform/error.h"
#include "platform/handover.h"
#include "platform/process.h"

namespace zolt::notification_server {
namespace {

// The host takes one change at a time; the second thread keeps the connections served meanwhile.
constexpr int HANDLER_THREADS = 2;

// Far above the service's own limit, so that the router is the one to refuse a long message.
constexpr int TRANSPORT_MESSAGE_LIMIT = 64 << 20;

// One call, from the wait for it until its answer has left. It has one operation in the queue at
// any time, whose tag is the call itself.
class Call {
 public:
  void accept(grpc::AsyncGenericService& service, grpc::ServerCompletionQueue& queue) {
    platform::hand_over(this);
    const std::lock_guard starting(starting_);
    service.RequestCall(&context_, &stream_, &queue, &queue, this);
  }

  bool is_new() const { return stage_ == Stage::Accepting; }

  // The thread that started the operation which has just completed may still be returning.
  void wait_until_started() { const std::lock_guard started(starting_); }

  // Takes in the outcome of the last operation. Returns false when the call is over.
  bool complete(bool ok) {
    switch (stage_) {
      case Stage::Accepting:
        if (ok) route();
        return ok;
      case Stage::Reading:
        if (ok) {
          stage_ = Stage::Draining;
        } else {
          refuse({grpc::StatusCode::INTERNAL, "Missing request message."});
        }
        return true;
      case Stage::Draining:
        if (!ok) answer();
        return true;
      case Stage::Answering: break;
    }
    return false;
  }

  // Its completion may come on the other handler thread before this returns.
  void start_next_operation() {
    const std::lock_guard starting(starting_);
    if (stage_ == Stage::Reading) return stream_.Read(&request_, this);
    if (stage_ == Stage::Draining) return stream_.Read(&surplus_, this);
    if (reply_) return stream_.WriteAndFinish(*reply_, {}, grpc::Status::OK, this);
    stream_.Finish(reply_.error(), this);
  }

 private:
  enum class Stage { Accepting, Reading, Draining, Answering };

  void route() {
    method_ = find_method(context_.method());
    if (method_ == nullptr) return refuse({grpc::StatusCode::UNIMPLEMENTED, ""});
    stage_ = Stage::Reading;
  }

  void answer() {
    reply_ = method_(request_);
    stage_ = Stage::Answering;
  }

  void refuse(grpc::Status status) {
    reply_ = tl::unexpected(std::move(status));
    stage_ = Stage::Answering;
  }

  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  Stage stage_ = Stage::Accepting;
  std::mutex starting_;  // held while an operation is started
  Method method_ = nullptr;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer surplus_;
  Reply reply_;
};

// The handlers run on the threads that poll the queue. These are the library's, so a change
// reaches the host without being handed from one thread to another.
class QueueListener final : public Listener {
 public:
  ~QueueListener() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    {
      const std::unique_lock lock(closing_);
      closed_ = true;
      queue_->Shutdown();
    }
    for (std::thread& handler : handlers_) handler.join();
    serve();  // Empties the queue when no thread was there to do it.
  }

  Result<> start(const std::string& address) {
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
          platform::name_this_thread("notification");
          accept_call();
          serve();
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
      platform::take_over(tag);
      std::unique_ptr<Call> call(static_cast<Call*>(tag));
      call->wait_until_started();
      if (call->is_new() && ok) accept_call();
      if (call->complete(ok)) if_open([&] { call.release()->start_next_operation(); });
    }
  }

  void accept_call() {
    if_open([&] { std::make_unique<Call>().release()->accept(service_, *queue_); });
  }

  // gRPC ends the process when an operation is started on a queue that has been shut down.
  template <class Start>
  void if_open(Start start_operation) {
    const std::shared_lock lock(closing_);
    if (!closed_) start_operation();
  }

  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::thread> handlers_;
  std::shared_mutex closing_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::open(const std::string& address) {
  auto listener = std::make_unique<QueueListener>();
  ZOLT_TRY(listener->start(address));
  return listener;
}

}  // namespace zolt::notification_server
