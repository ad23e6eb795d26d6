#include "grpc_client/link.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/workers.h"
#include "platform/unwind.h"

namespace zolt::grpc_client {
namespace {

// Every queue of calls. The lock is held while they are told of a change, so that two changes are
// told in the order in which they were stored.
constinit Global<std::vector<CallsInFlight*>> QUEUES;

bool same_connection(const std::optional<ZoltServiceClient>& a,
                     const std::optional<ZoltServiceClient>& b) {
  return a && b && a->shares_connection(*b);
}

constinit Global<uint64_t> HOST_LINK;
constinit thread_local const OwnLink* OWN_LINK = nullptr;

}  // namespace

uint64_t host_link() { return HOST_LINK.get(); }

void end_host_link() {
  HOST_LINK.with([](uint64_t& link) { ++link; });
}

OwnLink::OwnLink(ZoltServiceClient client, std::string project)
    : client_(std::move(client)), project_(std::move(project)), outer_(OWN_LINK) {
  OWN_LINK = this;
}

OwnLink::~OwnLink() { OWN_LINK = outer_; }

Result<ZoltServiceClient> get_client() {
  if (OWN_LINK != nullptr) return OWN_LINK->client_;
  if (auto client = GRPC_CLIENT.get()) return *std::move(client);
  return fail("gRPC client not initialized");
}

namespace {

// Stores `client` when `still` holds of the shared client, and tells every queue of a change of
// connection. The lock of `QUEUES` orders the stores and their telling.
template <class Still>
bool store_shared_client(std::optional<ZoltServiceClient> client, Still still) {
  // Released after the lock, since it may be the last copy of its connection.
  std::optional<ZoltServiceClient> replaced;
  return QUEUES.with([&](const std::vector<CallsInFlight*>& queues) {
    const bool stored = GRPC_CLIENT.with([&](std::optional<ZoltServiceClient>& shared) {
      if (!still(shared)) return false;
      replaced = std::exchange(shared, client);
      return true;
    });
    if (!stored || same_connection(replaced, client)) return stored;
    for (CallsInFlight* const queue : queues) queue->end_calls_off(client);
    return true;
  });
}

}  // namespace

void set_shared_client(std::optional<ZoltServiceClient> client) {
  store_shared_client(std::move(client), [](const auto&) { return true; });
}

bool replace_shared_client(const std::optional<ZoltServiceClient>& expected,
                           std::optional<ZoltServiceClient> client) {
  return store_shared_client(std::move(client),
                             [&](const std::optional<ZoltServiceClient>& shared) {
                               return expected ? same_connection(shared, expected) : !shared;
                             });
}

std::optional<std::string> get_project_name() {
  if (OWN_LINK != nullptr) return OWN_LINK->project_;
  return PROJECT_NAME.get();
}

CallsInFlight::CallsInFlight(OnChange on_change, size_t limit, Duration grace)
    : on_change_(on_change), limit_(limit), grace_(grace) {
  QUEUES.with([&](std::vector<CallsInFlight*>& queues) { queues.push_back(this); });
}

CallsInFlight::~CallsInFlight() {
  QUEUES.with([&](std::vector<CallsInFlight*>& queues) { std::erase(queues, this); });
}

namespace {

void cancel(const std::vector<std::pair<std::weak_ptr<Cancellable>, const char*>>& calls) {
  for (const auto& [call, reason] : calls) {
    if (const auto live = call.lock()) live->cancel_with({StatusCode::Cancelled, reason});
  }
}

// Cancels calls that were left on a connection that is no longer the shared one, once their time
// is up. Each job waits for its own time, and the times come in the order of the changes.
constinit Lazy<WorkerPool> LEAVING([] { return WorkerPool("zolt-leaving", 1); });

void cancel_when_due(
    std::vector<std::pair<std::weak_ptr<Cancellable>, std::chrono::steady_clock::time_point>>
        leaving) {
  if (leaving.empty()) return;
  const auto cancel_due = [](const auto& calls, bool wait) {
    for (const auto& [call, due] : calls) {
      if (wait) std::this_thread::sleep_until(due);
      if (const auto live = call.lock()) {
        live->cancel_with({StatusCode::Cancelled, LOST_WITH_ITS_CONNECTION});
      }
    }
  };
  try {
    LEAVING->post([leaving, cancel_due] { cancel_due(leaving, true); });
  } catch (...) {
    platform::pass_thread_end();
    // Without a job to wait for their time, they go at once rather than never.
    cancel_due(leaving, false);
  }
}

}  // namespace

Result<CallsInFlight::Placed> CallsInFlight::place() {
  Calls cancelled;
  Leaving leaving;
  auto placed = [&]() -> Result<Placed> {
    const std::lock_guard lock(mutex_);
    auto shared = GRPC_CLIENT.get();
    if (!shared) return fail("gRPC client not initialized");
    // A change that was stored since the last placement is still being told to the queues: its
    // effect comes first here, so that no call of the connection before is taken for one of this.
    if (!placed_.empty()) {
      const auto& last = placed_.rbegin()->second.client;
      if (last && !last->shares_connection(*shared)) take_calls_off(shared, cancelled, leaving);
    }
    Placed made{.client = *shared, .ticket = {++tickets_}};
    if (placed_.size() >= limit_) {
      give_up(placed_.begin(), GIVEN_UP_OVER_LIMIT, cancelled);
      made.gave_up_oldest = true;
    }
    placed_.emplace(made.ticket.id, Placement{.client = std::move(shared)});
    return made;
  }();
  cancel(cancelled);
  cancel_when_due(std::move(leaving));
  return placed;
}

CallsInFlight::Ticket CallsInFlight::enter(const std::weak_ptr<Cancellable>& call) {
  const std::lock_guard lock(mutex_);
  const Ticket ticket{++tickets_};
  placed_.emplace(ticket.id, Placement{.client = std::nullopt, .call = call});
  return ticket;
}

bool CallsInFlight::counts(Ticket ticket) {
  const std::lock_guard lock(mutex_);
  return placed_.contains(ticket.id);
}

void CallsInFlight::attach(Ticket ticket, const std::weak_ptr<Cancellable>& call) {
  const char* reason = nullptr;
  Leaving leaving;
  {
    const std::lock_guard lock(mutex_);
    if (const auto placed = placed_.find(ticket.id); placed != placed_.end()) {
      placed->second.call = call;
      // A change came between its placing and now: its time runs from the change.
      if (placed->second.leave_by) leaving.emplace_back(call, *placed->second.leave_by);
    } else if (const auto given_up = given_up_.find(ticket.id); given_up != given_up_.end()) {
      reason = given_up->second;
      given_up_.erase(given_up);
    }
    // Otherwise it has ended already.
  }
  if (reason != nullptr) cancel({{call, reason}});
  cancel_when_due(std::move(leaving));
}

bool CallsInFlight::release(Ticket ticket) {
  const std::lock_guard lock(mutex_);
  given_up_.erase(ticket.id);
  return placed_.erase(ticket.id) != 0;
}

size_t CallsInFlight::size() {
  const std::lock_guard lock(mutex_);
  return placed_.size();
}

void CallsInFlight::end_calls_off(const std::optional<ZoltServiceClient>& shared) {
  Calls cancelled;
  Leaving leaving;
  {
    const std::lock_guard lock(mutex_);
    take_calls_off(shared, cancelled, leaving);
  }
  cancel(cancelled);
  cancel_when_due(std::move(leaving));
}

void CallsInFlight::take_calls_off(const std::optional<ZoltServiceClient>& shared, Calls& cancelled,
                                   Leaving& leaving) {
  if (on_change_ == OnChange::Keep) return;
  if (on_change_ == OnChange::EndOnDisconnect) {
    if (shared) return;
    while (!placed_.empty()) give_up(placed_.begin(), ENDED_BY_DISCONNECT, cancelled);
    return;
  }
  const auto due = Clock::now() + grace_;
  for (auto placed = placed_.begin(); placed != placed_.end();) {
    const auto next = std::next(placed);
    Placement& placement = placed->second;
    if ((shared && placement.client && placement.client->shares_connection(*shared)) ||
        placement.leave_by) {
      // still on the shared connection, or already leaving since an earlier change
    } else if (grace_ <= Duration(0)) {
      give_up(placed, LOST_WITH_ITS_CONNECTION, cancelled);
    } else {
      placement.leave_by = due;
      if (!placement.call.expired()) leaving.emplace_back(placement.call, due);
    }
    placed = next;
  }
}

void CallsInFlight::give_up(std::map<uint64_t, Placement>::iterator placed, const char* reason,
                            Calls& cancelled) {
  // One that is not attached yet is cancelled when it is.
  if (placed->second.call.expired()) {
    given_up_.emplace(placed->first, reason);
  } else {
    cancelled.emplace_back(std::move(placed->second.call), reason);
  }
  placed_.erase(placed);
}

namespace {

// The blocking operations under way, or waiting for their turn.
constinit Lazy<CallsInFlight> BLOCKING_CALLS([] {
  return CallsInFlight(CallsInFlight::OnChange::EndOnDisconnect);
});

// How many disconnects are under way.
constinit std::atomic<int> DISCONNECTS{0};

}  // namespace

Disconnecting::Disconnecting() { ++DISCONNECTS; }

Disconnecting::~Disconnecting() { --DISCONNECTS; }

BlockingCall::BlockingCall() {
  if (Blocking::current() != nullptr) return;
  blocking_ = std::make_shared<Blocking>();
  ticket_ = BLOCKING_CALLS->enter(blocking_).id;
  // Asked after the entry: a disconnect counts itself before it empties the shared client, which
  // ends every entry made before that.
  if (DISCONNECTS.load() != 0) {
    try {
      blocking_->cancel_with({StatusCode::Cancelled, ENDED_BY_DISCONNECT});
    } catch (...) {
      BLOCKING_CALLS->release({ticket_});  // so that it holds no place
      throw;
    }
  }
  scope_.emplace(*blocking_);
}

BlockingCall::~BlockingCall() {
  if (blocking_) BLOCKING_CALLS->release({ticket_});
}

}  // namespace zolt::grpc_client
