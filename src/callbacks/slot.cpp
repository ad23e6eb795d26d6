#include "callbacks/slot.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "base/text.h"

namespace zolt::callbacks {
namespace {

// Releases the thread's callback buffer as the thread ends.
struct BufferOwner {
  std::unique_ptr<char[]> buffer;
  ~BufferOwner() {
    detail::THREAD_CALLS.buffer = nullptr;
    detail::THREAD_CALLS.capacity = 0;
  }
};

void grow_buffer(detail::ThreadCalls& calls, size_t capacity) {
  thread_local BufferOwner OWNER;
  const size_t size = std::max<size_t>(capacity, 4096);
  OWNER.buffer = std::make_unique<char[]>(size);
  calls.buffer = OWNER.buffer.get();
  calls.capacity = size;
}

struct HeldCall {
  const void* slot;
  std::function<void()> call;
};

std::deque<HeldCall>& held_calls() {
  thread_local std::deque<HeldCall> HELD;
  return HELD;
}

}  // namespace

PackedTexts::PackedTexts(detail::ThreadCalls& calls, size_t capacity) {
  if (calls.lent) {
    temporary_ = std::make_unique<char[]>(capacity);
    next_ = temporary_.get();
    return;
  }
  if (calls.capacity < capacity) grow_buffer(calls, capacity);
  calls.lent = true;
  lent_ = &calls.lent;
  next_ = calls.buffer;
}

const char* PackedTexts::pack_text(std::string_view text) {
  char* const start = next_;
  char* const end = start + text.size();
  if (!copy_unless_nul(start, text)) std::replace(start, end, '\0', '?');
  *end = '\0';
  next_ = end + 1;
  return start;
}

HoldBackCalls::HoldBackCalls() { ++detail::thread_calls().holding_back; }

HoldBackCalls::~HoldBackCalls() {
  detail::ThreadCalls& calls = detail::thread_calls();
  --calls.holding_back;
  detail::deliver_held_calls(calls);
}

namespace detail {

void deliver_held_calls_now(ThreadCalls& calls) {
  std::deque<HeldCall>& held = held_calls();
  // A call made here may hold back more, which this loop makes too.
  calls.delivering = true;
  while (!held.empty()) {
    const std::function<void()> call = std::move(held.front().call);
    held.pop_front();
    --calls.held;
    call();
  }
  calls.delivering = false;
}

bool holds_call_through(const void* slot) {
  const std::deque<HeldCall>& held = held_calls();
  return std::any_of(held.begin(), held.end(),
                     [&](const HeldCall& call) { return call.slot == slot; });
}

void hold(const void* slot, std::function<void()> call) {
  held_calls().push_back({slot, std::move(call)});
  ++thread_calls().held;
}

}  // namespace detail
}  // namespace zolt::callbacks
