#include "memory/view.h"

#include <algorithm>

#include "logger/log.h"

namespace zolt::memory {
namespace {

using platform::SharedMemory;

constexpr std::string_view OBJECT_NAME = "zolt.shm";
constexpr std::string_view MAPPING_NAME = "Local\\zolt.shm";
constexpr size_t ZERO_TEST_BYTES = 256;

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

}  // namespace

LibResult<View> map_shared_memory() {
  log.info("Opening named shared memory: {}", MAPPING_NAME);
  auto opened = SharedMemory::open(OBJECT_NAME);
  if (!opened) {
    const LibError cause{LibError::Memory, open_error_text(opened.error())};
    return fail(LibError::Memory, "Failed to open named shared memory: {}", cause);
  }
  return View(*std::move(opened));
}

OpenedView look_at_opened(const SharedMemory& view) {
  const size_t size = view.bytes().size();
  const auto start = view.bytes().first(std::min(size, ZERO_TEST_BYTES));
  return {
      .size = size,
      .zeros = std::ranges::all_of(start, [](char byte) { return byte == 0; }) ? start.size() : 0};
}

void log_opened(const OpenedView& opened) {
  if (opened.zeros != 0) {
    log.warn("WARNING: First {} bytes of memory map are all ZERO!", opened.zeros);
    log.warn("  This is normal if zolt server just started.");
    log.warn("  Data can now be written to shared memory.");
  }
  log.info("OK Named shared memory opened successfully: {} (size: {} bytes)", MAPPING_NAME,
           opened.size);
}

int32_t create_memory(std::string_view name, int32_t size) {
  log.error(
      " CreateMemory is disabled. Use zolt server to manage memory. (attempted: {}, size: {})",
      name, size);
  log.error("   Memory map is managed by zolt server and opened as READ-ONLY.");
  return -1;
}

LibResult<> copy_in(const SharedMemory& view, const ValueLayout& value, size_t width,
                    std::string_view bytes) {
  const uint64_t offset = widen(value.offset);
  const size_t size = view.bytes().size();
  if (value.length < 0 || width > widen(value.length) || !fits(offset, width, size)) {
    return fail(LibError::Memory, "Write out of bounds: offset={}, data_len={}, mmap_size={}",
                offset, width, size);
  }
  const auto place = view.bytes().subspan(offset, width);
  std::ranges::fill(place.subspan(bytes.copy(place.data(), width)), '\0');
  return {};
}

LibResult<> flush_view(const SharedMemory& view) {
  if (const auto flushed = view.flush(); !flushed) {
    return fail(LibError::Memory, "Failed to flush shared memory: Windows error {}",
                flushed.error().value());
  }
  return {};
}

LibError no_view_error() { return {LibError::Memory, "Shared memory map not initialized"}; }

LibError out_of_bounds_error(const ValueLayout& value, size_t view_size) {
  return {LibError::Memory, fmt::format("Out of bounds: offset={}, length={}, mmap_size={}",
                                        widen(value.offset), widen(value.length), view_size)};
}

}  // namespace zolt::memory
