#include "store/backend.h"

namespace zolt::store {
namespace {

// Repeats `step(bytes done so far)` until `length` bytes have moved.
template <class Step>
platform::OsResult<> transfer(size_t length, Step step) {
  for (size_t done = 0; done < length;) {
    ZOLT_ASSIGN(const size_t count, step(done));
    if (count == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    done += count;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<StorageBackend>, DatabaseError> FileBackend::create(
    platform::PositionalFile file) {
  ZOLT_ASSIGN(const bool locked, file.try_lock().map_error(StorageError::io));
  if (!locked) return tl::unexpected(database_already_open());
  return std::unique_ptr<StorageBackend>(new FileBackend(std::move(file)));
}

platform::OsResult<> FileBackend::read(uint64_t offset, std::span<char> buffer) {
  return transfer(buffer.size(),
                  [&](size_t done) { return file_.read_at(offset + done, buffer.subspan(done)); });
}

platform::OsResult<> FileBackend::write(uint64_t offset, Bytes bytes) {
  return transfer(bytes.size(),
                  [&](size_t done) { return file_.write_at(offset + done, bytes.substr(done)); });
}

}  // namespace zolt::store
