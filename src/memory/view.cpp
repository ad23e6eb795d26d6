#include "memory/view.h"

#include <algorithm>
#include <memory>

#include "base/guarded.h"
#include "logger/log.h"
#include "platform/shared_memory.h"

namespace zolt::memory {
namespace {

using platform::SharedMemory;
using View = std::shared_ptr<const SharedMemory>;

constexpr std::string_view OBJECT_NAME = "zolt.shm";
constexpr std::string_view MAPPING_NAME = "Local\\zolt.shm";
constexpr size_t ZERO_TEST_BYTES = 256;

constinit Global<View> SHARED_MEMORY_MAP;

// A negative number becomes one that no view can reach.
uint64_t widen(int32_t number) { return static_cast<uint64_t>(int64_t{number}); }

bool fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

std::string open_error_text(const SharedMemory::OpenError& error) {
  if (error.step == SharedMemory::OpenError::Step::Open) {
    return fmt::format(
        "Failed to open named shared memory '{}': Windows error {}. "
        "Make sure zolt server is running.",
        MAPPING_NAME, error.code.value());
  }
  return fmt::format(
      "Failed to map view of shared memory '{}': Windows error {}. "
      "Make sure zolt server created the shared memory first.",
      MAPPING_NAME, error.code.value());
}

auto no_view() { return fail(LibError::Memory, "Shared memory map not initialized"); }

}  // namespace

LibResult<> open_shared_memory_map() {
  log.info("Opening named shared memory: {}", MAPPING_NAME);
  auto opened = SharedMemory::open(OBJECT_NAME);
  if (!opened) {
    const LibError cause{LibError::Memory, open_error_text(opened.error())};
    return fail(LibError::Memory, "Failed to open named shared memory: {}", cause);
  }

  const View view = *std::move(opened);
  const size_t size = view->bytes().size();
  const auto start = view->bytes().first(std::min(size, ZERO_TEST_BYTES));
  const bool all_zero = std::ranges::all_of(start, [](char byte) { return byte == 0; });
  SHARED_MEMORY_MAP.set(view);

  if (all_zero) {
    log.warn("WARNING: First {} bytes of memory map are all ZERO!", start.size());
    log.warn("  This is normal if zolt server just started.");
    log.warn("  Data can now be written to shared memory.");
  }
  log.info("OK Named shared memory opened successfully: {} (size: {} bytes)", MAPPING_NAME, size);
  return {};
}

bool is_shared_memory_open() {
  return SHARED_MEMORY_MAP.with([](const View& view) { return view != nullptr; });
}

int32_t create_memory(std::string_view name, int32_t size) {
  log.error(
      " CreateMemory is disabled. Use zolt server to manage memory. (attempted: {}, size: {})",
      name, size);
  log.error("   Memory map is managed by zolt server and opened as READ-ONLY.");
  return -1;
}

LibResult<> read_shared_memory(const ValueLayout& value, size_t limit, std::string& bytes) {
  const uint64_t offset = widen(value.offset);
  const uint64_t length = widen(value.length);
  size_t size = 0;
  ZOLT_TRY(SHARED_MEMORY_MAP.with([&](const View& view) -> LibResult<> {
    if (!view) return no_view();
    size = view->bytes().size();
    if (!fits(offset, length, size)) {
      return fail(LibError::Memory, "Out of bounds: offset={}, length={}, mmap_size={}", offset,
                  length, size);
    }
    bytes.assign(view->bytes().data() + offset, std::min<uint64_t>(length, limit));
    return {};
  }));
  ZOLT_DEBUG("Reading from shared mmap: offset={}, length={}, mmap_size={}", offset, length, size);
  return {};
}

LibResult<> write_shared_memory(const ValueLayout& value, size_t width, std::string_view bytes) {
  const uint64_t offset = widen(value.offset);
  const auto copy_in = [&](const View& view) -> LibResult<View> {
    if (!view) return no_view();
    const size_t size = view->bytes().size();
    if (value.length < 0 || width > widen(value.length) || !fits(offset, width, size)) {
      return fail(LibError::Memory, "Write out of bounds: offset={}, data_len={}, mmap_size={}",
                  offset, width, size);
    }
    const auto place = view->bytes().subspan(offset, width);
    std::ranges::fill(place.subspan(bytes.copy(place.data(), width)), '\0');
    return view;
  };
  ZOLT_ASSIGN(const View view, SHARED_MEMORY_MAP.with(copy_in));
  ZOLT_DEBUG("Writing to shared mmap: offset={}, length={}, mmap_size={}", offset, width,
             view->bytes().size());

  // Outside the lock, so that readers do not wait for it.
  if (const auto flushed = view->flush(); !flushed) {
    return fail(LibError::Memory, "Failed to flush shared memory: Windows error {}",
                flushed.error().value());
  }
  ZOLT_DEBUG("OK Data written and flushed to shared mmap");
  return {};
}

}  // namespace zolt::memory
