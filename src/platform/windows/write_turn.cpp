#include "platform/windows/write_turn.h"

namespace zolt::platform {

WriteTurn::WriteTurn(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) return;
  const Key key{information.dwVolumeSerialNumber, information.nFileIndexHigh,
                information.nFileIndexLow};
  auto& [registry, turns] = files();
  {
    const std::lock_guard lock(registry);
    entry_ = &*turns.try_emplace(key).first;
    ++entry_->second.writers;
  }
  entry_->second.turn.lock();
}

WriteTurn::~WriteTurn() {
  if (entry_ == nullptr) return;
  entry_->second.turn.unlock();
  auto& [registry, turns] = files();
  const std::lock_guard lock(registry);
  if (--entry_->second.writers == 0) turns.erase(entry_->first);
}

WriteTurn::Files& WriteTurn::files() {
  static Files& made = *new Files;
  return made;
}

}  // namespace zolt::platform
