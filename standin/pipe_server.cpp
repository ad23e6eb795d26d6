#include "standin/pipe_server.h"

namespace zolt::standin {

PipeServer::PipeServer(std::string_view name, std::optional<std::string> reply)
    : name_(name), reply_(std::move(reply)) {
  start();
}

void PipeServer::start() {
  if (acceptor_) return;
  acceptor_.emplace(listen_on_pipe(name_), [this](Connection& peer) { serve(peer); });
}

void PipeServer::serve(Connection& connection) {
  ++connections_;
  for (auto bytes = connection.read(); !bytes.empty(); bytes = connection.read()) {
    const auto reply = reply_.get();
    received_.add(std::move(bytes));
    if (!reply) continue;
    if (reply->empty()) return;
    connection.write(*reply);
  }
}

}  // namespace zolt::standin
