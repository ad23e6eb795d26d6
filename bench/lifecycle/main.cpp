/*
 * Times a memory map synchronisation from the request to the status that the host callback
 * receives, and compares the best of four rounds with a fixed pause of 300 ms. The callback stores
 * each status in LAST_STATUS under MUTEX and signals ARRIVED, on which synchronise_ns waits. The
 * callback is set before Init and the rounds follow it.
 */
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "lifecycle/startup.h"
#include "lifecycle/sync.h"
#include "standin/server.h"
#include "support/goals.h"
#include "zoltiolib.h"

namespace zolt::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int REGIONS = 10'000;
constexpr auto FIXED_PAUSE = std::chrono::milliseconds(300);

std::mutex MUTEX;
std::condition_variable ARRIVED;
std::string LAST_STATUS;

standin::Reply many_regions() {
  GetMemoryRegionsResponse answer;
  answer.set_success(true);
  for (int i = 0; i < REGIONS; ++i) {
    MemoryRegionInfo& region = *answer.add_regions();
    // Gives 100 groups of 100 values, laid end to end: i = 1234 is Group12.Value34 at offset 9872.
    region.set_key(fmt::format("Group{}.Value{}", i / 100, i % 100));
    region.set_offset(i * 8);
    region.set_length(8);
    region.set_datatype(12);
  }
  return standin::Reply::of(answer);
}

// From the request to the host's "Synchronized".
double synchronise_ns() {
  {
    const std::lock_guard lock(MUTEX);
    // Empty means that no status has come yet. Without this, the last round's text would end the
    // wait at once.
    LAST_STATUS.clear();
  }
  const auto start = Clock::now();
  if (!lifecycle::request_memory_map_from_server({.connect_pause = std::chrono::milliseconds(1)})) {
    std::abort();
  }
  std::unique_lock lock(MUTEX);
  ARRIVED.wait(lock, [] { return !LAST_STATUS.empty(); });
  // The first status to arrive ends the wait, so any other one aborts the run.
  if (LAST_STATUS != "Synchronized") std::abort();
  const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
  // The callback needs MUTEX, so it must be free while the synchronisation winds down. The next
  // round starts only after that.
  lock.unlock();
  while (lifecycle::sync_in_progress()) std::this_thread::yield();
  return spent.count();
}

}  // namespace
}  // namespace zolt::bench

int main() {
  using namespace zolt;
  standin::Server server;
  server.grpc.answer(standin::Method::GetMemoryRegions, bench::many_regions());
  SetRequestCallback([](const char* key, const char* value) {
    if (std::string_view(key) != "status") return;
    const std::lock_guard lock(bench::MUTEX);
    bench::LAST_STATUS = value;
    bench::ARRIVED.notify_all();
  });
  Init("", "");

  double best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 4; ++round) best = std::min(best, bench::synchronise_ns());
  const double floor = std::chrono::duration<double, std::nano>(bench::FIXED_PAUSE).count();
  // A best round of 450 ms shows as +150 ms and meets the limit.
  bench::print_row("\"Executed\" to \"Synchronized\", 10,000 regions / its 300 ms pause",
                   bench::duration_text(floor), bench::duration_text(best),
                   fmt::format("+{:.0f} ms", (best - floor) / 1e6), "<= +200 ms",
                   best - floor <= 200e6);
  // quick_exit runs no destructors and does not flush stdout, so the row has to be written out
  // first.
  std::fflush(stdout);
  std::quick_exit(EXIT_SUCCESS);
}
