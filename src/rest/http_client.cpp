#include "rest/http_client.h"

#include <vector>

#include <curl/curl.h>

#include "base/guarded.h"
#include "lifetime/lifetime.h"

namespace zolt::rest {
namespace {

struct HandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

size_t append_body(char* bytes, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(bytes, size * count);
  return size * count;
}

// "Expect: 100-continue" would hold a larger body back for a second, for a server that never says
// continue.
curl_slist* json_headers() {
  static curl_slist* const headers = [] {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    return curl_slist_append(list, "Expect:");
  }();
  return headers;
}

}  // namespace

// Each handle keeps its own connections alive, and serves one request at a time.
struct HttpClient::Handles {
  Duration limit;
  Guarded<std::vector<Handle>> idle;

  Handle take() {
    auto handle = idle.with([](std::vector<Handle>& handles) {
      Handle last;
      if (!handles.empty()) {
        last = std::move(handles.back());
        handles.pop_back();
      }
      return last;
    });
    if (handle || !lifetime::curl_started()) return handle;
    handle.reset(curl_easy_init());
    if (handle) configure(handle.get());
    return handle;
  }

  // What every request of the client shares.
  void configure(CURL* curl) const {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // An empty proxy overrides `http_proxy` and the others, which would be obeyed even for
    // loopback.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  }

  // A handle holds its connection and the two sockets of its own wake-up, so the handles of a
  // burst are not all kept: the ones beyond this are cleaned up, after the lock.
  static constexpr size_t MAX_IDLE = 4;

  void give_back(Handle handle) {
    idle.with([&](std::vector<Handle>& handles) {
      if (handles.size() < MAX_IDLE) handles.push_back(std::move(handle));
    });
  }
};

HttpClient::HttpClient(Duration limit) : handles_(std::make_shared<Handles>()) {
  handles_->limit = limit;
}

Result<HttpAnswer> HttpClient::send(const char* method, const std::string& url,
                                    std::optional<std::string_view> json) const {
  Handle handle = handles_->take();
  if (!handle) return fail("the HTTP client cannot be made");
  CURL* const curl = handle.get();

  HttpAnswer answer;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // A handle keeps its options from one request to the next, so each sets all that may differ.
  if (json) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, json_headers());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json->data());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode sent = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // Nothing that the handle keeps may point into this call.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  handles_->give_back(std::move(handle));

  if (sent == CURLE_OK) return answer;
  if (answer.status != 0) {
    answer.complete = false;
    return answer;
  }
  return fail("{}", error[0] != '\0' ? error : curl_easy_strerror(sent));
}

}  // namespace zolt::rest
