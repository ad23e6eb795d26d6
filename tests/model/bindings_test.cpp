#include <future>

#include "fixture.h"
#include "model/bindings.h"
#include "model/registry.h"

namespace zolt::model {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class Bindings : public Connected {
 protected:
  static std::string resolve(std::string_view key) {
    // The result is a view that may point into this buffer, so it is copied into a string before
    // the buffer goes out of scope.
    KeyBuffer binding;
    return std::string(resolve_model_key(key, binding));
  }
};

TEST_F(Bindings, TheServerGivesTheBindingItselfOrAnObjectThatHoldsIt) {
  // Only a whole JSON object whose exact "binding" member is a string is unwrapped, with escapes
  // decoded and the last duplicate winning. A number, another case, a bare JSON string, trailing
  // text or a byte order mark leaves the value as it came.
  const std::pair<std::string, std::string> answers[] = {
      {"Tank1.Level", "Tank1.Level"},
      {R"({"binding":"Tank1.Level","unit":"m"})", "Tank1.Level"},
      {" \r\n{\"binding\" : \"Tank1\\u002eLevel\"}\t", "Tank1.Level"},
      {R"({"binding":"first","binding":"Tank1.Level"})", "Tank1.Level"},
      {R"({"binding":5})", R"({"binding":5})"},
      {R"({"Binding":"Tank1.Level"})", R"({"Binding":"Tank1.Level"})"},
      {R"("Tank1.Level")", R"("Tank1.Level")"},
      {R"({"binding":"Tank1.Level"} and more)", R"({"binding":"Tank1.Level"} and more)"},
      {"\xEF\xBB\xBF{\"binding\":\"Tank1.Level\"}", "\xEF\xBB\xBF{\"binding\":\"Tank1.Level\"}"},
      {"", ""},
  };
  for (const auto& [value, binding] : answers) {
    // All rounds resolve the same key. Without this the first answer would be served from the
    // cache and the server would not see ten requests.
    clear_model_binding_cache();
    answer_get(value);
    EXPECT_EQ(resolve("@Mixer.Speed"), binding) << value;
  }
  const auto asked = server_.received<GetRequest>(Method::Get);
  ASSERT_EQ(asked.size(), std::size(answers));
  EXPECT_EQ(asked[0].project_name(), "press");
  EXPECT_EQ(asked[0].key(), "Mixer.Speed");
}

TEST_F(Bindings, OnlyTheFirstResolutionAsksTheServer) {
  answer_get("L1.Speed");
  EXPECT_EQ(resolve("@M.Speed"), "L1.Speed");
  // With neither client nor address left, a second request could not succeed, so the same result
  // has to come from the cache.
  grpc_client::GRPC_CLIENT.set({});
  grpc_client::SERVER_ADDR.set({});
  EXPECT_EQ(resolve("@M.Speed"), "L1.Speed");
  EXPECT_EQ(server_.count(Method::Get), 1U);
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(Bindings, ABindingFromARetryIsKeptAndItsConnectionShared) {
  // Status 14 is gRPC's UNAVAILABLE. It fails the first attempt only, and the second gets the
  // standing answer below.
  server_.answer_once(Method::Get, Reply::status(14, "restarting"));
  answer_get("G.V");
  EXPECT_EQ(resolve("@M.K"), "G.V");
  EXPECT_THAT(logged(),
              testing::Contains("INFO [resolve_model_binding] OK Succeeded on attempt 2/3: "
                                "M.K -> G.V (cached)"));
  EXPECT_EQ(resolve("@M.K"), "G.V");
  // The error itself matters little here: the call is made to see which connection it uses. That
  // must be the retry's, `resolved_on[1]`.
  ASSERT_TRUE(get_model_sync("M").error().starts_with("Failed to get model"));
  const auto resolved_on = peers(Method::Get);
  ASSERT_EQ(resolved_on.size(), 2U);
  EXPECT_EQ(peers(Method::GetModel), std::vector{resolved_on[1]});
}

TEST_F(Bindings, AFailedResolutionKeepsTheKeyAndIsNotRemembered) {
  answer_get("ignored", /*success=*/false);
  for (int call = 0; call < 2; ++call) EXPECT_EQ(resolve("@M.K"), "@M.K");
  EXPECT_THAT(logged(), ElementsAre("WARNING Failed to resolve model binding 'M.K': Model binding "
                                    "not found: M.K. Using original key.",
                                    "WARNING Failed to resolve model binding 'M.K': Model binding "
                                    "not found: M.K. Using original key."));
  EXPECT_EQ(server_.count(Method::Get), 2U);
  EXPECT_EQ(cached_binding_count(), 0U);
}

TEST_F(Bindings, OnlyTheFirstByteIsTakenOff) {
  answer_get("G.V");
  // The mark alone leaves an empty key, which is still sent to the server.
  EXPECT_EQ(resolve("@"), "G.V");
  EXPECT_EQ(resolve("@@M.K"), "G.V");
  const auto asked = server_.received<GetRequest>(Method::Get);
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[0].key(), "");
  EXPECT_EQ(asked[1].key(), "@M.K");
}

TEST_F(Bindings, AKeyWithoutTheMarkIsNotCopied) {
  // Comparing data pointers shows that the view refers to the caller's own text. "a@b" shows that
  // the mark counts only as the first byte.
  for (const std::string_view key : {"", "Line1.Speed", "a@b"}) {
    KeyBuffer binding;
    EXPECT_EQ(resolve_model_key(key, binding).data(), key.data());
  }
  EXPECT_EQ(server_.count(Method::Get), 0U);
}

// A host polls a model value while another thread waits for a server that does not answer.
TEST_F(Bindings, AKeptBindingDoesNotWaitForOtherCalls) {
  static constinit std::atomic<bool> released = false;
  server_.handle_bytes(Method::GetModel, [](const std::string&) {
    while (!released) std::this_thread::sleep_for(1ms);
    return Reply::refusal("late");
  });
  cache_binding("M.Speed", "L1.Speed");
  auto waiting = std::async(std::launch::async, [] { return get_model_sync("M"); });
  // Makes sure the other call is already held at the server before the poll begins.
  ASSERT_TRUE(server_.wait_for_calls(Method::GetModel));

  auto polled = std::async(std::launch::async, [] { return resolve("@M.Speed"); });
  const bool answered = polled.wait_for(test::PATIENCE) == std::future_status::ready;
  // Released before any expectation, because the futures cannot finish while the handler is still
  // looping.
  released = true;
  EXPECT_TRUE(answered);
  EXPECT_EQ(polled.get(), "L1.Speed");
  EXPECT_EQ(waiting.get().error(), "Failed to get model: late");
}

TEST_F(Bindings, TheCacheIsSearchedByEntryAndClearedByPlainPrefix) {
  for (const char* key : {"Line1.Speed", "Line10.Speed", "Line2.Speed", "line1.speed"}) {
    cache_binding(key, std::string(key) + ".bound");
  }
  // Storing a key again replaces its binding, so the count stays at four.
  cache_binding("Line2.Speed", "L2.Speed");
  EXPECT_EQ(cached_binding_count(), 4U);
  // The entry name is compared with case: "speed" finds line1.speed and none of the three keys
  // ending in "Speed".
  EXPECT_EQ(find_binding_by_entry("speed"), "line1.speed.bound");
  EXPECT_EQ(find_binding_by_entry("Torque"), std::nullopt);

  // "Line1." takes only Line1.Speed. "Line1" then takes Line10.Speed, since a prefix need not end
  // at a dot. Line2.Speed and line1.speed remain, the two that the last clear reports.
  clear_model_binding_cache("Line1.");
  clear_model_binding_cache("Line1");
  clear_model_binding_cache("Nothing");
  EXPECT_EQ(resolve("@Line2.Speed"), "L2.Speed");
  EXPECT_EQ(find_binding_by_entry("speed"), "line1.speed.bound");
  clear_model_binding_cache();
  EXPECT_EQ(cached_binding_count(), 0U);
  EXPECT_THAT(
      logged(),
      ElementsAre("INFO [clear_model_binding_cache] Cleared 1 cache entries for flow: Line1.",
                  "INFO [clear_model_binding_cache] Cleared 1 cache entries for flow: Line1",
                  "INFO [clear_model_binding_cache] Cleared 0 cache entries for flow: "
                  "Nothing",
                  "INFO [clear_model_binding_cache] Cleared all 2 cache entries"));
}

}  // namespace
}  // namespace zolt::model
