#include <future>

#include "fixture.h"
#include "model/bindings.h"
#include "model/registry.h"

namespace zolt::model {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// An owned copy of what the update callback is given, since its arguments are only pointers. The
// defaulted equality compares the entries in order, duplicates included.
struct Notice {
  std::string flow_key;
  std::string model_name;
  ModelEntries entries;
  bool operator==(const Notice&) const = default;
};
constinit Lazy<test::Recorder<Notice>> NOTICES;

void record_notice(const char* flow_key, const char* model_name, const FfiModelEntry* entries,
                   uint32_t count) {
  Notice notice{flow_key, model_name, {}};
  for (uint32_t i = 0; i < count; ++i)
    notice.entries.emplace_back(entries[i].name, entries[i].binding);
  NOTICES->add(std::move(notice));
}

// "Speed" appears twice, so a request or notice that merged entries by name would not match this
// list.
const ModelEntries ENTRIES{{"Speed", "Line1.Speed"}, {"Speed", "Line1.Speed2"}, {"Mode", "L.M"}};

class Registry : public Connected {};

TEST_F(Registry, AnAcceptedModelIsSentWholeAndReachesTheHost) {
  SetModelUpdateCallback(record_notice);
  logged();
  EXPECT_EQ(register_model_sync("Line1.Main", "Mixer", ENTRIES), true);
  EXPECT_THAT(logged(),
              ElementsAre("INFO Registering model to server: Mixer",
                          "INFO Model registered successfully: OK",
                          "INFO Triggering model update callback for C#",
                          "INFO notify_model_update: Notifying model update for "
                          "Line1.Main/Mixer",
                          "INFO notify_model_update: C# callback completed successfully"));
  EXPECT_THAT(NOTICES->items(), ElementsAre(Notice{"Line1.Main", "Mixer", ENTRIES}));

  const auto sent = server_.received<RegisterModelRequest>(Method::RegisterModel);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].project_name(), "press");
  EXPECT_EQ(sent[0].flow_key(), "Line1.Main");
  EXPECT_EQ(sent[0].model_name(), "Mixer");
  ModelEntries entries;
  for (const auto& entry : sent[0].entries()) entries.emplace_back(entry.name(), entry.binding());
  EXPECT_EQ(entries, ENTRIES);
}

TEST_F(Registry, ARefusalIsNoErrorAndTellsTheHostNothing) {
  SetModelUpdateCallback(record_notice);
  logged();
  // A refusal by the server is a result of false, not an error value. Its text goes to the log.
  server_.answer(Method::RegisterModel, Reply::refusal("duplicate model"));
  EXPECT_EQ(register_model_sync("F", "M", ENTRIES), false);
  EXPECT_THAT(logged(), ElementsAre("INFO Registering model to server: M",
                                    "ERROR Failed to register model: duplicate model"));
  EXPECT_THAT(NOTICES->items(), IsEmpty());
}

TEST_F(Registry, ARetriedRegistrationSaysWhichAttemptItIs) {
  // Status 14 is gRPC's UNAVAILABLE, which leads to another attempt. The standing answer then
  // accepts the model.
  server_.answer_once(Method::RegisterModel, Reply::status(14, "restarting"));
  EXPECT_EQ(register_model_sync("F", "M", ENTRIES, 1ms), true);
  const Lines lines = logged();
  // No callback is set in this test. That gives a warning and leaves the registration successful.
  EXPECT_THAT(lines,
              testing::IsSupersetOf({
                  "INFO [register_model] Retry attempt 2/3: Registering model: M",
                  "INFO [register_model] OK Succeeded on attempt 2/3: OK",
                  "WARNING notify_model_update: No callback registered, skipping notification",
              }));
}

// The host's callback waits for another of its threads that asks the server something.
TEST_F(Registry, TheCallbackMayWaitForBlockingCallsOfOtherThreads) {
  static constinit std::atomic<bool> answered = false;
  SetModelUpdateCallback([](const char*, const char*, const FfiModelEntry*, uint32_t) {
    // The callback replaces itself while it is running. The first registration is therefore not
    // recorded but the second, "M2", is, which gives the one notice counted at the end.
    SetModelUpdateCallback(record_notice);
    char* text = nullptr;
    // If the library held a lock or its only worker during the callback, this call could not
    // finish, the wait would run out and `answered` would stay false.
    auto other = std::async(std::launch::async, [&] { return GetModelDefinition("M", &text); });
    answered = other.wait_for(test::PATIENCE) == std::future_status::ready;
  });
  answer_model("M", {});
  EXPECT_EQ(register_model_sync("F", "M", ENTRIES), true);
  EXPECT_TRUE(answered);
  EXPECT_EQ(register_model_sync("F", "M2", ENTRIES), true);
  EXPECT_EQ(NOTICES->items().size(), 1U);
}

TEST_F(Registry, ADefinitionIsCompactOrderedAndEscaped) {
  answer_model("Mixer v2",
               {{"Quote\"Back\\slash", "a/b"}, {"Line\nTab\t\x01", "\x7f\xc3\xa9"}, {"", ""}});
  EXPECT_EQ(get_model_sync("Mixer"),
            "{\"ModelName\":\"Mixer v2\",\"Entries\":["
            "{\"Name\":\"Quote\\\"Back\\\\slash\",\"Binding\":\"a/b\"},"
            "{\"Name\":\"Line\\nTab\\t\\u0001\",\"Binding\":\"\x7f\xc3\xa9\"},"
            "{\"Name\":\"\",\"Binding\":\"\"}]}");
  answer_model("Empty", {});
  EXPECT_EQ(get_model_sync("Empty"), "{\"ModelName\":\"Empty\",\"Entries\":[]}");
  const auto asked = server_.received<GetModelRequest>(Method::GetModel);
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[0].project_name(), "press");
  EXPECT_EQ(asked[0].model_name(), "Mixer");
}

TEST_F(Registry, TheServerMayHaveNoSuchModel) {
  server_.answer_once(Method::GetModel, Reply::refusal(""));
  EXPECT_EQ(get_model_sync("M").error(), "Failed to get model: ");
  GetModelResponse refusal_with_model;
  // The success flag is left at its default of false, which outweighs the model that is present.
  refusal_with_model.mutable_model()->set_model_name("M");
  server_.answer_once(Method::GetModel, Reply::of(refusal_with_model));
  EXPECT_EQ(get_model_sync("M").error(), "Failed to get model: ");
  GetModelResponse without_model;
  // Success without a model is a separate error, and it names the model that was asked for.
  without_model.set_success(true);
  server_.answer_once(Method::GetModel, Reply::of(without_model));
  EXPECT_EQ(get_model_sync("M").error(), "Model not found: M");
  EXPECT_EQ(server_.count(Method::GetModel), 3U);
}

TEST_F(Registry, PreloadingKeysTheBindingsByTheRequestedName) {
  // The cache keys use the requested "Mixer", not the name in the answer. Three entries give two
  // keys: "Mixer.Speed", where the later L1.Speed2 wins, and "Mixer." for the empty name. The
  // result counts entries, so it is 3.
  answer_model("Other name", {{"Speed", "L1.Speed"}, {"Speed", "L1.Speed2"}, {"", ""}});
  EXPECT_EQ(preload_model_bindings_sync("Flow1", "Mixer"), 3U);
  // The flow key is not part of the cache key, so preloading for another flow adds nothing.
  EXPECT_EQ(preload_model_bindings_sync("Flow2", "Mixer"), 3U);
  EXPECT_EQ(cached_binding_count(), 2U);
  KeyBuffer binding;
  EXPECT_EQ(resolve_model_key("@Mixer.Speed", binding), "L1.Speed2");
  // An empty binding counts as kept: it is returned as it is, without asking the server.
  EXPECT_EQ(resolve_model_key("@Mixer.", binding), "");
  EXPECT_THAT(logged(), testing::Contains(
                            "INFO [preload_model_bindings] Successfully pre-loaded 3 bindings for "
                            "model: Mixer"));
  EXPECT_EQ(server_.count(Method::Get), 0U);

  server_.answer(Method::GetModel, Reply::refusal("gone"));
  EXPECT_EQ(preload_model_bindings_sync("Flow1", "Mixer").error(), "Failed to get model: gone");
  // A failed preload leaves the bindings that were there before.
  EXPECT_EQ(cached_binding_count(), 2U);
}

}  // namespace
}  // namespace zolt::model
