// Opens, reads and writes a damaged store. Random bytes would never pass the header, so the input
// is a list of (u16 offset, byte) patches to a small sound file.
#include "store/database.h"
#include "store/memory_backend.h"
#include "store/page/encoding.h"
#include "store/program_tables.h"

namespace {

using namespace zolt::store;

void use(Disk& disk, bool format_3, int first_row) {
  const Builder builder{.page_size = 512, .region_size = 1 << 20, .format_3 = format_3};
  const auto database = builder.create_with_backend(std::make_unique<MemoryBackend>(disk));
  if (!database) return;
  if (const auto reader = database->begin_read()) {
    if (const auto table = reader->open_table(PAGES_TABLE)) {
      (void)table->get("7");
      for (auto range = table->range(); range && range->next().value_or(std::nullopt);) {
      }
    }
  }
  auto writer = database->begin_write();
  if (!writer) return;
  if (auto table = writer->open_table(PAGES_TABLE)) {
    for (int row = first_row; row < first_row + 150; ++row) {
      (void)table->insert(std::to_string(row), std::string(40, 'v'));
      (void)table->remove(std::to_string(row - 150));
    }
  }
  (void)writer->commit();
}

std::string sound_file(bool format_3) {
  Disk disk;
  use(disk, format_3, 0);
  return disk.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string FILES[] = {sound_file(false), sound_file(true)};
  std::string file = FILES[size % 2];
  const auto* patches = reinterpret_cast<const char*>(data);
  for (size_t at = 0; at + 3 <= size; at += 3) {
    file[load<uint16_t>(patches + at) % file.size()] = patches[at + 2];
  }
  Disk disk(std::move(file));
  use(disk, false, 150);
  return 0;
}
