// A server stream of typed messages.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "grpc_client/channel.h"

namespace zolt::grpc_client {

template <class Message>
CallResult<Message> decode(std::string_view bytes) {
  Message message;
  if (message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return message;
  return tl::unexpected(Status{StatusCode::Internal, "failed to decode " + message.GetTypeName()});
}

// Nothing is sent until the stream is used, in one of two ways: `open` and `next` block a thread;
// `start` and `read_next` need none, and follow the rules of `ByteStream`. `cancel` is safe from
// any thread, and destruction cancels.
template <class Message>
class Stream {
 public:
  struct Handlers {
    std::function<void()> on_open;
    std::function<void(Message)> on_message;
    std::function<void(Status)> on_end;
  };

  explicit Stream(std::shared_ptr<ByteStream> call) : call_(std::move(call)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream other) noexcept {
    std::swap(call_, other.call_);
    std::swap(inbox_, other.inbox_);
    return *this;
  }
  ~Stream() { cancel(); }

  void start(Handlers handlers) {
    call_->start({
        .on_open = std::move(handlers.on_open),
        .on_message = [deliver =
                           std::move(handlers.on_message)](std::string_view bytes) -> CallResult<> {
          ZOLT_ASSIGN(Message message, decode<Message>(bytes));
          deliver(std::move(message));
          return {};
        },
        .on_end = std::move(handlers.on_end),
    });
  }
  void read_next() const { call_->read_next(); }

  // Sends the request and waits for the response headers, or the refusal.
  CallResult<> open() {
    const auto inbox = inbox_ = std::make_shared<Inbox>();
    start({
        .on_open = [inbox] { inbox->put(inbox->opened, true); },
        .on_message = [inbox](Message message) { inbox->put(inbox->message, std::move(message)); },
        .on_end = [inbox](Status status) { inbox->put(inbox->end, std::move(status)); },
    });
    std::unique_lock lock(inbox->mutex);
    inbox->changed.wait(lock, [&] { return inbox->opened || inbox->end; });
    if (inbox->opened) return {};
    return tl::unexpected(*inbox->end);
  }

  // After `open`: waits for a message, the end of the stream (no message), or its failure.
  CallResult<std::optional<Message>> next() {
    read_next();
    std::unique_lock lock(inbox_->mutex);
    inbox_->changed.wait(lock, [&] { return inbox_->message || inbox_->end; });
    if (inbox_->message || inbox_->end->ok()) return std::exchange(inbox_->message, std::nullopt);
    return tl::unexpected(std::exchange(*inbox_->end, {}));
  }

  void cancel() const noexcept {
    if (call_) call_->cancel();
  }
  // For a thread that may want to cancel after the stream is gone.
  std::weak_ptr<ByteStream> call() const { return call_; }

 private:
  struct Inbox {
    template <class Field, class Value>
    void put(Field& field, Value&& value) {
      const std::lock_guard lock(mutex);
      field = std::forward<Value>(value);
      changed.notify_one();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    std::optional<Message> message;
    std::optional<Status> end;
  };

  std::shared_ptr<ByteStream> call_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace zolt::grpc_client
