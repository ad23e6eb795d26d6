// What the process knows of its zolt server, and what becomes of the calls in flight when that
// changes. The three values are independent: each lock is held for one copy or store, and the
// shared client's is the innermost of all.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "grpc_client/clients.h"
#include "grpc_client/sync_runtime.h"

namespace zolt::grpc_client {

// As last given, with its scheme.
inline constinit Global<std::optional<std::string>> SERVER_ADDR;
inline constinit Global<std::optional<std::string>> PROJECT_NAME;
// Stays usable when the server restarts; only a disconnect empties it. Stored through
// `set_shared_client`.
inline constinit Global<std::optional<ZoltServiceClient>> GRPC_CLIENT;

// Stores or empties the shared client. When that changes its connection, every `CallsInFlight`
// then ends its calls on any other connection, each by its own rule. Storing a copy of the shared
// client changes nothing.
void set_shared_client(std::optional<ZoltServiceClient> client);
// The same, but only while the shared client is still on the connection of `expected` (or still
// empty, for none), asked in one hold with the store: a client that another thread stored since
// `expected` was read stays. Whether it stored.
bool replace_shared_client(const std::optional<ZoltServiceClient>& expected,
                           std::optional<ZoltServiceClient> client);

// Which link the host has: its `DisconnectGrpcClient` ends one with `end_host_link`. A run of a
// link that tells the host about it, such as the status stream, notes the link it began on and
// tells only while that is still the host's, asked once the request callback's slot is held.
uint64_t host_link();
void end_host_link();

// A copy of the shared client, or "gRPC client not initialized". Never connects.
Result<ZoltServiceClient> get_client();
std::optional<std::string> get_project_name();

// The calls that one queue has in flight, and what becomes of them when the shared client changes.
// Every queue of calls that outlive their caller keeps its calls here, so that `set_shared_client`
// decides for all of them in one place. A call is placed (`place`), in one hold with the copy of
// the shared client that it is started on; started; made known (`attach`); and let go when it has
// ended (`release`). Safe from any thread; the lock is held for no call, and a call is cancelled
// after it is let go, so never under a queue's own lock.
class CallsInFlight {
 public:
  enum class OnChange {
    // Each call on a connection that is no longer the shared one is left `grace` from the change
    // to end there, and is then cancelled, ending with `LOST_WITH_ITS_CONNECTION`: what waits
    // behind it waits that long at most.
    Cancel,
    // They go on over the connection that they were placed on, started or not, to their own end,
    // and count against `limit` until then.
    Keep,
    // Each, on whichever connection, is cancelled at once when the shared client is emptied,
    // which only a disconnect does, ending with `ENDED_BY_DISCONNECT`; a replacement leaves them.
    EndOnDisconnect,
  };
  struct Ticket {
    uint64_t id = 0;
  };
  struct Placed {
    ZoltServiceClient client;
    Ticket ticket;
    // Whether the oldest call was given up to make room: it ends with `GIVEN_UP_OVER_LIMIT`.
    bool gave_up_oldest = false;
  };

  // At most `limit` calls are placed at once, on whichever connections. Lives as long as the
  // process, or, with a `grace` of zero, as long as its calls.
  explicit CallsInFlight(OnChange on_change, size_t limit = std::numeric_limits<size_t>::max(),
                         Duration grace = Duration(0));
  ~CallsInFlight();
  CallsInFlight(const CallsInFlight&) = delete;
  CallsInFlight& operator=(const CallsInFlight&) = delete;

  // A place for one call on a copy of the shared client, or "gRPC client not initialized".
  Result<Placed> place();
  // A place for `call`, attached at once, whatever the shared client is. Only for
  // `EndOnDisconnect`, whose rule asks nothing of the connection.
  Ticket enter(const std::weak_ptr<Cancellable>& call);
  // Whether the call of `ticket` still counts: one that was given up need not be started.
  bool counts(Ticket ticket);
  // The call that was started for `ticket`. One that was given up meanwhile is cancelled now.
  void attach(Ticket ticket, const std::weak_ptr<Cancellable>& call);
  // The call of `ticket` has ended: whether it still counted until now, that is, was not given up.
  bool release(Ticket ticket);
  // The calls placed that still count, on every connection.
  size_t size();

  // Applies the rule to every call on a connection other than that of `shared`. Only the stores
  // of the shared client call it, after the store.
  void end_calls_off(const std::optional<ZoltServiceClient>& shared);

 private:
  using Clock = std::chrono::steady_clock;
  struct Placement {
    std::optional<ZoltServiceClient> client;  // none for one that was entered
    std::weak_ptr<Cancellable> call;          // empty until attached
    // When a change left it on a connection that is no longer the shared one: when it is cancelled.
    std::optional<Clock::time_point> leave_by;
  };

  using Calls = std::vector<std::pair<std::weak_ptr<Cancellable>, const char*>>;
  using Leaving = std::vector<std::pair<std::weak_ptr<Cancellable>, Clock::time_point>>;

  // These run under the lock and return the calls to cancel once it is released, now or when
  // their time is up, with the reason.
  void take_calls_off(const std::optional<ZoltServiceClient>& shared, Calls& cancelled,
                      Leaving& leaving);
  void give_up(std::map<uint64_t, Placement>::iterator placed, const char* reason,
               Calls& cancelled);

  const OnChange on_change_;
  const size_t limit_;
  const Duration grace_;
  std::mutex mutex_;
  uint64_t tickets_ = 0;
  std::map<uint64_t, Placement> placed_;  // oldest first
  // Placed, not yet attached, and no longer counting: with the reason to cancel them with.
  std::map<uint64_t, const char*> given_up_;
};

// The status that a cancelled call of a `CallsInFlight` ends with. The server may have taken it.
inline constexpr const char* LOST_WITH_ITS_CONNECTION =
    "the connection that it was sent on was closed or replaced, and the server did not answer in "
    "time";
inline constexpr const char* GIVEN_UP_OVER_LIMIT =
    "given up while too many calls waited for an answer";
inline constexpr const char* ENDED_BY_DISCONNECT =
    "the link that it was made on was ended by DisconnectGrpcClient";

// While one lives, a disconnect is under way: a blocking operation (sync_runtime.h) that begins
// meanwhile is ended as it begins, as those that began before are by emptying the shared client,
// so that none of them keeps the disconnect waiting for its turn.
class Disconnecting {
 public:
  Disconnecting();
  Disconnecting(const Disconnecting&) = delete;
  Disconnecting& operator=(const Disconnecting&) = delete;
  ~Disconnecting();
};

// While one lives on a thread, `get_client` and `get_project_name` on that thread answer with its
// copies, whatever the shared values have become meanwhile: a run that connected a client of its
// own speaks through it, for its own project, in each of its steps.
class OwnLink {
 public:
  OwnLink(ZoltServiceClient client, std::string project);
  OwnLink(const OwnLink&) = delete;
  OwnLink& operator=(const OwnLink&) = delete;
  ~OwnLink();

 private:
  friend Result<ZoltServiceClient> get_client();
  friend std::optional<std::string> get_project_name();

  ZoltServiceClient client_;
  std::string project_;
  const OwnLink* outer_;
};

}  // namespace zolt::grpc_client
