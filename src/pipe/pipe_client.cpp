#include "pipe/pipe_client.h"

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/guarded.h"
#include "base/text.h"
#include "logger/log.h"
#include "platform/pipe.h"

namespace zolt::pipe {
namespace {

using Connection = std::shared_ptr<platform::Pipe>;
using Outcome = platform::OsResult<std::string>;

constexpr std::string_view APPLICATION_PIPE = R"(\\.\pipe\zolt.app.pipe)";
constexpr int CONNECT_ATTEMPTS = 5;
constexpr size_t REPLY_BYTES = 4096;

// Sends take turns under its lock, and nothing is logged there.
using PipeClient = Guarded<Connection>;
constinit Global<std::shared_ptr<PipeClient>> PIPE_CLIENT;

double seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }

LibResult<Connection> pipe_connect(std::string_view name, const PipeSchedule& schedule) {
  const auto deadline = std::chrono::steady_clock::now() + schedule.connect_budget;
  for (int attempt = 1; std::chrono::steady_clock::now() <= deadline; ++attempt) {
    // A busy pipe is waited for only as long as the budget lasts.
    auto opened = platform::Pipe::open(name, deadline);
    if (opened) {
      log.info("Connected to named pipe: {} (attempt {}/{})", name, attempt, CONNECT_ATTEMPTS);
      return std::make_shared<platform::Pipe>(std::move(*opened));
    }
    const std::string error = platform::error_text(opened.error());
    if (attempt == CONNECT_ATTEMPTS) {
      log.error("Failed to connect after {} attempts: {}", attempt, error);
      return fail(LibError::Io, "Failed to connect to pipe after {} attempts: {}", attempt, error);
    }
    log.warn("Connection attempt {}/{} failed: {}, retrying...", attempt, CONNECT_ATTEMPTS, error);
    std::this_thread::sleep_for(schedule.connect_pause);
  }
  log.error("Connection timeout: exceeded {} seconds", seconds(schedule.connect_budget));
  return fail(LibError::Io, "Connection timeout exceeded");
}

Outcome write_and_read(platform::Pipe& pipe, std::string_view bytes, size_t reply_bytes,
                       platform::Deadline deadline) {
  ZOLT_TRY(pipe.write(bytes, deadline));
  std::string reply(reply_bytes, '\0');
  if (reply.empty()) return reply;
  ZOLT_ASSIGN(const size_t count, pipe.read(reply.data(), reply.size(), deadline));
  reply.resize(count);
  return reply;
}

// Runs the transfer on a thread of its own, so that the caller can give up. After a time-out, which
// gives nothing, that thread alone has the connection: the transfer, given up at the same deadline,
// ends there too, and the thread closes the connection.
std::optional<Outcome> transfer(Connection& connection, std::string_view bytes, size_t reply_bytes,
                                Duration limit) {
  const auto done = std::make_shared<std::promise<Outcome>>();
  auto outcome = done->get_future();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto started = spawn_thread("zolt-pipe", [=, bytes = std::string(bytes)] {
    done->set_value(write_and_read(*connection, bytes, reply_bytes, deadline));
  });
  if (!started) {
    return tl::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  if (outcome.wait_until(deadline) == std::future_status::ready) {
    auto ended = outcome.get();
    // The transfer gave up just before the wait did.
    if (ended || ended.error() != std::errc::timed_out) return ended;
  }
  connection.reset();
  return std::nullopt;
}

LibResult<std::string> report(std::string_view operation, std::optional<Outcome> outcome,
                              Duration limit) {
  if (!outcome) {
    const auto timeout = fail(LibError::Io, "Pipe {} timeout after {}s", operation, seconds(limit));
    log.error("{}", timeout.value().message);
    return timeout;
  }
  if (*outcome) return std::move(**outcome);
  const std::string error = platform::error_text(outcome->error());
  log.error("Pipe {} failed: {}", operation, error);
  return fail(LibError::Io, "{}", error);
}

void close_connection(Connection connection, std::string_view name) {
  if (!connection) return;
  connection.reset();
  log.info("Disconnected from named pipe: {}", name);
}

LibResult<std::shared_ptr<PipeClient>> get_or_connect_pipe_client(const PipeSchedule& schedule) {
  if (auto client = PIPE_CLIENT.get()) return client;
  log.info("Auto-connecting to pipe: {}", APPLICATION_PIPE);
  ZOLT_ASSIGN(auto connection, pipe_connect(APPLICATION_PIPE, schedule));
  auto client = std::make_shared<PipeClient>(std::move(connection));
  PIPE_CLIENT.set(client);
  return client;
}

LibResult<> pipe_write_with_timeout(PipeClient& client, std::string_view bytes, Duration limit) {
  ZOLT_ASSIGN(auto outcome,
              client.with([&](Connection& connection) -> LibResult<std::optional<Outcome>> {
                if (!connection) return fail(LibError::Memory, "Pipe not connected");
                return transfer(connection, bytes, 0, limit);
              }));
  ZOLT_TRY(report("write", std::move(outcome), limit));
  ZOLT_DEBUG("Sent {} bytes to named pipe", bytes.size());
  return {};
}

}  // namespace

LibResult<> send_to_pipe(std::string_view bytes, PipeSchedule schedule) {
  ZOLT_ASSIGN(const auto client, get_or_connect_pipe_client(schedule));
  log.info("Sending data to pipe: {}", utf8_lossy(bytes));
  auto sent = pipe_write_with_timeout(*client, bytes, schedule.io_limit);
  if (!sent) {
    log.warn("Send failed, clearing pipe client: {}", sent.error());
    PIPE_CLIENT.set(nullptr);
    close_connection(client->exchange(nullptr), APPLICATION_PIPE);
  }
  return sent;
}

LibResult<std::string> pipe_request(std::string_view name, std::string_view request,
                                    PipeSchedule schedule) {
  ZOLT_ASSIGN(auto connection, pipe_connect(name, schedule));
  auto reply = report("send/receive", transfer(connection, request, REPLY_BYTES, schedule.io_limit),
                      schedule.io_limit);
  if (reply) ZOLT_DEBUG("Sent and received {} bytes from named pipe", reply->size());
  close_connection(std::move(connection), name);
  return reply;
}

}  // namespace zolt::pipe
