#include "callbacks/slot.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "base/per_thread.h"
#include "base/text.h"
#include "base/workers.h"
#include "lifetime/lifetime.h"
#include "platform/process.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zolt::callbacks {
namespace detail {

// A thread's entry. Every field is read and written under the table's lock.
struct Waiter {
  // The slot whose lock this thread is blocked on, or none.
  Turns* waiting_for = nullptr;
  // Turns of slots whose lock this thread owns that are lent to other threads now; while any is,
  // the thread stays parked inside the library once its wait has ended.
  int lent_out = 0;
  bool parked = false;
  Waiter* next_free = nullptr;
};

namespace {

// A turn lent to `borrower` within the turn of `owner`, the thread that holds the slot's lock.
struct Loan {
  Turns* turns;
  Waiter* borrower;
  Waiter* owner;
};

void hold_table_across_fork();
void release_table_after_fork();

// Who waits for what, and which turns are lent. A thread consults it only when a slot is taken.
struct Table {
  Table() {
    if (!platform::on_fork(hold_table_across_fork, release_table_after_fork,
                           release_table_after_fork)) {
      throw std::bad_alloc();
    }
  }
  std::mutex mutex;
  std::condition_variable returned;  // a loan ended
  std::vector<Loan> loans;
  // Entries of threads that have ended, for new threads. An ending thread puts its entry here
  // without the lock, so that a thread's end waits for no lock, not even one that a thread of a
  // parent process held at fork; entries are taken only under the lock, so one taken cannot come
  // back while another taker looks at it.
  std::atomic<Waiter*> free = nullptr;
};
constinit Lazy<Table> TABLE;

// As a thread of a forked child ends, also at its exit, it hands its entry on under the table's
// lock. Held by another thread of the parent at the fork, that lock would never be released in the
// child; so the forking thread takes it for the moment of the fork. Its holders hold it for a few
// steps and never across a call of the host's, so the fork waits for those at most.
void hold_table_across_fork() { TABLE->mutex.lock(); }
void release_table_after_fork() { TABLE->mutex.unlock(); }

// Hands the thread's entry on to a later thread as this one ends. It holds no turn by then, and
// a thread that reads it as a holder reads under the table's lock, after the turn was cleared; a
// new owner finds it as it was left. A call from a later key destructor takes an entry anew,
// handed on again in a later round of the thread's end.
void hand_on() {
  Waiter* const waiter = std::exchange(THREAD_CALLS.waiter, nullptr);
  if (waiter == nullptr) return;
  std::atomic<Waiter*>& free = TABLE->free;
  waiter->next_free = free.load(std::memory_order_relaxed);
  while (!free.compare_exchange_weak(waiter->next_free, waiter, std::memory_order_release,
                                     std::memory_order_relaxed)) {
  }
}
constinit thread_local platform::ThreadRelease WAITER_END{&hand_on};

// The threads that hold `turns`: its owner and those it is lent to.
template <class Visit>
void for_each_holder(const Table& table, const Turns& turns, Visit&& visit) {
  if (Waiter* owner = turns.owner.load(std::memory_order_relaxed)) visit(owner);
  for (const Loan& loan : table.loans) {
    if (loan.turns == &turns) visit(loan.borrower);
  }
}

// Whether a wait of `me` for `turns` would close a circle: some holder of it waits, directly or
// through others, for a turn that `me` holds. A blocked thread waits for the holders of the slot
// it is blocked on; a parked one for the threads its turns are lent to.
bool would_close_circle(const Table& table, const Turns& turns, const Waiter* me) {
  std::vector<const Waiter*> seen;
  std::vector<const Waiter*> next;
  const auto reach = [&](const Waiter* waiter) {
    if (std::find(seen.begin(), seen.end(), waiter) != seen.end()) return;
    seen.push_back(waiter);
    next.push_back(waiter);
  };
  for_each_holder(table, turns, reach);
  while (!next.empty()) {
    const Waiter* const waiter = next.back();
    next.pop_back();
    if (waiter == me) return true;
    if (waiter->waiting_for != nullptr) for_each_holder(table, *waiter->waiting_for, reach);
    if (waiter->parked) {
      for (const Loan& loan : table.loans) {
        if (loan.owner == waiter) reach(loan.borrower);
      }
    }
  }
  return false;
}

// The loan is recorded before it is counted, so that a failed allocation leaves neither.
void lend(Table& table, Turns& turns, Waiter* me) {
  Waiter* owner = turns.owner.load(std::memory_order_relaxed);
  for (const Loan& loan : table.loans) {
    if (loan.turns == &turns) owner = loan.owner;
  }
  table.loans.push_back({&turns, me, owner});
  ++owner->lent_out;
}

bool borrows(const Table& table, const Turns& turns, const Waiter* me) {
  return std::any_of(table.loans.begin(), table.loans.end(),
                     [&](const Loan& loan) { return loan.turns == &turns && loan.borrower == me; });
}

// Releases the thread's callback buffer as the thread ends; a later call makes one anew.
void release_buffer() {
  delete[] std::exchange(THREAD_CALLS.buffer, nullptr);
  THREAD_CALLS.capacity = 0;
}
constinit thread_local platform::ThreadRelease BUFFER_END{&release_buffer};

void grow_buffer(ThreadCalls& calls, size_t capacity) {
  const size_t size = std::max<size_t>(capacity, 4096);
  auto grown = std::make_unique<char[]>(size);
  if (!platform::at_thread_exit(BUFFER_END)) throw std::bad_alloc();
  delete[] calls.buffer;
  calls.buffer = grown.release();
  calls.capacity = size;
}

struct HeldCall {
  const void* slot;
  std::function<void()> call;
};
using HeldCalls = PerThread<std::deque<HeldCall>, HeldCall>;

#if defined(__SANITIZE_THREAD__)
// The race checker orders locks by the order in which each thread takes them, and would report
// any two slots taken in both orders; but a wait that would close a circle of slots is never made,
// the turn is lent instead. So while this thread waits for a slot, the slots that it holds are
// released in the checker's sight, and taken again as by a try once it has the lock: every other
// lock is still ordered against each slot, both ways, but no slot against another.
bool lock_slot(Turns& turns) {
  ThreadCalls& calls = THREAD_CALLS;
  int depths[MAX_HELD_SLOTS];
  for (int at = 0; at < calls.held_slot_count; ++at) {
    void* const held = calls.held_slots[at]->mutex->native_handle();
    depths[at] = __tsan_mutex_pre_unlock(held, __tsan_mutex_recursive_unlock);
    __tsan_mutex_post_unlock(held, __tsan_mutex_recursive_unlock);
  }
  const bool taken = lifetime::lock_unless_exiting(*turns.mutex);
  for (int at = 0; at < calls.held_slot_count; ++at) {
    void* const held = calls.held_slots[at]->mutex->native_handle();
    __tsan_mutex_pre_lock(held, __tsan_mutex_try_lock);
    __tsan_mutex_post_lock(held, __tsan_mutex_try_lock | __tsan_mutex_recursive_lock, depths[at]);
  }
  return taken;
}
#else
bool lock_slot(Turns& turns) { return lifetime::lock_unless_exiting(*turns.mutex); }
#endif

// The exiting thread that went without a turn whose lock it had: it gives the lock up at once.
void let_go(Turns& turns) {
  turns.depth = 0;
  turns.owner.store(nullptr, std::memory_order_relaxed);
  note_given(turns);
  turns.mutex->unlock();
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
void note_taken(Turns& turns) {
  ThreadCalls& calls = THREAD_CALLS;
  if (calls.held_slot_count < MAX_HELD_SLOTS) {
    calls.held_slots[calls.held_slot_count++] = &turns;
  }
}

void note_given(Turns& turns) {
  ThreadCalls& calls = THREAD_CALLS;
  Turns** const end = calls.held_slots + calls.held_slot_count;
  Turns** const found = std::find(calls.held_slots, end, &turns);
  if (found == end) return;
  std::copy(found + 1, end, found);
  --calls.held_slot_count;
}
#endif

Waiter* make_waiter(ThreadCalls& calls) {
  Table& table = *TABLE;
  {
    // Made under the table's lock, which every reader of an entry holds.
    const std::lock_guard lock(table.mutex);
    Waiter* waiter = table.free.load(std::memory_order_acquire);
    while (waiter != nullptr && !table.free.compare_exchange_weak(waiter, waiter->next_free,
                                                                  std::memory_order_acquire)) {
    }
    calls.waiter = waiter != nullptr ? waiter : new Waiter;
    calls.waiter->next_free = nullptr;
  }
  if (!platform::at_thread_exit(WAITER_END)) {
    hand_on();
    throw std::bad_alloc();
  }
  return calls.waiter;
}

Took take_or_borrow(Turns& turns, Waiter* me) {
  // A try that failed although this thread holds the lock.
  if (turns.owner.load(std::memory_order_relaxed) == me) {
    turns.mutex->lock();
    ++turns.depth;
    return Took::Lock;
  }
  Table& table = *TABLE;
  std::unique_lock lock(table.mutex);
  // Re-entry through a lent turn, which the slot's lock does not know.
  if (borrows(table, turns, me) || would_close_circle(table, turns, me)) {
    lend(table, turns, me);
    return Took::Loan;
  }
  me->waiting_for = &turns;
  lock.unlock();
  const bool taken = lock_slot(turns);
  if (taken) {
    turns.depth = 1;
    turns.owner.store(me, std::memory_order_relaxed);
    note_taken(turns);
  }
  lock.lock();
  me->waiting_for = nullptr;
  if (!taken) return Took::Nothing;
  // A thread whose turn was lent while it waited goes on only once that call has returned, so
  // that no two calls of one kind run at once. On the exiting thread, only until the exit's wait
  // ends: the borrower may be stopped at the fence.
  if (me->lent_out > 0) {
    me->parked = true;
    const auto returned = [&] { return me->lent_out == 0; };
    bool back = true;
    if (lifetime::exits_here()) {
      back = table.returned.wait_until(lock, lifetime::exit_wait_end(), returned);
    } else {
      table.returned.wait(lock, returned);
    }
    me->parked = false;
    if (!back) {
      let_go(turns);
      return Took::Nothing;
    }
  }
  return Took::Lock;
}

void give_back(Turns& turns, Waiter* me) {
  Table& table = *TABLE;
  bool last = false;
  {
    const std::lock_guard lock(table.mutex);
    // The innermost loan of this turn to this thread is the last one made.
    const auto loan = std::find_if(table.loans.rbegin(), table.loans.rend(), [&](const Loan& held) {
      return held.turns == &turns && held.borrower == me;
    });
    last = --loan->owner->lent_out == 0;
    table.loans.erase(std::next(loan).base());
  }
  if (last) table.returned.notify_all();
}

void end_calls(void* calls) {
  ThreadCalls& ending = *static_cast<ThreadCalls*>(calls);
  if (!std::exchange(ending.ending, true)) ++ending.holding_back;
}

void deliver_held_calls_now(ThreadCalls& calls) {
  std::deque<HeldCall>& held = HeldCalls::get();
  // A call made here may hold back more, which this loop makes too. One that fails, for want of
  // memory to pack its texts, is dropped with an ERROR line, and the rest are made.
  calls.delivering = true;
  while (!held.empty()) {
    const std::function<void()> call = std::move(held.front().call);
    held.pop_front();
    --calls.held;
    run_job("held call", call);
  }
  calls.delivering = false;
}

bool holds_call_through(const void* slot) {
  const std::deque<HeldCall>* held = HeldCalls::find();
  return held != nullptr && std::any_of(held->begin(), held->end(),
                                        [&](const HeldCall& call) { return call.slot == slot; });
}

void hold(const void* slot, std::function<void()> call) {
  HeldCalls::get().push_back({slot, std::move(call)});
  ++thread_calls().held;
}

}  // namespace detail

PackedTexts::PackedTexts(detail::ThreadCalls& calls, size_t capacity) {
  if (calls.lent) {
    temporary_ = std::make_unique<char[]>(capacity);
    next_ = temporary_.get();
    return;
  }
  if (calls.capacity < capacity) detail::grow_buffer(calls, capacity);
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

HoldBackCalls::~HoldBackCalls() noexcept(false) {
  detail::ThreadCalls& calls = detail::thread_calls();
  --calls.holding_back;
  detail::deliver_held_calls(calls);
}

}  // namespace zolt::callbacks
