// The model functions as a host calls them, over values in a real shared memory.
#include <future>

#include "fixture.h"
#include "logger/log.h"
#include "memory/storage.h"
#include "memory/view.h"
#include "model/bindings.h"
#include "standin/os.h"

namespace zolt::model {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

// Datatype codes for the layouts below, where they go with lengths of 2, 4 and 16 bytes in this
// order.
constexpr int32_t UNSIGNED_16 = 16;
constexpr int32_t UNSIGNED_32 = 17;
constexpr int32_t TEXT = 2;

// The not-found callback is a plain function pointer and cannot capture, so what it hears is
// collected in this global as "group|message".
constinit Lazy<test::Recorder<std::string>> MISSES;

// Adds a group "Line1" in shared memory to the connected library. Speed takes bytes 0 to 1, Name 8
// to 23 and Count 24 to 27. Bytes 4 to 7 stay free for the guarded value that one test adds.
class ModelExports : public Connected {
 protected:
  ModelExports() {
    EXPECT_TRUE(memory::open_shared_memory_map());
    EXPECT_TRUE(memory::create_memory_group("Line1"));
    add("Line1", "Speed", {.offset = 0, .length = 2, .datatype = UNSIGNED_16});
    add("Line1", "Name", {.offset = 8, .length = 16, .datatype = TEXT});
    add("Line1", "Count", {.offset = 24, .length = 4, .datatype = UNSIGNED_32});
    // Low byte first: 0x39 + 0x30 * 256 = 57 + 12288 = 12345.
    memory_.write(0, std::string("\x39\x30", 2));  // 12345
    SetKeyNotFoundCallback([](const char* group, const char* message) {
      MISSES->add(std::string(group) + "|" + message);
    });
    // Drops the lines that the setup logged, so that a test can compare the log with an exact
    // list.
    logged();
  }

  static void add(std::string_view group, std::string_view message, memory::ValueLayout layout) {
    EXPECT_TRUE(memory::add_message_to_group({group, message}, {.layout = layout}));
  }

  standin::SharedMemory memory_;
};

TEST_F(ModelExports, AValueIsReadThroughItsBinding) {
  cache_binding("Mixer.Speed", "Line1.Speed");
  cache_binding("Mixer.Name", "Line1.Name");
  char* out = nullptr;
  // The result is the length of the text: "12345" gives 5. An empty text gives 0, which differs
  // from the -1 of a failed read.
  EXPECT_EQ(GetModelValue("Mixer", "Speed", &out), 5);
  EXPECT_STREQ(out, "12345");
  EXPECT_EQ(GetModelValue("Mixer", "Name", &out), 0);
  EXPECT_STREQ(out, "");
  // A null out pointer is accepted, and the length is still returned.
  EXPECT_EQ(GetModelValue("Mixer", "Speed", nullptr), 5);
  EXPECT_THAT(logged(), IsEmpty());
  EXPECT_EQ(server_.count(Method::Get), 0U);
}

// The text that `GetModelValue` returns is its own: a log callback that reads another value while
// the read logs at DEBUG leaves it alone.
TEST_F(ModelExports, AReadInsideTheLogCallbackLeavesTheResultAlone) {
  // The inner read yields an empty text. If both reads shared one buffer, it would overwrite the
  // outer "12345" before the comparison.
  cache_binding("Mixer.Speed", "Line1.Speed");
  cache_binding("Mixer.Name", "Line1.Name");
  // Lowers the threshold so that the read itself logs and thereby enters the callback while it is
  // still under way.
  logger::THRESHOLD = logger::Level::Debug;
  SetSysMessageCallback([](const char*, const char*) {
    char* out = nullptr;
    GetModelValue("Mixer", "Name", &out);
  });
  char* out = nullptr;
  EXPECT_EQ(GetModelValue("Mixer", "Speed", &out), 5);
  EXPECT_STREQ(out, "12345");
}

TEST_F(ModelExports, AReadThatCannotBeMadeLeavesTheOutTextAlone) {
  // A resolved key needs exactly one dot. "Speed" has none and "Line1.Speed.x" has two, so both
  // are refused for their form. "Line1.Torque" is well formed but names no message in the group.
  cache_binding("M.NoDot", "Speed");
  cache_binding("M.TwoDots", "Line1.Speed.x");
  cache_binding("M.Missing", "Line1.Torque");
  const struct {
    const char* model;
    const char* key;
    const char* line;
  } cases[] = {
      {nullptr, "Speed", "WARNING GetModelValue: Empty model or key"},
      {"M", "", "WARNING GetModelValue: Empty model or key"},
      {"M", "NoDot", "WARNING GetModelValue: Resolved key has no dot separator: Speed"},
      {"M", "TwoDots", "WARNING GetModelValue: Invalid resolved key format: Line1.Speed.x"},
      {"M", "Missing",
       "WARNING GetModelValue: FAILED - Line1.Torque - Error: Not exists: Line1.Torque"},
  };
  for (const auto& [model, key, line] : cases) {
    // Starts from null in each round, so a null afterwards shows that the failed call did not
    // write to it.
    char* out = nullptr;
    EXPECT_EQ(GetModelValue(model, key, &out), -1) << line;
    EXPECT_EQ(out, nullptr);
    EXPECT_THAT(logged(), Contains(line));
  }
  // Only the last case gets as far as the lookup in memory, so the not-found callback hears of
  // that one alone.
  EXPECT_THAT(MISSES->items(), ElementsAre("Line1|Torque"));
}

TEST_F(ModelExports, AnUnresolvedKeyIsReadAsAMessageOfTheModelsGroup) {
  // A refused resolution leaves the key as "@M.K". The read splits it at its dot and looks for
  // message "K" in group "@M", which is what the callback reports.
  answer_get("", /*success=*/false);
  char* out = nullptr;
  EXPECT_EQ(GetModelValue("M", "K", &out), -1);
  EXPECT_THAT(MISSES->items(), ElementsAre("@M|K"));
  // Here the unresolved key is a failure and is not handed out as if it were a binding.
  EXPECT_EQ(GetModelBinding("M", "K", &out), -1);
  // A dot in the model name gives "@A.B.K" with two dots, so this read fails on the form of the
  // key and adds no further miss.
  EXPECT_EQ(GetModelValue("A.B", "K", &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_THAT(logged(), testing::IsSupersetOf(
                            {"WARNING GetModelBinding: Could not resolve binding for @M.K",
                             "WARNING GetModelValue: Invalid resolved key format: @A.B.K"}));
}

TEST_F(ModelExports, ABindingIsHandedOutAsItIs) {
  answer_get("NoDotAtAll");
  char* out = nullptr;
  // The form of the binding is not checked here, unlike in a read of the value: a text without a
  // dot is returned with its length of 10.
  EXPECT_EQ(GetModelBinding("M", "K", &out), 10);
  EXPECT_STREQ(out, "NoDotAtAll");
  // The failed call leaves the pointer alone, so it still shows the text of the call before.
  EXPECT_EQ(GetModelBinding("M", nullptr, &out), -1);
  EXPECT_STREQ(out, "NoDotAtAll");
}

TEST_F(ModelExports, AValueIsWrittenThroughItsBindingAndNoCallbackHearsOfIt) {
  static constinit std::atomic<int> sets = 0;
  // The callback can capture nothing, hence the static counter. It must still be zero at the end,
  // after successful and failed writes alike.
  SetRequestSetCallback(
      [](const char*, const char*, const char*, const char*, const char*, const char*) { ++sets; });
  cache_binding("Mixer.Count", "Line1.Count");
  // Writes 500 with flag 0 and then 501 with flag 1. Both succeed, and the second value shows that
  // its write reached memory too.
  for (const int32_t flag : {0, 1}) {
    EXPECT_EQ(SetModelValue("Mixer", "Count", std::to_string(500 + flag).c_str(), flag), 1);
  }
  // 501 is 0x01F5, stored low byte first as F5 01 00 00. The explicit length keeps the zero bytes,
  // at which a plain literal would end.
  const std::string written("\xF5\x01\0\0", 4);
  EXPECT_EQ(memory_.read(24, 4), written);
  // "fast" cannot be converted to the unsigned datatype. The write fails as a whole, and the bytes
  // of 501 stay in place.
  EXPECT_EQ(SetModelValue("Mixer", "Count", "fast", 0), -1);
  EXPECT_EQ(SetModelValue("Mixer", nullptr, "1", 0), -1);
  EXPECT_EQ(memory_.read(24, 4), written);
  EXPECT_THAT(logged(), testing::IsSupersetOf({"WARNING SetModelValue: FAILED - Line1.Count = fast",
                                               "WARNING SetModelValue: Empty model or key"}));
  EXPECT_EQ(sets, 0);
}

TEST_F(ModelExports, AGuardedValueIsHandedToTheServerInstead) {
  // `set_rule_exists` is what changes the route: the write becomes a message to the server, and
  // these four bytes are not touched.
  add("Line1", "Guarded",
      {.offset = 4, .length = 4, .datatype = UNSIGNED_32, .set_rule_exists = true});
  cache_binding("Mixer.Guarded", "Line1.Guarded");
  EXPECT_EQ(SetModelValue("Mixer", "Guarded", "7", 0), 1);
  // From here on the server refuses, and its refusal turns the result into -1.
  server_.answer(Method::SendLocalMessage, Reply::refusal("set(\"a\",\"b\")"));
  EXPECT_EQ(SetModelValue("Mixer", "Guarded", "8", 0), -1);
  const auto sent = server_.received<SendLocalMessageRequest>(Method::SendLocalMessage);
  ASSERT_EQ(sent.size(), 2U);
  // The command carries the group and message of the binding, not the model's own names "Mixer"
  // and "Guarded".
  EXPECT_EQ(sent[0].message(), "set Line1 Guarded 7");
  EXPECT_EQ(memory_.read(4, 4), std::string(4, '\0'));
  char* out = nullptr;
  // The text of the refusal is not kept as a set rule message, even though it has the look of one.
  EXPECT_EQ(GetLastSetRuleMessage(&out), -1);
}

TEST_F(ModelExports, GetAndSetTakeTheSameRoute) {
  answer_get(R"({"binding":"Line1.Count"})");
  // The mark may stand on the message with the model as the group, or, as in the next call, before
  // the whole key with an empty group. Both mean the model key Mixer.Count.
  EXPECT_EQ(Set("Mixer", "@Count", "42", 0), 1);
  char* out = nullptr;
  EXPECT_EQ(Get("", "@Mixer.Count", &out), 2);
  EXPECT_STREQ(out, "42");
  EXPECT_EQ(GetModelValue("Mixer", "Count", &out), 2);
  // Only the first call asks the server. The two reads that follow find the binding that the write
  // left in the cache.
  EXPECT_EQ(server_.count(Method::Get), 1U);
}

TEST_F(ModelExports, RegisteringChecksItsArgumentsBeforeTheServerHearsOfThem) {
  const FfiModelEntry valid[] = {{"Speed", "Line1.Speed"}};
  const FfiModelEntry unusable[] = {{"", "Line1.Speed"}, {"Speed", nullptr}};
  // The checks run in a fixed order: names first, then the array and its count, then the single
  // entries. The second call breaks two rules, an empty name and a null array, and logs only the
  // first.
  EXPECT_EQ(RegisterModel(nullptr, "M", valid, 1), 0);
  EXPECT_EQ(RegisterModel("F", "", nullptr, 1), 0);
  EXPECT_EQ(RegisterModel("F", "M", nullptr, 3), 0);
  EXPECT_EQ(RegisterModel("F", "M", valid, 0), 0);
  EXPECT_EQ(RegisterModel("F", "M", valid, -1), 0);
  // Unusable entries are skipped one by one with a warning. It becomes an error only because none
  // of the two is left.
  EXPECT_EQ(RegisterModel("F", "M", unusable, 2), 0);
  EXPECT_THAT(logged(),
              ElementsAre("ERROR RegisterModel: flow_key or model_name is empty",
                          "ERROR RegisterModel: flow_key or model_name is empty",
                          "ERROR RegisterModel: invalid entries or entry_count",
                          "ERROR RegisterModel: invalid entries or entry_count",
                          "ERROR RegisterModel: invalid entries or entry_count",
                          "WARNING RegisterModel: skipping entry with empty name or binding",
                          "WARNING RegisterModel: skipping entry with empty name or binding",
                          "ERROR RegisterModel: no valid entries"));
  EXPECT_EQ(server_.count(Method::RegisterModel), 0U);
}

TEST_F(ModelExports, RegisteringSendsTheUsableEntriesAsTheyWereConverted) {
  static constinit Lazy<test::Recorder<std::string>> notices;
  SetModelUpdateCallback(
      [](const char* flow, const char* model, const FfiModelEntry* entries, uint32_t count) {
        std::string notice = fmt::format("{} {} {}", flow, model, count);
        for (uint32_t i = 0; i < count; ++i)
          notice += fmt::format(" {}={}", entries[i].name, entries[i].binding);
        notices->add(std::move(notice));
      });
  // The entry without a name is dropped, and the byte FF, which is not valid UTF-8, becomes
  // U+FFFD, the bytes EF BF BD. Two of the three entries remain.
  const FfiModelEntry entries[] = {{"A", "G.A"}, {"", "G.B"}, {"C\xFF", "G.C"}};
  EXPECT_EQ(RegisterModel("F", "M", entries, 3), 1);
  // The host is told of the converted entries, the same ones that the server receives, and not of
  // the array it passed in.
  EXPECT_THAT(notices->items(), ElementsAre("F M 2 A=G.A C\xEF\xBF\xBD=G.C"));
  const auto sent = server_.received<RegisterModelRequest>(Method::RegisterModel);
  ASSERT_EQ(sent.size(), 1U);
  ASSERT_EQ(sent[0].entries_size(), 2);
  EXPECT_EQ(sent[0].entries(1).name(), "C\xEF\xBF\xBD");

  // Null takes the callback off again.
  SetModelUpdateCallback(nullptr);
  server_.answer(Method::RegisterModel, Reply::refusal("no"));
  EXPECT_EQ(RegisterModel("F", "M", entries, 1), 0);
  // Both are cleared because an address alone could be enough to connect again. The error then
  // names the missing address.
  grpc_client::GRPC_CLIENT.set({});
  grpc_client::SERVER_ADDR.set({});
  EXPECT_EQ(RegisterModel("F", "M", entries, 1), 0);
  EXPECT_THAT(logged(), Contains("ERROR RegisterModel failed: Server address not set"));
  EXPECT_EQ(notices->items().size(), 1U);
}

TEST_F(ModelExports, ADefinitionIsHandedOutAndItsBindingsCanBeKept) {
  answer_model("M", {{"Speed", "Line1.Speed"}, {"Name", "Line1.Name"}});
  char* out = nullptr;
  // Empty or null names are refused before a request is made, and the out pointer stays as it was.
  EXPECT_EQ(GetModelDefinition(nullptr, &out), 0);
  EXPECT_EQ(PreloadModelBindings("", "M"), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(GetModelDefinition("M", &out), 1);
  // Copied, since `out` is passed to later calls that set it anew.
  const std::string definition = out;
  EXPECT_EQ(definition, R"({"ModelName":"M","Entries":[{"Name":"Speed","Binding":"Line1.Speed"},)"
                        R"({"Name":"Name","Binding":"Line1.Name"}]})");
  // Returns the number of bindings. The read after it resolves "M.Speed" from the cache to
  // Line1.Speed and returns 5, the length of "12345".
  EXPECT_EQ(PreloadModelBindings("Line1.Main", "M"), 2);
  EXPECT_EQ(GetModelValue("M", "Speed", &out), 5);

  // With the model refused, both functions answer 0 and the reason appears only in the log.
  server_.answer(Method::GetModel, Reply::refusal("gone"));
  EXPECT_EQ(GetModelDefinition("M", &out), 0);
  EXPECT_EQ(PreloadModelBindings("Line1.Main", "X"), 0);
  EXPECT_THAT(
      logged(),
      ElementsAre("ERROR GetModelDefinition: model_name is empty",
                  "ERROR [PreloadModelBindings] Empty flow_key or model_name",
                  "INFO GetModelDefinition: Querying model: M",
                  "INFO GetModelDefinition: Successfully retrieved model data (" +
                      std::to_string(definition.size()) + " bytes)",
                  "INFO [PreloadModelBindings] Pre-loading model: flow_key=Line1.Main, "
                  "model_name=M",
                  "INFO [preload_model_bindings] Loading model for flow: Line1.Main, model: M",
                  "INFO [preload_model_bindings] Successfully pre-loaded 2 bindings for "
                  "model: M",
                  "INFO [PreloadModelBindings] Success: 2 bindings cached",
                  "INFO GetModelDefinition: Querying model: M",
                  "ERROR GetModelDefinition failed for M: Failed to get model: gone",
                  "INFO [PreloadModelBindings] Pre-loading model: flow_key=Line1.Main, "
                  "model_name=X",
                  "INFO [preload_model_bindings] Loading model for flow: Line1.Main, model: X",
                  "ERROR [PreloadModelBindings] Failed: Failed to get model: gone"));
}

// A lookup waits for a slow server while the host clears the bindings, and the server changes the
// binding meanwhile: the late answer is its caller's, and every later read asks again.
class ClearedWhileAsked : public ModelExports {
 protected:
  // `method` answers its first call with `first` once released, and later calls at once.
  template <class Response>
  void answer_late(Method method, Response first, Response later) {
    // The answers are captured by value because the handler runs after this function has returned.
    // The counter decides which call is the first and has to wait.
    server_.handle_bytes(method, [this, first, later](const std::string&) {
      if (calls_++ > 0) return Reply::of(later);
      released_.wait();
      return Reply::of(first);
    });
  }

  static GetResponse binding(std::string value) {
    GetResponse answer;
    answer.set_success(true);
    answer.set_value(std::move(value));
    return answer;
  }

  // A failure is returned as "#-1", so that it shows in a comparison with the expected binding
  // instead of reading from a null pointer.
  static std::string binding_of_speed() {
    char* out = nullptr;
    const int32_t length = GetModelBinding("Mixer", "Speed", &out);
    return length < 0 ? "#" + std::to_string(length) : std::string(out, size_t(length));
  }

  // Clears once `method` has been asked, then lets it answer.
  void clear_while_asked(Method method) {
    // Uses EXPECT and goes on after a failure: the latch below must be released in any case, or
    // the held call and the future waiting for it would not end.
    const bool asked = server_.wait_for_calls(method);
    EXPECT_TRUE(asked);
    if (asked) {
      // "Mix" is a plain prefix of "Mixer.Speed". Nothing is stored under that key yet, so the
      // clear must also hold for the answer still on its way.
      EXPECT_EQ(ClearModelBindingCache("Mix"), 1);
    }
    released_.count_down();
  }

  // Each later read asks the server once more and then reads its new binding.
  void expect_the_new_binding() {
    // The first of these reads asks the server and the others use the cache, which the callers
    // confirm by counting `Get` calls.
    for (int read = 0; read < 3; ++read) EXPECT_EQ(binding_of_speed(), "Line1.Count");
    char* out = nullptr;
    // Puts 42 into Line1.Count. Through the old binding, Line1.Speed, the read would give "12345"
    // with length 5 instead.
    memory_.write(24, std::string("\x2A\0\0\0", 4));
    EXPECT_EQ(GetModelValue("Mixer", "Speed", &out), 2);
    EXPECT_STREQ(out, "42");
  }

  // Atomic because calls to the server may be handled on different threads.
  std::atomic<int> calls_ = 0;
  test::Latch released_{1};
};

TEST_F(ClearedWhileAsked, AResolutionIsNotKept) {
  answer_late(Method::Get, binding("Line1.Speed"), binding("Line1.Count"));
  auto first = std::async(std::launch::async, binding_of_speed);
  clear_while_asked(Method::Get);
  EXPECT_EQ(first.get(), "Line1.Speed");
  expect_the_new_binding();
  // One request is the late one and the other is the first read after the clear. A kept late
  // answer would leave the count at one and the reads at Line1.Speed.
  EXPECT_EQ(server_.count(Method::Get), 2U);
}

TEST_F(ClearedWhileAsked, APreloadIsNotKept) {
  GetModelResponse model;
  model.set_success(true);
  model.mutable_model()->set_model_name("Mixer");
  ModelEntryProto& entry = *model.mutable_model()->add_entries();
  entry.set_name("Speed");
  entry.set_binding("Line1.Speed");
  // Both model answers are the same here, as the new binding comes through `Get` instead.
  answer_late(Method::GetModel, model, model);
  answer_get("Line1.Count");
  auto preloaded =
      std::async(std::launch::async, [] { return PreloadModelBindings("F", "Mixer"); });
  clear_while_asked(Method::GetModel);
  // The preload still reports the one binding it received, although the clear kept it out of the
  // cache.
  EXPECT_EQ(preloaded.get(), 1);
  expect_the_new_binding();
  // Preloading does not use `Get`, so this single request comes from the reads: the preloaded
  // binding was not there to answer them.
  EXPECT_EQ(server_.count(Method::Get), 1U);
}

TEST_F(ModelExports, KeptBindingsAreCountedAndGoWithTheConnection) {
  for (const char* key : {"Line1.Speed", "Line10.Speed", "Line2.Speed"}) cache_binding(key, "G.V");
  const auto state = [] {
    char* out = nullptr;
    GetGlobalStateReport(&out);
    return std::string(out);
  };
  EXPECT_THAT(state(), testing::HasSubstr("\"model_binding_cache\":3"));
  // The result 1 means success and is not a count: this prefix removes two entries, Line1.Speed
  // and Line10.Speed, as the log says.
  EXPECT_EQ(ClearModelBindingCache("Line1"), 1);
  EXPECT_EQ(cached_binding_count(), 1U);
  EXPECT_EQ(ClearModelBindingCache(""), 1);
  cache_binding("M.K", "G.V");
  // Null clears everything just as the empty key does, and only the first log line differs.
  EXPECT_EQ(ClearModelBindingCache(nullptr), 1);
  EXPECT_THAT(logged(),
              ElementsAre("INFO [ClearModelBindingCache] Clearing cache for flow: Line1",
                          "INFO [clear_model_binding_cache] Cleared 2 cache entries for "
                          "flow: Line1",
                          "INFO [ClearModelBindingCache] Clearing all cache entries "
                          "(empty key)",
                          "INFO [clear_model_binding_cache] Cleared all 1 cache entries",
                          "INFO [ClearModelBindingCache] Clearing all cache entries",
                          "INFO [clear_model_binding_cache] Cleared all 1 cache entries"));

  cache_binding("M.K", "G.V");
  // Disconnecting also drops the kept bindings, so none of them outlives the connection.
  DisconnectGrpcClient();
  EXPECT_THAT(state(), testing::HasSubstr("\"model_binding_cache\":0"));
}

}  // namespace
}  // namespace zolt::model
