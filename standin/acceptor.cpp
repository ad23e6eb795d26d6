/*
 * Accepts connections on one thread and serves each in an asynchronous task, whose future is kept
 * in `sessions_` beside the connection it uses.
 */
#include "standin/acceptor.h"

namespace zolt::standin {

// `thread_` is the last member, so the others exist before `accept_all` uses them.
Acceptor::Acceptor(std::unique_ptr<Listener> listener, std::function<void(Connection&)> serve)
    : listener_(std::move(listener)), serve_(std::move(serve)), thread_([this] { accept_all(); }) {}

Acceptor::~Acceptor() {
  // Ends the accepting, so that the join returns and `sessions_` may be touched here. Shutting the
  // connections down lets their tasks finish. Destroying a future of `std::async` waits for its
  // task, and within a `Session` the future is destroyed before the connection.
  listener_->shut_down();
  thread_.join();
  for (auto& session : sessions_) session.connection->shut_down();
}

void Acceptor::accept_all() {
  while (auto connection = listener_->accept()) {
    // Finished sessions are dropped when the next connection arrives, not sooner.
    sessions_.remove_if([](const Session& session) {
      return session.served.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    auto served = std::async(std::launch::async, [this, peer = connection.get()] {
      serve_(*peer);
      peer->shut_down();
    });
    sessions_.push_back({std::move(connection), std::move(served)});
  }
}

}  // namespace zolt::standin
