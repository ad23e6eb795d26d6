#pragma once

#include <functional>
#include <future>
#include <list>
#include <thread>

#include "standin/os.h"

namespace zolt::standin {

// Serves each connection of a listener on a thread of its own. Destruction ends them all and waits.
class Acceptor {
 public:
  Acceptor(std::unique_ptr<Listener> listener, std::function<void(Connection&)> serve);
  ~Acceptor();

 private:
  struct Session {
    std::unique_ptr<Connection> connection;
    std::future<void> served;
  };
  void accept_all();

  std::unique_ptr<Listener> listener_;
  std::function<void(Connection&)> serve_;
  std::list<Session> sessions_;  // belongs to `thread_` while that runs
  std::thread thread_;
};

}  // namespace zolt::standin
