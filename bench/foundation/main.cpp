// What every export pays (a text result, a host callback, a log event), and what a flow costs.
#include <cstring>
#include <mutex>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <nlohmann/json.hpp>

#include "callbacks/callbacks.h"
#include "exports/frame.h"
#include "support/allocations.h"
#include "support/goals.h"
#include "support/temporary_home.h"
#include "types/flow_spec.h"

namespace zolt::bench {
namespace {

const std::string TEXT = "line1.chamber_pressure = 101.325 kPa, within its limits";

[[gnu::noinline]] char* bare_copy(char* to, std::string_view text) {
  to[text.copy(to, text.size())] = '\0';
  return to;
}

void text_result() {
  char buffer[4096];
  const auto ours = [] { DoNotOptimize(exports::write_return_buffer(TEXT)); };
  report("text result",
         compare(
             1'000'000, [&] { DoNotOptimize(bare_copy(buffer, TEXT)); }, ours),
         2);
  report_count("text result: allocations", count_allocations(ours), 0);
}

void host_callback() {
  RequestCallback host = [](const char* key, const char*) { DoNotOptimize(key); };
  SetRequestCallback(host);
  DoNotOptimize(host);
  std::mutex mutex;
  char buffer[4096];
  const auto floor = [&] {
    const std::lock_guard lock(mutex);
    host(bare_copy(buffer, "status"), bare_copy(buffer + 7, TEXT));
  };
  const auto ours = [] { callbacks::invoke_request_callback("status", TEXT); };
  report("host callback", compare(1'000'000, floor, ours), 2);
  report_count("host callback: allocations", count_allocations(ours), 0);
}

void log_events() {
  NewLogger("bench", 0, 0, 0);
  spdlog::init_thread_pool(128'000, 1);
  const auto floor = spdlog::basic_logger_mt<spdlog::async_factory_nonblock>(
      "floor", platform::to_text(test::home() / "floor.log"));
  // Fewer events in all than either queue holds, so that neither side gains by dropping them.
  report("INFO event, against spdlog's asynchronous file logger",
         compare(
             10'000, [&] { floor->info("step {} of {}", 3, TEXT); },
             [] { log.info("step {} of {}", 3, TEXT); }),
         1);

  int evaluated = 0;
  for (int event = 0; event < 1000; ++event) ZOLT_DEBUG("{}", ++evaluated);
  report_count("filtered DEBUG event: arguments evaluated", evaluated, 0);
}

// A flow of just under 1 MiB, the most that a push takes, in the object form that hosts write.
std::string large_flow() {
  std::string text = R"({"name":"line1.press","steps":[)";
  for (int step = 0; text.size() < 1'040'000; ++step) {
    if (step > 0) text += ',';
    text += fmt::format(
        R"({{"NM":"Step{0}","IDX":{0},"MSG":["Clamp the part","Wait for \"ready\""],)"
        R"("PREV":"Step{1}","TIMEOUT":{2},"WATCHER_COMPARES":[{{"key":"Press.pressure",)"
        R"("op":">=","value":"40.5","or":false}}],"WATCHER_ACTIONS":[{{"target":"Press.valve",)"
        R"("value":"0"}}]}})",
        step, step - 1, 5000 + step);
  }
  return text + "]}";
}

void reading_a_flow() {
  const std::string text = large_flow();
  if (!types::parse_flow_spec(text)) std::abort();
  report("reading a 1 MiB flow, against nlohmann::json::parse",
         compare(
             1, [&] { DoNotOptimize(nlohmann::json::parse(text)); },
             [&] { DoNotOptimize(types::parse_flow_spec(text)); }, 15),
         1);
}

}  // namespace
}  // namespace zolt::bench

int main() {
  const zolt::test::TemporaryHome home;
  zolt::bench::log_events();  // first: a mutex is cheaper in a process that never had a thread
  zolt::bench::text_result();
  zolt::bench::host_callback();
  zolt::bench::reading_a_flow();
}
