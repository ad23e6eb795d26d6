#include "model/attempts.h"

#include "lifetime/lifetime.h"
#include "logger/log.h"

namespace zolt::model {
namespace {

Result<std::string> server_address() {
  auto address = grpc_client::SERVER_ADDR.get();
  if (!address) return fail("Server address not set");
  return *std::move(address);
}

bool may_pass(grpc_client::StatusCode code) {
  return code == grpc_client::StatusCode::Unavailable || code == grpc_client::StatusCode::Unknown;
}

}  // namespace

Result<Attempts::Client> Attempts::first_client() {
  if (auto shared = grpc_client::get_client()) {
    began_with_ = *shared;
    return shared;
  }
  log.warn("{}gRPC client not initialized on attempt 1, creating fresh connection", prefix_);
  return server_address().and_then(
      [&](const std::string& address) { return Client::connect(address, connecting_.left()); });
}

Result<Attempts::Client> Attempts::fresh_client(std::string_view address) const {
  log.info("{}Creating fresh gRPC connection (attempt {}/{})...", prefix_, attempt_,
           MODEL_RPC_MAX_ATTEMPTS);
  auto client = Client::connect(address, connecting_.left());
  if (client) {
    log.info("{}OK Fresh connection established on attempt {}", prefix_, attempt_);
  } else {
    log.warn("{}ERR Connection failed on attempt {}/{}: {}", prefix_, attempt_,
             MODEL_RPC_MAX_ATTEMPTS, client.error());
  }
  return client;
}

Result<> Attempts::run(const std::function<grpc_client::CallResult<>(const Client&)>& call) {
  Result<Client> client = first_client();
  ZOLT_TRY(client);
  std::string failed;  // the last attempt's failure
  while (true) {
    // On the exiting thread every attempt is refused alike (lifetime.h).
    const bool is_last = attempt_ == MODEL_RPC_MAX_ATTEMPTS || lifetime::exits_here();
    if (client) {
      const auto called = call(*client);
      if (called) break;
      const grpc_client::Status& status = called.error();
      if (is_last || !may_pass(status.code)) {
        log.error("{}ERR RPC failed (attempt {}/{}): {}", prefix_, attempt_, MODEL_RPC_MAX_ATTEMPTS,
                  status);
        return tl::unexpected(status.display());
      }
      log.warn("{}RPC failed (attempt {}/{}): {} - Retrying...", prefix_, attempt_,
               MODEL_RPC_MAX_ATTEMPTS, status);
      failed = status.display();
    } else if (is_last) {
      return tl::unexpected(client.error());
    } else {
      failed = client.error();
    }
    // A disconnect ends the attempts with the last one's failure.
    if (!grpc_client::Blocking::pause(retry_delay_)) return tl::unexpected(failed);
    ++attempt_;
    ZOLT_ASSIGN(const std::string address, server_address());
    client = fresh_client(address);
  }
  answered_on_ = *std::move(client);
  return {};
}

void Attempts::adopt_connection(std::string_view outcome) const {
  grpc_client::replace_shared_client(began_with_, answered_on_);
  log.info("{}OK Succeeded on attempt {}/{}: {}", prefix_, attempt_, MODEL_RPC_MAX_ATTEMPTS,
           outcome);
}

}  // namespace zolt::model
