#include "fixture.h"
#include "grpc_client/connection.h"
#include "model/bindings.h"
#include "package/mapping.h"
#include "package/package.h"
#include "standin/grpc_server.h"

namespace zolt::memory {
namespace {

using standin::Method;
using standin::Reply;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

constinit Lazy<test::Recorder<std::string>> CALLS;

void record_set(const char* group, const char* message, const char* value, const char* package,
                const char* method, const char* property) {
  CALLS->add(fmt::format("{}|{}|{}|{}|{}|{}", group, message, value, package, method, property));
}

void record_miss(const char* group, const char* message) {
  CALLS->add(fmt::format("missing {}|{}", group, message));
  // Reading the same value again is answered, and not told a second time.
  char* out = nullptr;
  EXPECT_EQ(Get(group, message, &out), -2);
}

std::string spec(std::string_view get, std::string_view set) {
  const auto list = [](std::string_view method) {
    if (method.empty()) return std::string("[]");
    return fmt::format(R"([{{"NM":"{}","AT":0,"DT":2,"PF":0,"PK":[]}}])", method);
  };
  return fmt::format(R"({{"get":{},"set":{}}})", debug_quoted(list(get)), debug_quoted(list(set)));
}

class Writes : public SharedValues {
 protected:
  void SetUp() override {
    SharedValues::SetUp();
    ASSERT_TRUE(grpc_client::init_grpc_client(server_.address(), "P"));
    package::push_package("", "Pump", spec("Read", "Write"));
    const std::vector<MemoryRegion> regions = {
        region({.key = "L/page.speed",
                .offset = 0,
                .length = 4,
                .datatype = 17,
                .pkg = "Pump.Write",
                .property = "rpm"}),
        region({.key = "L.read", .offset = 4, .length = 4, .datatype = 17, .pkg = "Pump.Read"}),
        region({.key = "L.name", .offset = 8, .length = 8, .datatype = 2}),
        region({.key = "S.rule",
                .offset = 16,
                .length = 4,
                .datatype = 13,
                .set_rule_exists = true,
                .pkg = "Pump.Write"}),
    };
    load(regions);
    package::process_memory_package_mapping(regions);
    SetRequestSetCallback(record_set);
    logged();
  }

  standin::GrpcServer server_{0};
};

TEST_F(Writes, TellTheBoundSetMethodUnderTheValueWritten) {
  model::cache_binding("M.speed", "L.speed");
  model::cache_binding("M.deep", "a.b.c");
  EXPECT_EQ(Set("L", "speed", "7", 0), 1);
  EXPECT_EQ(Set("M", "@speed", "8", 0), 1);
  EXPECT_EQ(Set("", "@M.speed", "9", 0), 1);
  EXPECT_EQ(read("L", "speed"), "9");
  EXPECT_EQ(read("M", "@speed"), "9");
  EXPECT_EQ(Set("L", "read", "1", 0), 1);
  EXPECT_EQ(Set("M", "@deep", "1", 0), -2);
  EXPECT_EQ(Set("M", "@unbound", "1", 0), -2);
  EXPECT_EQ(UpdateGetAction("L", "speed", "10"), 1);
  EXPECT_THAT(CALLS->take(), ElementsAre("L|speed|7|Pump|Write|rpm", "L|speed|8|Pump|Write|rpm",
                                         "L|speed|9|Pump|Write|rpm"));
}

TEST_F(Writes, AFlagOutsideAByteDoesNothing) {
  EXPECT_EQ(Set("L", "name", "Executing", 256), -1);
  EXPECT_EQ(Set("L", "name", "Executing", -1), -1);
  EXPECT_THAT(logged(), IsEmpty());
  EXPECT_EQ(memory_.read(8, 8), std::string(8, UNTOUCHED));

  EXPECT_EQ(Set("L", "name", "Executing", 255), 1);
  EXPECT_EQ(Set("L", "name", "executing", 0), 1);
  EXPECT_THAT(logged(), ElementsAre("INFO [FFI] Set flow: L.name = Executing (flag=255)",
                                    "INFO Set value: L.name = Executing",
                                    "INFO [FFI] Set flow result: L.name = Executing → ret=1",
                                    "INFO Set value: L.name = executing"));
}

TEST_F(Writes, AGuardedValueIsLeftToTheServer) {
  char* out = nullptr;
  EXPECT_EQ(GetLastSetRuleMessage(&out), -1);

  EXPECT_EQ(Set("S", "rule", "12.5", 0), 1);
  EXPECT_EQ(memory_.read(16, 4), std::string(4, UNTOUCHED));
  EXPECT_THAT(CALLS->take(), ElementsAre("S|rule|12.5|Pump|Write|"));
  const auto sent = server_.received<SendLocalMessageRequest>(Method::SendLocalMessage);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].message(), "set S rule 12.5");
  EXPECT_EQ(sent[0].project_name(), "P");

  server_.answer(Method::SendLocalMessage,
                 Reply::refusal(R"x(too hot: set("Temp>80","Mode=Auto"))x"));
  EXPECT_EQ(Set("S", "rule", "99", 0), -100);
  const std::string record =
      R"({"condition1":"Temp>80","condition2":"Mode=Auto","message":)"
      R"x("Failed to send local message: too hot: set(\"Temp>80\",\"Mode=Auto\")"})x";
  EXPECT_EQ(GetLastSetRuleMessage(&out), static_cast<int32_t>(record.size()));
  EXPECT_EQ(out, record);
  EXPECT_EQ(GetLastSetRuleMessage(nullptr), -1);

  server_.answer(Method::SendLocalMessage, Reply::refusal(R"x(set("only one"))x"));
  EXPECT_EQ(Set("S", "rule", "1", 0), -100);
  EXPECT_EQ(Set("L", "speed", "1", 0), 1);
  GetLastSetRuleMessage(&out);
  EXPECT_STREQ(out, R"({"condition1":"","condition2":"","message":)"
                    R"x("Failed to send local message: set(\"only one\")"})x");
  EXPECT_THAT(CALLS->take(), ElementsAre("L|speed|1|Pump|Write|rpm"));
}

TEST_F(Writes, AMissingValueIsToldToTheHostOnce) {
  SetKeyNotFoundCallback(record_miss);
  EXPECT_EQ(read("L", "none"), "#-2");
  char* out = nullptr;
  EXPECT_EQ(GetFunc("G", "x", &out), -1);
  EXPECT_EQ(Set("L", "none", "1", 0), -2);
  EXPECT_EQ(GetMessageDataType("L", "none"), -2);
  EXPECT_THAT(CALLS->take(), ElementsAre("missing L|none", "missing G|x"));
  EXPECT_THAT(
      logged(),
      testing::IsSupersetOf(
          {"WARNING Not found Key L.none (group 'L' has 3 entries, MEMORY_STORAGE total: 4)",
           "ERROR GetFunc failed: G.x - Not exists: G.x"}));
}

// Every log line may call back into the library on the same thread.
void call_back(const char*, const char*) {
  char* out = nullptr;
  GetGroups(&out);
  Get("L", "speed", &out);
  ActiveGetMethod("Pump", "Read", &out);
}

TEST_F(Writes, TheHostMayCallBackFromEveryLine) {
  SetSysMessageCallback(call_back);
  EXPECT_EQ(Set("L", "speed", "3", 0), 1);
  EXPECT_EQ(AddMessageToGroup("L", "extra", 20, 1, 6, 0, 0, ""), 1);
  package::push_package("", "Pump", spec("Read", "Write"));
  package::push_comment("Pump", "Read", "key: a");
  load({region({.key = "L/page.speed", .offset = 0, .length = 4, .datatype = 17})});
  EXPECT_EQ(Updated("Pump", 1, "x"), 1);
  EXPECT_EQ(read("L", "speed"), "3");
}

}  // namespace
}  // namespace zolt::memory
