// The gRPC side of the stand-in: the zolt service and the HSMS broadcast, on one loopback port.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/workers.h"
#include "hsms.pb.h"
#include "notification.pb.h"
#include "zolt.pb.h"

namespace zolt::standin {

using WireMessage = google::protobuf::MessageLite;

enum class Method {
  Health,
  Get,
  GetModel,
  GetMemoryRegions,
  GetEnums,
  SendLocalMessage,
  RegisterNotificationEndpoint,
  RecordAuditLog,
  PushFlow,
  PushPackage,
  UpdatePackageChain,
  UpdatedEvent,
  RegisterModel,
  NotifyStepExecution,
  NotifyFlowStatusChange,
  SubscribeStatus,
  BeatStream,
  HsmsEvents,
  HsmsStatus,
  HsmsMessages,
};

std::string_view method_name(Method method);

// What the server does with one call.
struct Reply {
  static Reply of(const WireMessage& message) { return raw(message.SerializeAsString()); }
  // One message of any bytes, which need not decode.
  static Reply raw(std::string bytes) { return {.messages = {std::move(bytes)}}; }
  // `success` and `message`, which every unary answer but that of `Get` begins with.
  static Reply success(std::string_view message = "OK");
  static Reply refusal(std::string_view message);
  // A gRPC status and no message. It refuses a stream before opening it.
  static Reply status(int code, std::string text = "") {
    return {.code = code, .text = std::move(text)};
  }
  // Not even headers, until `push` or `end`.
  static Reply silence() { return {.stays_open = true}; }
  // An opened stream, which waits for `push` and `end`.
  static Reply stream() { return {.sends_headers = true, .stays_open = true}; }

  std::vector<std::string> messages;
  int code = 0;
  std::string text;
  bool sends_headers = false;
  bool stays_open = false;
  Duration repeat_every{0};  // when not zero, an open call gets `messages` again and again
};

struct Call {
  Method method;
  std::string request;
  std::string peer;  // the caller's address and port, which tell its connections apart
};

// Unless scripted, every unary call succeeds with empty lists, but `Get` and `GetModel` find
// nothing; the status stream says "Executed" at once; a beat comes every 200 ms; the HSMS streams
// open and wait. Safe from any thread, except that `start` and `stop` belong to one.
class GrpcServer {
 public:
  using Handler = std::function<Reply(const std::string& request)>;

  // Port 0 takes any free one.
  explicit GrpcServer(int port = 50000);
  ~GrpcServer();

  // Drops every call and connection; waits for handlers that are running. The script, the record
  // and the port are kept for `start`.
  void stop();
  void start();
  int port() const;
  // "http://127.0.0.1:50000"
  std::string address() const;

  // Each holds from the next call on. A handler runs on the call's own thread and may block.
  void answer(Method method, Reply reply);
  void handle_bytes(Method method, Handler handler);
  template <class Request, class Answer>
  void handle(Method method, Answer answer) {
    handle_bytes(method, [answer](const std::string& bytes) -> Reply {
      return answer(parse<Request>(bytes));
    });
  }
  void answer_as_usual(Method method);
  // For one call, ahead of the standing answer. Several are used in order.
  void answer_once(Method method, Reply reply);

  // These act on the calls of `method` that are open now: see `wait_for_open`. A push returns how
  // many it reached.
  size_t push(Method method, const WireMessage& item) {
    return push_raw(method, item.SerializeAsString());
  }
  size_t push_raw(Method method, const std::string& bytes);
  void push_status(std::string_view status);
  void end(Method method, int code = 0, const std::string& text = "");
  size_t open_calls(Method method) const;
  // Whether exactly `count` calls are open, or are in time.
  [[nodiscard]] bool wait_for_open(Method method, size_t count = 1) const;

  // What has been received, in order of arrival.
  std::vector<Call> calls() const;
  size_t count(Method method) const { return requests(method, 0).size(); }
  template <class Request>
  std::vector<Request> received(Method method) const {
    return wait_for<Request>(method, 0);
  }
  // The same, once there are at least `count` or patience has run out.
  template <class Request>
  std::vector<Request> wait_for(Method method, size_t count = 1) const {
    std::vector<Request> parsed;
    for (const auto& bytes : requests(method, count)) parsed.push_back(parse<Request>(bytes));
    return parsed;
  }
  [[nodiscard]] bool wait_for_calls(Method method, size_t count = 1) const {
    return requests(method, count).size() >= count;
  }
  void forget_calls();

 private:
  template <class Request>
  static Request parse(const std::string& bytes) {
    Request request;
    request.ParseFromString(bytes);
    return request;
  }
  std::vector<std::string> requests(Method method, size_t at_least) const;

  class Service;
  struct State;
  std::unique_ptr<State> state_;
};

struct CallFailure {
  int code;
  std::string text;
};

// Calls `method` of the library's notification service at `endpoint` ("http://127.0.0.1:PORT") over
// a connection of its own, with any bytes as the request.
// Its deadline is `limit` from now, and a test's patience without one.
Result<MemoryChangeResponse, CallFailure> call_library(std::string_view endpoint,
                                                       std::string_view method,
                                                       const std::string& request);
Result<MemoryChangeResponse, CallFailure> call_library(std::string_view endpoint,
                                                       std::string_view method,
                                                       const std::string& request, Duration limit);

inline Result<MemoryChangeResponse, CallFailure> notify_memory_change(
    std::string_view endpoint, const MemoryChangeNotification& change) {
  return call_library(endpoint, "NotifyMemoryChange", change.SerializeAsString());
}
inline Result<MemoryChangeResponse, CallFailure> notify_memory_change(
    std::string_view endpoint, const MemoryChangeNotification& change, Duration limit) {
  return call_library(endpoint, "NotifyMemoryChange", change.SerializeAsString(), limit);
}

}  // namespace zolt::standin
