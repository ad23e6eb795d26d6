#pragma once

#include <memory>
#include <mutex>

#include "base/workers.h"
#include "grpc_client/channel.h"

namespace zolt::grpc_client {

// The handle of a thread that keeps a stream open. Stopping is a request and never waits, because
// it may come from a host callback that this very thread is delivering. Copies share the task.
class Task {
 public:
  // Ends the task's sleep and cancels its stream.
  void stop() const {
    const std::lock_guard lock(state_->mutex);
    state_->signal.stop();
    if (const auto call = state_->call.lock()) call->cancel();
  }
  bool stopped() const { return state_->signal.stopped(); }
  // False when the task is stopped.
  bool sleep_for(Duration duration) const { return state_->signal.sleep_for(duration); }

  // Runs `store`, which must not block or log, and returns true; never after `stop` has returned.
  template <class Store>
  bool unless_stopped(Store store) const {
    const std::lock_guard lock(state_->mutex);
    if (stopped()) return false;
    store();
    return true;
  }

  // Makes `call` the stream that `stop` cancels. False when the task is stopped already.
  bool watch(const std::weak_ptr<ByteStream>& call) const {
    return unless_stopped([&] { state_->call = call; });
  }

 private:
  struct State {
    std::mutex mutex;
    StopSignal signal;
    std::weak_ptr<ByteStream> call;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zolt::grpc_client
