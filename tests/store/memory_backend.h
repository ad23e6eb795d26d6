// A disk in memory. The fuzz target uses it too, so it knows nothing of GoogleTest.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "store/backend.h"

namespace zolt::store {

// Simulates a disk that can lose power or fail, by keeping two images of one file. A change goes
// to bytes at once and is also queued in unsynced; a sync replays the queue onto synced and
// empties it. A power loss is then synced plus a random part of the queue. MemoryBackend holds a
// reference to the Disk, which must outlive it, so a test can read or copy the state while a
// database is open.
struct Disk {
  struct Change {
    uint64_t offset;                   // or the new length
    std::optional<std::string> bytes;  // none for a change of length
  };

  // The copy into bytes comes before the move into synced because members are initialized in the
  // order of their declaration.
  explicit Disk(std::string contents = {}) : bytes(contents), synced(std::move(contents)) {}

  // What a power loss now could leave: any of the unsynced changes, in any order, some torn.
  std::string after_power_loss(std::mt19937& random) const {
    std::string image = synced;
    auto changes = unsynced;
    std::shuffle(changes.begin(), changes.end(), random);
    // One of 0, 25, 50, 75 or 100, so some images keep none of the queue and some keep it whole.
    const auto percent_kept = random() % 5 * 25;
    for (Change& change : changes) {
      if (random() % 100 >= percent_kept) continue;
      // A torn write keeps its first bytes, from none up to one less than its full size.
      if (change.bytes && random() % 8 == 0) change.bytes->resize(random() % change.bytes->size());
      apply(change, image);
    }
    return image;
  }

  static void apply(const Change& change, std::string& image) {
    // A write beyond the end is dropped, since the change of length that made room for it may be
    // lost or come later in the shuffle.
    if (!change.bytes) {
      image.resize(change.offset);
    } else if (change.offset + change.bytes->size() <= image.size()) {
      image.replace(change.offset, change.bytes->size(), *change.bytes);
    }
  }

  std::string bytes;
  std::string synced;
  std::vector<Change> unsynced;
  size_t syncs = 0;
  size_t header_writes = 0;
  uint64_t capacity = 64 << 20;
  std::function<bool()> allow;  // asked before every operation; false fails it
};

class MemoryBackend final : public StorageBackend {
 public:
  explicit MemoryBackend(Disk& disk) : disk_(disk) {}

  platform::OsResult<uint64_t> len() override {
    return run(true, [] {}).map([&] { return uint64_t{disk_.bytes.size()}; });
  }
  platform::OsResult<> read(uint64_t offset, std::span<char> buffer) override {
    const std::lock_guard lock(mutex_);
    return run(offset + buffer.size() <= disk_.bytes.size(),
               [&] { disk_.bytes.copy(buffer.data(), buffer.size(), offset); });
  }
  platform::OsResult<> set_len(uint64_t length) override {
    const std::lock_guard lock(mutex_);
    return run(length <= disk_.capacity, [&] { change({length}); });
  }
  platform::OsResult<> write(uint64_t offset, Bytes bytes) override {
    const std::lock_guard lock(mutex_);
    // Counted before the operation is allowed, so a failed attempt counts too.
    if (offset == 0) ++disk_.header_writes;
    return run(offset + bytes.size() <= disk_.bytes.size(), [&] {
      change({offset, std::string(bytes)});
    });
  }
  platform::OsResult<> sync_data() override {
    const std::lock_guard lock(mutex_);
    return run(true, [&] {
      for (const auto& change : std::exchange(disk_.unsynced, {}))
        Disk::apply(change, disk_.synced);
      ++disk_.syncs;
    });
  }

 private:
  // The hook runs before the operation and under the caller's lock, so what it sees in the Disk is
  // the state just before the change.
  platform::OsResult<> run(bool possible, const std::function<void()>& operation) {
    if (!possible || (disk_.allow && !disk_.allow())) {
      return tl::unexpected(std::make_error_code(std::errc::io_error));
    }
    operation();
    return {};
  }
  void change(Disk::Change change) {
    Disk::apply(change, disk_.bytes);
    disk_.unsynced.push_back(std::move(change));
  }

  std::mutex mutex_;
  Disk& disk_;
};

}  // namespace zolt::store
