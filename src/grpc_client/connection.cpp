#include "grpc_client/connection.h"

#include "base/clock.h"
#include "grpc_client/heartbeat.h"
#include "grpc_client/link.h"
#include "grpc_client/status_subscription.h"
#include "lifetime/lifetime.h"
#include "logger/log.h"

namespace zolt::grpc_client {
namespace {

constexpr int ATTEMPTS_PER_WAITING_LINE = 5;

Result<> connect_grpc_client(const std::string& address, const std::string& project, Duration pause,
                             Duration span) {
  const auto endpoint = Endpoint::parse(address);
  if (!endpoint) return fail("invalid gRPC server address");
  PROJECT_NAME.set(project);
  SERVER_ADDR.set(address);

  // A server that accepts and never answers would otherwise hold each attempt for as long as
  // gRPC's own connect time-out, about 20 s.
  const Budget budget(span);
  int attempt = 1;
  for (;; ++attempt) {
    if (auto channel = Channel::connect(*endpoint, budget.left())) {
      set_shared_client(ZoltServiceClient(*std::move(channel)));
      if (attempt == 1) {
        log.info("gRPC client connected: {}", address);
      } else {
        log.info("gRPC client connected after {}s: {}", budget.seconds_told(attempt), address);
      }
      return {};
    }
    // On the exiting thread every attempt is refused alike (lifetime.h).
    if (attempt == CONNECT_ATTEMPTS || budget.spent() || lifetime::exits_here()) break;
    if (attempt == 1 || attempt % ATTEMPTS_PER_WAITING_LINE == 0) {
      log.info("Waiting for gRPC server... ({}s) {}", budget.seconds_told(attempt), address);
    }
    // A disconnect ends the attempts: no client of the link it ended is stored.
    if (!Blocking::pause(budget.pause_within(pause)) || budget.spent()) break;
  }
  return fail("failed to connect to gRPC server after {}s: {}", budget.seconds_told(attempt),
              address);
}

// The connection, when it has to make one, and the call get what is left of `budget`.
bool health_check(const Budget& budget) {
  auto client = get_client();
  if (!client) {
    const auto address = SERVER_ADDR.get();
    if (!address) return false;
    client = ZoltServiceClient::connect(*address, budget.left());
    if (!client) return false;
    // A client that another thread stored meanwhile stays, and this one only asks.
    replace_shared_client(std::nullopt, *client);
  }
  const auto response = client->health({}, budget.left());
  return response && response->healthy();
}

}  // namespace

Result<> init_grpc_client(const std::string& address, const std::string& project, Duration pause,
                          Duration budget) {
  return SYNC_RUNTIME.run([&] { return connect_grpc_client(address, project, pause, budget); });
}

bool health_check_sync(const Budget& budget) {
  return SYNC_RUNTIME.run([&] { return health_check(budget); });
}

void stop_link_streams() {
  stop_heartbeat_monitoring();
  stop_status_subscription();
  // Taking a turn lets a connection loop on another thread finish first, and stops a heartbeat or
  // a stream that a turn started meanwhile.
  SYNC_RUNTIME.run([] {
    stop_heartbeat_monitoring();
    stop_status_subscription();
    LAST_HEARTBEAT.set({});
  });
}

void disconnect_grpc_client() {
  stop_heartbeat_monitoring();
  stop_status_subscription();
  // Before the turn: emptying the shared client ends every blocking call in flight or waiting for
  // its turn (link.h), and one that begins until the turn is over ends as it begins, so that the
  // turn comes free at once whatever the server does.
  const Disconnecting disconnecting;
  SERVER_ADDR.set({});
  PROJECT_NAME.set({});
  set_shared_client({});
  // In the same turn as the streams are stopped, so that the client of a connection loop on another
  // thread goes too.
  SYNC_RUNTIME.run([] {
    stop_link_streams();
    set_shared_client({});
    PROJECT_NAME.set({});
    SERVER_ADDR.set({});
  });
}

}  // namespace zolt::grpc_client
