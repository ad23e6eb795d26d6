/*
 * Attaches to a named section of memory that already exists in this session and holds its view and
 * handle until destruction. Opening never creates the section, so an absent name fails at the open
 * step, as does one with invalid UTF-8 or a null character.
 */
#include "platform/shared_memory.h"

#include <string>

#include "platform/windows/wide.h"

namespace zolt::platform {
namespace {

// The size of a view whose region the system does not report as committed.
constexpr size_t ASSUMED_SIZE = 100 * 1024 * 1024;

}  // namespace

tl::expected<std::unique_ptr<SharedMemory>, SharedMemory::OpenError> SharedMemory::open(
    std::string_view name) {
  const auto wide = to_wide("Local\\" + std::string(name));
  if (!wide) return tl::unexpected(OpenError{OpenError::Step::Open, invalid_text()});
  const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, wide->c_str());
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) {
    return tl::unexpected(OpenError{OpenError::Step::Open, last_error()});
  }
  void* base = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (base == nullptr) {
    // Read before CloseHandle, which may overwrite the thread's last error.
    const std::error_code error = last_error();
    CloseHandle(mapping);
    return tl::unexpected(OpenError{OpenError::Step::Map, error});
  }
  MEMORY_BASIC_INFORMATION region{};
  size_t size = ASSUMED_SIZE;
  // The region is counted in whole pages, so the size can exceed what the creator asked for: 5000
  // bytes give 8192 with pages of 4096.
  if (VirtualQuery(base, &region, sizeof region) != 0 && (region.State & MEM_COMMIT) != 0) {
    size = region.RegionSize;
  }
  const std::span bytes(static_cast<char*>(base), size);
  return std::unique_ptr<SharedMemory>(new SharedMemory(bytes, mapping));
}

SharedMemory::~SharedMemory() {
  UnmapViewOfFile(bytes_.data());
  CloseHandle(mapping_handle_);
}

OsResult<> SharedMemory::flush() const {
  if (!FlushViewOfFile(bytes_.data(), bytes_.size())) return tl::unexpected(last_error());
  return {};
}

}  // namespace zolt::platform
