/*
 * Maps an existing named shared memory object whole into an owner that keeps only the mapping and
 * unmaps it when destroyed.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zolt::platform {

tl::expected<std::unique_ptr<SharedMemory>, SharedMemory::OpenError> SharedMemory::open(
    std::string_view name) {
  // The name "abc" opens "/abc"; without O_CREAT a missing object is an error.
  const int descriptor = ::shm_open(("/" + std::string(name)).c_str(), O_RDWR, 0);
  if (descriptor == -1) return tl::unexpected(OpenError{OpenError::Step::Open, last_error()});

  struct stat status {};
  // Stays so if fstat fails, which thus reports Step::Map, as does an empty object: mmap refuses
  // length zero.
  void* base = MAP_FAILED;
  if (::fstat(descriptor, &status) == 0) {
    base = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                  descriptor, 0);
  }
  // Taken before close, which could overwrite errno; the mapping outlives the descriptor.
  const std::error_code error = last_error();
  ::close(descriptor);
  if (base == MAP_FAILED) return tl::unexpected(OpenError{OpenError::Step::Map, error});

  const std::span bytes(static_cast<char*>(base), static_cast<size_t>(status.st_size));
  return std::unique_ptr<SharedMemory>(new SharedMemory(bytes, nullptr));
}

SharedMemory::~SharedMemory() { ::munmap(bytes_.data(), bytes_.size()); }

OsResult<> SharedMemory::flush() const {
  // MS_ASYNC returns without waiting for the write.
  if (::msync(bytes_.data(), bytes_.size(), MS_ASYNC) != 0) return tl::unexpected(last_error());
  return {};
}

}  // namespace zolt::platform
