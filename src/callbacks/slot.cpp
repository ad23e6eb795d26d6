#include "callbacks/slot.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace zolt::callbacks {
namespace {

struct CallbackBuffer {
  std::vector<char> bytes = std::vector<char>(4096);
  bool lent = false;
};

}  // namespace

PackedTexts::PackedTexts(size_t capacity) {
  thread_local CallbackBuffer CALLBACK_BUFFER;
  CallbackBuffer& buffer = CALLBACK_BUFFER;
  if (buffer.lent) {
    temporary_ = std::make_unique<char[]>(capacity);
    next_ = temporary_.get();
    return;
  }
  if (buffer.bytes.size() < capacity) buffer.bytes.resize(capacity);
  buffer.lent = true;
  lent_ = &buffer.lent;
  next_ = buffer.bytes.data();
}

PackedTexts::~PackedTexts() {
  if (lent_ != nullptr) *lent_ = false;
}

const char* PackedTexts::pack_text(std::string_view text) {
  char* const start = next_;
  char* const end = start + text.size();
  if (!copy_unless_nul(start, text)) std::replace(start, end, '\0', '?');
  *end = '\0';
  next_ = end + 1;
  return start;
}

}  // namespace zolt::callbacks
