#include "standin/rest_server.h"

#include <charconv>

#include <fmt/core.h>

#include "base/text.h"

namespace zolt::standin {
namespace {

constexpr std::string_view END_OF_HEAD = "\r\n\r\n";
constexpr std::string_view GANTT_EVENT = "/api/v1/gantt/events/";

size_t number_or_zero(std::string_view text) {
  size_t number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

std::string header_value(std::string_view head, std::string_view lower_case_name) {
  for (const auto line : split(head, '\n')) {
    const auto header = split_once(line, ':');
    if (header && to_lower(header->first) == lower_case_name) {
      return std::string(trim(header->second));
    }
  }
  return {};
}

// `pending` carries what has been read beyond one request over to the next.
std::optional<HttpRequest> read_request(Connection& connection, std::string& pending) {
  const auto read_more = [&] {
    const std::string bytes = connection.read();
    pending += bytes;
    return !bytes.empty();
  };
  while (!contains(pending, END_OF_HEAD)) {
    if (!read_more()) return std::nullopt;
  }
  const size_t body_start = pending.find(END_OF_HEAD) + END_OF_HEAD.size();
  const std::string head = utf8_lossy(std::string_view(pending).substr(0, body_start));
  const auto words = split(head, ' ');
  if (words.size() < 3) return std::nullopt;

  const size_t length = number_or_zero(header_value(head, "content-length"));
  while (pending.size() - body_start < length) {
    if (!read_more()) return std::nullopt;
  }
  HttpRequest request{std::string(words[0]), std::string(words[1]),
                      header_value(head, "content-type"), pending.substr(body_start, length)};
  pending.erase(0, body_start + length);
  return request;
}

std::string to_bytes(const HttpReply& reply) {
  if (reply.raw_bytes) return *reply.raw_bytes;
  return fmt::format(
      "HTTP/1.1 {} \r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      reply.status, reply.body.size(), reply.body);
}

}  // namespace

RestServer::RestServer(int port) : port_(port) { start(); }

void RestServer::start() {
  if (acceptor_) return;
  acceptor_.emplace(listen_on_loopback(port_), [this](Connection& peer) { serve(peer); });
}

void RestServer::answer(HttpReply reply) {
  handle([reply = std::move(reply)](const HttpRequest&) { return reply; });
}

void RestServer::serve(Connection& connection) {
  ++connections_;
  std::string pending;
  while (const auto request = read_request(connection, pending)) {
    const Handler handler = handler_.get();
    received_.add(*request);
    const auto scripted = handler ? handler(*request) : std::nullopt;
    const HttpReply reply = scripted ? *scripted : usual_reply(*request);
    connection.write(to_bytes(reply));
    if (reply.ends_connection) return;
  }
}

HttpReply RestServer::usual_reply(const HttpRequest& request) {
  const std::string_view path = request.path;
  if (request.method == "POST" && path == "/api/v1/push") return {200, "{}"};
  if (path.starts_with("/api/v1/version/")) return {200, R"({"version":"v1.0.0"})"};

  return gantt_events_.with([&](std::vector<std::string>& events) -> HttpReply {
    if (request.method == "POST" && path == "/api/v1/gantt/events") {
      events.push_back(request.body);
      return {201, fmt::format(R"({{"id":{}}})", events.size())};
    }
    const size_t id =
        path.starts_with(GANTT_EVENT) ? number_or_zero(path.substr(GANTT_EVENT.size())) : 0;
    if (id == 0 || id > events.size()) return {404, "{}"};
    if (request.method == "PUT") events[id - 1] = request.body;
    return {200, events[id - 1]};
  });
}

}  // namespace zolt::standin
