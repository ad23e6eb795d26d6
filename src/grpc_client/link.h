// What the process knows of its zolt server. The three values are independent: each lock is held
// for one copy or store, and never with another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// Stores or empties the shared client. The reports that still wait for an answer on the one it
// replaces are given up, so that nothing waits behind a connection that is gone.
void set_shared_client(std::optional<ZoltServiceClient> client);

// Which link the host has: its `DisconnectGrpcClient` ends one with `end_host_link`. A run of a
// link that tells the host about it, such as the status stream, notes the link it began on and
// tells only while that is still the host's, asked once the request callback's slot is held.
uint64_t host_link();
void end_host_link();

// A copy of the shared client, or "gRPC client not initialized". Never connects.
Result<ZoltServiceClient> get_client();
std::optional<std::string> get_project_name();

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
