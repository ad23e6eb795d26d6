// The soak's zolt server: the stand-in in a process of its own, so that the soak can kill it. It
// prints "ready", then takes one command a line on standard input and answers each with one line:
//
//   usual               answers everything as the stand-in does, and ends calls left silent
//   silence | refuse | garbage
//                       from now on: no answer at all, refusals, or bytes that do not decode; the
//                       open streams are ended so that they meet the new mood. "beat NS": when
//                       the last beat was handed to an open beat stream, which sends it before its
//                       end; 0 when none was
//   beating             "beating N": the open beat streams
//   hsms N              pushes N items onto each open HSMS stream
//   notify PORT N       calls the library's notification service N times
//   flows               "flow NAME STATUS" for the last status change of each flow, then "end"
//   pages FILE          "page KEY" for each row of a project database's pages, then "end"
//
// Beats come every 20 ms while the server is in its usual mood, and none in another.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "project_db/database.h"
#include "standin/server.h"

namespace zolt::soak {
namespace {

using standin::Method;
using standin::Reply;

constexpr auto BEAT_INTERVAL = std::chrono::milliseconds(20);
constexpr int REGIONS = 64;

constexpr Method UNARY[] = {
    Method::Health,
    Method::Get,
    Method::GetModel,
    Method::GetMemoryRegions,
    Method::GetEnums,
    Method::SendLocalMessage,
    Method::RegisterNotificationEndpoint,
    Method::RecordAuditLog,
    Method::PushFlow,
    Method::PushPackage,
    Method::UpdatePackageChain,
    Method::UpdatedEvent,
    Method::RegisterModel,
    Method::NotifyStepExecution,
    Method::NotifyFlowStatusChange,
};
constexpr Method STREAMS[] = {Method::SubscribeStatus, Method::BeatStream, Method::HsmsEvents,
                              Method::HsmsStatus, Method::HsmsMessages};

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Reply regions() {
  GetMemoryRegionsResponse answer;
  answer.set_success(true);
  for (int i = 0; i < REGIONS; ++i) {
    MemoryRegionInfo& region = *answer.add_regions();
    region.set_key(fmt::format("Soak.V{}", i));
    region.set_offset(i * 8);
    region.set_length(8);
    region.set_datatype(12);
    // A quarter of the values serve a GET method of the soak's package, a quarter a SET method.
    if (i % 4 < 2) region.set_pkg(i % 4 == 0 ? "Pump.Read" : "Pump.Write");
  }
  return Reply::of(answer);
}

class SoakServer {
 public:
  SoakServer() {
    usual();
    std::thread([this] { beat(); }).detach();
  }

  void usual() {
    for (Method method : UNARY) server_.grpc.answer_as_usual(method);
    for (Method method : STREAMS) server_.grpc.answer_as_usual(method);
    server_.grpc.answer(Method::GetMemoryRegions, regions());
    server_.grpc.answer(Method::BeatStream, Reply::stream());
    // A step's "Finished" event takes a moment, in which the host may stop and restart its flow.
    server_.grpc.handle<UpdatedEventRequest>(
        Method::UpdatedEvent, [](const UpdatedEventRequest& request) {
          if (request.status() == 3) {
            std::this_thread::sleep_for(std::chrono::microseconds(monotonic_ns() % 2000));
          }
          return Reply::success();
        });
    server_.grpc.handle<NotifyFlowStatusChangeRequest>(
        Method::NotifyFlowStatusChange, [this](const NotifyFlowStatusChangeRequest& request) {
          const std::lock_guard lock(mutex_);
          statuses_[request.flow_name()] = request.status();
          return Reply::success();
        });
    server_.rest.answer_as_usual();
    // Calls that were left without an answer get one now, and streams that a mood opened end, so
    // that they meet the server as it is.
    if (moody()) {
      for (Method method : UNARY) server_.grpc.end(method, 14, "the server is back");
      for (Method method : STREAMS) server_.grpc.end(method, 14, "the server is back");
    }
    const std::lock_guard lock(beat_mutex_);
    moody_ = false;
  }

  // Returns when the last beat went out: none follows until the server is usual again.
  int64_t mood(const std::string& kind) {
    const int64_t last_beat = [&] {
      const std::lock_guard lock(beat_mutex_);
      moody_ = true;
      return last_beat_;
    }();
    Reply unary, stream;
    if (kind == "silence") {
      unary = stream = Reply::silence();
      server_.rest.answer(standin::HttpReply::silence());
    } else if (kind == "refuse") {
      unary = Reply::refusal("refused by the soak");
      stream = Reply::status(14, "refused by the soak");
      server_.rest.answer({.status = 503, .body = "refused"});
    } else {
      unary = stream = Reply::raw(std::string("\xff\x01\x02garbage\x00\x9f", 12));
      server_.rest.answer(
          standin::HttpReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{x"));
    }
    for (Method method : UNARY) server_.grpc.answer(method, unary);
    for (Method method : STREAMS) {
      server_.grpc.answer(method, stream);
      server_.grpc.end(method, 14, "the server changes its mood");
    }
    return last_beat;
  }

  // A stream that a mood left open without headers must stay silent.
  void hsms(int count) {
    if (moody()) return;
    for (int i = 0; i < count; ++i) {
      grpcservice::HsmsEvent event;
      event.set_timestamp(i);
      event.set_event_type("CollectionEvent");
      event.set_description(fmt::format("event {}", i));
      (*event.mutable_metadata())["ceid"] = std::to_string(i);
      event.set_message_type(1);
      server_.grpc.push(Method::HsmsEvents, event);
      grpcservice::HsmsStatus status;
      status.set_timestamp(i);
      status.set_connection_state("SELECTED");
      status.set_application_state("ONLINE");
      status.set_is_connected(true);
      status.set_message_type(1);
      server_.grpc.push(Method::HsmsStatus, status);
      grpcservice::HsmsMessage message;
      message.set_timestamp(i);
      message.set_direction("in");
      message.set_stream(6);
      message.set_function(11);
      message.set_json_data("{\"ceid\":1}");
      message.set_message_type(1);
      server_.grpc.push(Method::HsmsMessages, message);
    }
  }

  // On a thread of its own, since the host may take its time; a request while one runs is dropped.
  void notify(int port, int count) {
    if (notifying_.exchange(true)) return;
    std::thread([this, port, count] {
      send_notifications(port, count);
      notifying_ = false;
    }).detach();
  }

  void send_notifications(int port, int count) {
    const std::string endpoint = fmt::format("http://127.0.0.1:{}", port);
    for (int i = 0; i < count; ++i) {
      MemoryChangeNotification change;
      change.set_pkg_name("Pump.Write");
      change.set_property("speed");
      change.set_key(fmt::format("Soak.V{}", i % REGIONS));
      change.set_value(std::to_string(i));
      change.set_source("soak");
      // Some senders give up before a busy host has taken their change.
      if (i % 5 == 0) {
        (void)standin::notify_memory_change(endpoint, change, std::chrono::milliseconds(20));
      } else {
        (void)standin::notify_memory_change(endpoint, change);
      }
    }
  }

  void flows() {
    const std::lock_guard lock(mutex_);
    for (const auto& [flow, status] : statuses_) fmt::print("flow {} {}\n", flow, status);
  }

  size_t beating() const { return server_.grpc.open_calls(Method::BeatStream); }

  bool moody() {
    const std::lock_guard lock(beat_mutex_);
    return moody_;
  }
  // The stand-in keeps every call; a long soak must not.
  void forget() { server_.grpc.forget_calls(); }

 private:
  // A beat is handed over under the lock, so that none follows a change of mood; the stream sends
  // what it was handed before the end that the change gives it.
  [[noreturn]] void beat() {
    const std::string bytes = BeatStreamResponse().SerializeAsString();
    for (auto next = std::chrono::steady_clock::now();; std::this_thread::sleep_until(next)) {
      next += BEAT_INTERVAL;
      const std::lock_guard lock(beat_mutex_);
      // A beat that no stream takes is none that the library could have received.
      if (!moody_ && server_.grpc.push_raw(Method::BeatStream, bytes) > 0) {
        last_beat_ = monotonic_ns();
      }
    }
  }

  standin::Server server_;
  std::atomic<bool> notifying_{false};
  std::mutex beat_mutex_;  // guards the two below
  bool moody_ = false;
  int64_t last_beat_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> statuses_;
};

void list_pages(const std::string& file) {
  auto opened = project_db::open_database(file);
  if (!opened) {
    // Its own text hides the store's reason.
    const auto store = store::Builder().create(file);
    fmt::print("error {}: {}\n", opened.error().text, store ? "" : store.error().text());
    return;
  }
  const auto keys = project_db::list_page_keys(*opened);
  (void)project_db::close_database(*opened);
  if (!keys) {
    fmt::print("error {}\n", keys.error());
    return;
  }
  for (const auto& key : *keys) fmt::print("page {}\n", key);
}

}  // namespace
}  // namespace zolt::soak

int main() try {
  zolt::soak::SoakServer server;
  fmt::print("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "usual") {
      server.usual();
    } else if (command == "silence" || command == "refuse" || command == "garbage") {
      fmt::print("beat {}\n", server.mood(command));
    } else if (command == "beating") {
      fmt::print("beating {}\n", server.beating());
    } else if (command == "hsms") {
      int count = 0;
      words >> count;
      server.hsms(count);
    } else if (command == "notify") {
      int port = 0, count = 0;
      words >> port >> count;
      server.notify(port, count);
    } else if (command == "flows") {
      server.flows();
    } else if (command == "pages") {
      std::string file;
      std::getline(words >> std::ws, file);
      zolt::soak::list_pages(file);
    }
    server.forget();
    // Every command is answered with at least this line, at the time it was done.
    fmt::print("done {}\n", zolt::soak::monotonic_ns());
    std::fflush(stdout);
  }
  std::quick_exit(0);
} catch (const std::exception& error) {
  fmt::print(stderr, "soak_server: {}\n", error.what());
  return 1;
}
