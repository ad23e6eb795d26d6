// A model value that is kept costs little more than the value itself.
#include <cstdlib>

#include "memory/storage.h"
#include "memory/view.h"
#include "model/bindings.h"
#include "standin/os.h"
#include "support/allocations.h"
#include "support/goals.h"
#include "support/temporary_home.h"
#include "zoltiolib.h"

int main() {
  using namespace zolt;
  const test::TemporaryHome home;
  NewLogger("bench", 0, 0, 0);
  standin::SharedMemory shared_memory;
  // Read low byte first, 0x39 0x30 is 0x3039 = 12,345, whose five digits agree with the 5 that is
  // checked below.
  shared_memory.write(0, std::string("\x39\x30", 2));
  constexpr int32_t UNSIGNED_16 = 16;
  if (!memory::open_shared_memory_map() || !memory::create_memory_group("Line1") ||
      !memory::add_message_to_group(
          {"Line1", "Speed"}, {.layout = {.offset = 0, .length = 2, .datatype = UNSIGNED_16}})) {
    return EXIT_FAILURE;
  }
  // Ties the model's name to the message added above, so both timed calls read the same value and
  // differ only by the model's own work.
  model::cache_binding("Mixer.Speed", "Line1.Speed");

  char* out = nullptr;
  const auto get = [&] { bench::DoNotOptimize(Get("Line1", "Speed", &out)); };
  const auto model_value = [&] { bench::DoNotOptimize(GetModelValue("Mixer", "Speed", &out)); };
  // Also shows that the binding resolves before anything is timed; a call that failed early would
  // look fast.
  if (GetModelValue("Mixer", "Speed", &out) != 5) return EXIT_FAILURE;
  bench::report("GetModelValue, kept binding / Get", bench::compare(200'000, get, model_value), 2);
  bench::report_count("GetModelValue, kept binding: allocations",
                      bench::count_allocations(model_value), 0);
}
