#include "callbacks/slot.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "base/text.h"

namespace zolt::callbacks {
namespace {

struct CallbackBuffer {
  std::vector<char> bytes = std::vector<char>(4096);
  bool lent = false;
};

struct HeldCall {
  const void* slot;
  std::function<void()> call;
};

// What this thread is doing with host functions.
struct HostCalls {
  int inside = 0;        // host functions under way on this thread
  int holding_back = 0;  // `HoldBackCalls` alive on this thread
  bool delivering = false;
  std::deque<HeldCall> held;
};

HostCalls& host_calls() {
  thread_local HostCalls CALLS;
  return CALLS;
}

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

InsideHost::InsideHost() { ++host_calls().inside; }

InsideHost::~InsideHost() { --host_calls().inside; }

HoldBackCalls::HoldBackCalls() { ++host_calls().holding_back; }

HoldBackCalls::~HoldBackCalls() {
  --host_calls().holding_back;
  deliver_held_calls();
}

void deliver_held_calls() {
  HostCalls& calls = host_calls();
  if (calls.held.empty() || calls.inside > 0 || calls.holding_back > 0 || calls.delivering) return;
  // A call made here may hold back more, which this loop makes too.
  calls.delivering = true;
  while (!calls.held.empty()) {
    const std::function<void()> call = std::move(calls.held.front().call);
    calls.held.pop_front();
    call();
  }
  calls.delivering = false;
}

namespace detail {

bool must_not_wait() {
  const HostCalls& calls = host_calls();
  return calls.inside > 0 || calls.holding_back > 0;
}

bool must_hold(const void* slot) {
  const HostCalls& calls = host_calls();
  if (calls.holding_back > 0) return true;
  return std::any_of(calls.held.begin(), calls.held.end(),
                     [&](const HeldCall& held) { return held.slot == slot; });
}

void hold(const void* slot, std::function<void()> call) {
  host_calls().held.push_back({slot, std::move(call)});
}

}  // namespace detail
}  // namespace zolt::callbacks
