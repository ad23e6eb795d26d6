// Hosts poll `Get` all day. A read must cost about one hash lookup under a lock and one number
// formatting, whatever the storage holds, and allocate nothing; a write adds its log line and the
// flush; a load grows linearly with the regions.
#include <charconv>
#include <mutex>
#include <vector>

#include "base/text_map.h"
#include "logger/log.h"
#include "memory/enums.h"
#include "memory/load.h"
#include "package/registry.h"
#include "platform/shared_memory.h"
#include "standin/os.h"
#include "support/allocations.h"
#include "support/goals.h"
#include "zoltiolib.h"

namespace zolt::memory {
namespace {

constexpr size_t CALLS = 200'000;
constexpr int32_t VALUE_WIDTH = 4;

// Region 7 becomes `Line7/Page.Value7` at offset 28. The offsets wrap after 1,000 regions, so the
// last byte used is 3,999 and even 50,000 regions fit the 4,096 bytes that `main` sets up. Region
// 1,007 shares offset 28 with region 7, but its key stays unique.
std::vector<MemoryRegion> number_regions(size_t count) {
  std::vector<MemoryRegion> regions;
  regions.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    regions.push_back({.key = fmt::format("Line{}/Page.Value{}", i % 100, i),
                       .layout = {.offset = static_cast<int32_t>(i % 1000) * VALUE_WIDTH,
                                  .length = VALUE_WIDTH,
                                  .datatype = 17}});
  }
  return regions;
}

void load(const std::vector<MemoryRegion>& regions) {
  // A load that failed early would be timed as a fast one, so it ends the run.
  if (!process_memory_regions(regions, package::remove_chain_items)) std::abort();
}

// The least that a read can do: a lock, a lookup by text and the number's digits.
class Floor {
 public:
  explicit Floor(size_t count) {
    for (size_t i = 0; i < count; ++i) values_.emplace(fmt::format("Value{}", i), uint32_t(i));
  }
  // `key` must be one that the constructor added. Returns the number of digits: 2 for `Value42`.
  // The buffer is shared, so it is filled under the lock. Its 16 bytes hold the 10 digits of the
  // largest uint32_t, and no terminator is written.
  int32_t read(std::string_view key) {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    const auto end = std::to_chars(digits_, std::end(digits_), found->second).ptr;
    // Without this the compiler could drop the digits, which nothing reads.
    benchmark::DoNotOptimize(digits_);
    return static_cast<int32_t>(end - digits_);
  }

 private:
  std::mutex mutex_;
  TextMap<uint32_t> values_;
  char digits_[16];
};

// The names of the first hundred values, which the reads take in turn.
struct Names {
  // Below 100, `i % 100` is `i`, so each pair names a region of `number_regions`. Making the texts
  // here keeps formatting out of the timed calls.
  Names() {
    for (size_t i = 0; i < std::size(groups); ++i) {
      groups[i] = fmt::format("Line{}", i);
      messages[i] = fmt::format("Value{}", i);
    }
  }
  std::string groups[100];
  std::string messages[100];
};

// The floor holds 100 entries however many the storage has, so a `Get` that slows down as the
// storage grows raises the ratio. Each side has its own turn, and the 200,000 calls of a round
// visit every name 2,000 times.
void report_get(std::string_view path, const Names& names) {
  static const Names FLOOR_NAMES;
  Floor floor(100);
  char* out = nullptr;
  size_t floor_turn = 0;
  size_t turn = 0;
  const auto timing = bench::compare(
      CALLS, [&] { bench::DoNotOptimize(floor.read(FLOOR_NAMES.messages[floor_turn++ % 100])); },
      [&] {
        const size_t i = turn++ % 100;
        bench::DoNotOptimize(Get(names.groups[i].c_str(), names.messages[i].c_str(), &out));
      });
  bench::report(path, timing, 4);
}

void report_enum_get() {
  std::vector<types::Enum> enums(1000);
  for (size_t i = 0; i < enums.size(); ++i) {
    enums[i].key = fmt::format("Enum{}", i);
    for (uint16_t item = 0; item < 8; ++item) {
      enums[i].list.items.push_back({item, fmt::format("State{}", item)});
    }
  }
  update_enum_registry(std::move(enums));
  Names names;
  for (size_t i = 0; i < 100; ++i) {
    names.messages[i] = fmt::format("State{}", i);
    const int32_t offset = static_cast<int32_t>(i) * 2;
    if (AddMessageToGroup(names.groups[i].c_str(), names.messages[i].c_str(), offset, 2, 3,
                          static_cast<int32_t>(i) * 10, 0, "") != 1) {
      std::abort();
    }
  }
  report_get("Get of an enum, 1,000 enums", names);
}

// The floor is a read, two log calls and a flush of `view`. Its figures are those of
// `Line7.Value7` as `number_regions` lays it out: offset 7 * 4 = 28, length 4, in a map of 4,096
// bytes.
void report_set(const platform::SharedMemory& view) {
  char* out = nullptr;
  const auto floor = [&] {
    bench::DoNotOptimize(Get("Line7", "Value7", &out));
    log.info("Set value: {}.{} = {}", "Line7", "Value7", "12");
    ZOLT_DEBUG("Writing to shared mmap: offset={}, length={}, mmap_size={}", 28, 4, 4096);
    bench::DoNotOptimize(view.flush());
  };
  const auto timing = bench::compare(
      CALLS / 10, floor, [&] { bench::DoNotOptimize(Set("Line7", "Value7", "12", 0)); });
  bench::report("Set of a number", timing, 1.5);
}

// The small load is the floor here. A linear load takes ten times as long for ten times the
// regions, and the goal of 12 leaves a fifth on top: 2 ms against 22 ms is 11x and passes, while a
// quadratic load would come near 100x.
void report_load() {
  bench::Timing best;
  const auto small = number_regions(5'000);
  const auto large = number_regions(50'000);
  for (int round = 0; round < 7; ++round) {
    best.floor = std::min(best.floor, bench::time_ns(1, [&] { load(small); }));
    best.ours = std::min(best.ours, bench::time_ns(1, [&] { load(large); }));
  }
  bench::report("loading regions: 50,000 against 5,000", best, 12);
}

}  // namespace
}  // namespace zolt::memory

int main() {
  using namespace zolt;
  standin::SharedMemory server_memory(4096);
  NewLogger("bench", 0, 0, 0);
  if (OpenSharedMemoryMap("") != 1) return 1;
  auto view = platform::SharedMemory::open("zolt.shm");
  if (!view) return 1;

  memory::load(memory::number_regions(100));
  const memory::Names names;
  memory::report_get("Get of a number, 100 entries", names);
  char* out = nullptr;
  bench::report_count("allocations of a Get",
                      bench::count_allocations([&] { Get("Line7", "Value7", &out); }), 0);
  memory::report_enum_get();
  memory::load(memory::number_regions(50'000));
  memory::report_get("Get of a number, 50,000 entries", names);
  memory::report_set(**view);
  memory::report_load();
}
