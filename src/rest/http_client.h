// Blocking HTTP/1.1 over clear text, for the server's REST interface. Proxies are never used and
// nothing is retried; an "https://" address fails at once, so nothing meant for TLS goes out plain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/workers.h"

namespace zolt::rest {

struct HttpAnswer {
  long status = 0;
  std::string body;
  // False when the status came but the body did not, within the limit.
  bool complete = true;

  bool ok() const { return status >= 200 && status <= 299; }
};

// Copies share one set of connections, which are kept alive between requests. Safe from any number
// of threads at once: a request never waits for another.
class HttpClient {
 public:
  // `limit` covers a whole request: connecting, sending and reading the answer.
  explicit HttpClient(Duration limit);

  // A request with a body sends it as "application/json". Fails with the transport's text when no
  // status came back.
  Result<HttpAnswer> get(const std::string& url) const { return send("GET", url, std::nullopt); }
  Result<HttpAnswer> post(const std::string& url, std::string_view json) const {
    return send("POST", url, json);
  }
  Result<HttpAnswer> put(const std::string& url, std::string_view json) const {
    return send("PUT", url, json);
  }

 private:
  Result<HttpAnswer> send(const char* method, const std::string& url,
                          std::optional<std::string_view> json) const;

  struct Handles;
  std::shared_ptr<Handles> handles_;
};

}  // namespace zolt::rest
