#include <cstdlib>

#include <curl/curl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <mutex>
#include <thread>

#include "grpc_client/connection.h"
#include "grpc_client/heartbeat.h"
#include "grpc_client/link.h"
#include "grpc_client/status_subscription.h"
#include "rest/gantt.h"
#include "standin/grpc_server.h"
#include "standin/rest_server.h"
#include "support/goals.h"
#include "zolt.grpc.pb.h"

namespace {

using namespace zolt;

void compare_blocking_call() {
  const standin::GrpcServer server(0);
  if (!grpc_client::init_grpc_client(server.address(), "bench")) std::abort();
  const auto stub = ZoltService::NewStub(grpc::CreateChannel(
      fmt::format("127.0.0.1:{}", server.port()), grpc::InsecureChannelCredentials()));

  // A ClientContext serves one call only, so each round makes a new one, while the stub and its
  // channel are reused. A failed call aborts, since a quick failure would pass for a good time.
  const auto bare_call = [&] {
    grpc::ClientContext context;
    HealthResponse response;
    if (!stub->Health(&context, {}, &response).ok()) std::abort();
  };
  const auto blocking_call = [] {
    if (!grpc_client::health_check_sync()) std::abort();
  };
  bench::report("blocking call / bare gRPC stub call",
                bench::compare(50, bare_call, blocking_call, 80), 1.2);

  // The same turn and call without the way out that a disconnect takes: no place among the
  // blocking calls in flight, and nothing that could cancel the call.
  std::recursive_mutex turn;
  // Takes the lock before it fetches the client, so that the turn covers the whole call. Nothing
  // else contends for it here; only the cost of locking is measured.
  const auto endless_call = [&] {
    const callbacks::HoldBackCalls held_back;
    const std::lock_guard lock(turn);
    const auto answer = grpc_client::get_client().value().health({});
    if (!answer || !answer->healthy()) std::abort();
  };
  bench::report("blocking call / the same without a way to end it",
                bench::compare(50, endless_call, blocking_call, 80), 1.1);
  grpc_client::disconnect_grpc_client();
}

// With its two streams open, an idle link sends the server nothing.
void count_idle_calls() {
  standin::GrpcServer server(0);
  if (!grpc_client::init_grpc_client(server.address(), "bench")) std::abort();
  if (!grpc_client::subscribe_status_sync({})) std::abort();
  if (!grpc_client::start_heartbeat_monitoring(server.address(), "bench")) std::abort();
  // The count must start after the streams are open, or the calls that open them would be taken
  // for idle traffic.
  if (!server.wait_for_open(standin::Method::BeatStream)) std::abort();
  // Only the growth from here on is reported: 3 calls before and 3 after the pause give 0.
  const size_t before = server.calls().size();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  bench::report_count("idle link: calls to the server in 2 s",
                      static_cast<double>(server.calls().size() - before), 0);
  grpc_client::disconnect_grpc_client();
}

// curl takes any result other than the full size as a write error, so this claims all the bytes.
// Without a callback curl would print each answer to stdout, among the results.
size_t drop_body(char*, size_t size, size_t count, void*) { return size * count; }

void compare_gantt_post() {
  standin::RestServer server;
  // No gRPC client is started in this part, so the server address is set directly.
  grpc_client::SERVER_ADDR.set("http://127.0.0.1:50000");
  const rest::GanttEvent event = rest::GanttEvent::for_step("press.load", 3, "clamp", 7, 1000);

  // The floor: one handle, kept alive, sending a body of the same size.
  CURL* const curl = curl_easy_init();
  curl_slist* const headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string body =
      R"j({"name":"press.load - Step 3 (clamp)","start":1000,"end":1000,"progress":0,)j"
      R"("event_type":"task","color":"#f59e0b","bg_color":"#fef3c7","trace_id":7})";
  curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:8000/api/v1/gantt/events");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Makes the request a POST. curl keeps only the pointer, so body must outlive the transfers, as
  // must the header list, which is freed after the report.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop_body);
  const auto bare_request = [&] {
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  };
  const auto gantt_post = [&] {
    // A result of zero or below counts as failure and ends the run.
    if (rest::register_gantt_event_internal(event) <= 0) std::abort();
  };
  bench::report("Gantt POST / bare kept-alive request",
                bench::compare(50, bare_request, gantt_post, 80), 1.2);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace

int main() {
  compare_blocking_call();
  count_idle_calls();
  compare_gantt_post();
}
