// The store's only way to its file.
#pragma once

#include <memory>
#include <span>

#include "platform/positional_file.h"
#include "store/error.h"

namespace zolt::store {

// Transfers are whole or fail. Reads may run on any thread, beside the other operations.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  virtual platform::OsResult<uint64_t> len() = 0;
  virtual platform::OsResult<> read(uint64_t offset, std::span<char> buffer) = 0;
  virtual platform::OsResult<> set_len(uint64_t length) = 0;
  virtual platform::OsResult<> sync_data() = 0;
  virtual platform::OsResult<> write(uint64_t offset, Bytes bytes) = 0;
};

// A file that is locked as a whole for as long as the backend lives.
class FileBackend final : public StorageBackend {
 public:
  // Takes the lock without waiting; `DatabaseAlreadyOpen` when another handle holds it.
  static Result<std::unique_ptr<StorageBackend>, DatabaseError> create(
      platform::PositionalFile file);

  platform::OsResult<uint64_t> len() override { return file_.size(); }
  platform::OsResult<> read(uint64_t offset, std::span<char> buffer) override;
  platform::OsResult<> set_len(uint64_t length) override { return file_.resize(length); }
  platform::OsResult<> sync_data() override { return file_.sync(); }
  platform::OsResult<> write(uint64_t offset, Bytes bytes) override;

 private:
  explicit FileBackend(platform::PositionalFile file) : file_(std::move(file)) {}

  platform::PositionalFile file_;
};

}  // namespace zolt::store
