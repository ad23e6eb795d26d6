// How the three model calls reach the server: first over the shared client, then over fresh
// connections, of which one that succeeds replaces the shared client.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/workers.h"
#include "grpc_client/link.h"

namespace zolt::model {

inline constexpr int MODEL_RPC_MAX_ATTEMPTS = 3;
inline constexpr Duration MODEL_RPC_RETRY_DELAY{500};

// The attempts at one call, made by one thread under SYNC_RUNTIME.
class Attempts {
 public:
  using Client = grpc_client::ZoltServiceClient;
  // Writes the caller's line before the call of an attempt, given its number.
  using Announce = std::function<void(int)>;

  // `prefix`, a literal, begins every log line.
  explicit Attempts(std::string_view prefix, Duration retry_delay = MODEL_RPC_RETRY_DELAY)
      : prefix_(prefix), retry_delay_(retry_delay) {}

  // The first answer, whatever it says, or the failure that ended the attempts.
  template <class Request, class Response>
  Result<Response> call(grpc_client::CallResult<Response> (Client::*method)(const Request&) const,
                        const Request& request, const Announce& announce = {}) {
    Response answer;
    ZOLT_TRY(run([&](const Client& client) -> grpc_client::CallResult<> {
      if (announce) announce(attempt_);
      ZOLT_ASSIGN(answer, (client.*method)(request));
      return {};
    }));
    return answer;
  }

  // Whether the answer came on a later attempt than the first.
  bool retried() const { return attempt_ > 1; }
  // For a success that was retried: shares its connection while the shared client is still the
  // one that the attempts began with (a client that another thread stored since stays), and logs
  // the success with `outcome`.
  void adopt_connection(std::string_view outcome) const;

 private:
  Result<> run(const std::function<grpc_client::CallResult<>(const Client&)>& call);
  Result<Client> first_client();
  Result<Client> fresh_client(std::string_view address) const;

  std::string_view prefix_;
  Duration retry_delay_;
  // What the fresh connections of all the attempts share.
  Budget connecting_{grpc_client::FRESH_CONNECT_LIMIT};
  int attempt_ = 1;
  std::optional<Client> began_with_;  // the shared client at the first attempt, if any
  std::optional<Client> answered_on_;
};

}  // namespace zolt::model
