// A named pipe of the stand-in.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "standin/acceptor.h"
#include "support/waiting.h"

namespace zolt::standin {

inline constexpr std::string_view APP_PIPE = R"(\\.\pipe\zolt.app.pipe)";
inline constexpr std::string_view SECS_PIPE = R"(\\.\pipe\zolt.host.hsms)";

// Safe from any thread, except that `start` and `stop` belong to one.
class PipeServer {
 public:
  explicit PipeServer(std::string_view name, std::optional<std::string> reply = std::nullopt);

  void start();
  void stop() { acceptor_.reset(); }

  // What follows each read: these bytes; with an empty text, hanging up; with nothing, silence.
  void answer(std::optional<std::string> reply) { reply_.set(std::move(reply)); }

  // One item for each read. A pipe has no framing, so writes in quick succession may share one.
  test::Recorder<std::string>& received() { return received_; }
  size_t connections() const { return connections_; }

 private:
  void serve(Connection& connection);

  std::string name_;
  Guarded<std::optional<std::string>> reply_;
  test::Recorder<std::string> received_;
  std::atomic<size_t> connections_ = 0;
  std::optional<Acceptor> acceptor_;  // last, so that its threads end first
};

}  // namespace zolt::standin
