#include "rest/repository.h"

#include "base/text.h"
#include "logger/log.h"
#include "rest/http_client.h"
#include "types/json_reader.h"

namespace zolt::rest {
namespace {

constexpr std::string_view REPOSITORY_BASE = "http://127.0.0.1:8000";

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

PushOutcome push_repo(std::string_view directory, std::string_view version, Duration limit) {
  log.info("PushRepo: root={}, version={}", directory, version);
  std::string body = R"({"directory":)";
  append_json_string(body, directory);
  body += R"(,"version":)";
  append_json_string(body, version);
  body += '}';

  const auto answer = HttpClient(limit).post(fmt::format("{}/api/v1/push", REPOSITORY_BASE), body);
  if (!answer) {
    PushOutcome outcome{-2, "Failed to connect to zolt service: " + answer.error()};
    log.error("{}", outcome.error);
    return outcome;
  }
  if (answer->ok()) {
    log.info("PushRepo OK via REST API");
    return {};
  }
  PushOutcome outcome{-1, fmt::format("Push API returned {}: {}", answer->status,
                                      answer->complete ? utf8_lossy(answer->body) : "")};
  log.error("PushRepo failed: {}", outcome.error);
  return outcome;
}

std::string get_repo_version(std::string_view repository, Duration limit) {
  if (repository == "." || repository == "..") return std::string(UNKNOWN_VERSION);
  const auto answer = HttpClient(limit).get(
      fmt::format("{}/api/v1/version/{}", REPOSITORY_BASE, percent_encoded(repository)));
  if (!answer || !answer->ok() || !answer->complete) return std::string(UNKNOWN_VERSION);

  constexpr std::string_view NAMES[] = {"version"};
  types::JsonField version;
  if (!types::read_json_fields(answer->body, NAMES, {&version, 1}) || !version.is_text()) {
    return std::string(UNKNOWN_VERSION);
  }
  return std::move(version.value);
}

std::string percent_encoded(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      encoded += c;
    } else {
      fmt::format_to(std::back_inserter(encoded), "%{:02X}", byte);
    }
  }
  return encoded;
}

}  // namespace zolt::rest
