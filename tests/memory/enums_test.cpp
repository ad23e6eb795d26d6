#include "memory/enums.h"
#include "fixture.h"
#include "grpc_client/connection.h"
#include "logger/log.h"
#include "memory/get.h"
#include "memory/storage.h"
#include "standin/grpc_server.h"

namespace zolt::memory {
namespace {

using testing::Contains;
using testing::IsSupersetOf;

types::Enum enumeration(std::string key, std::vector<std::pair<std::string, uint16_t>> items) {
  types::Enum record{.key = std::move(key)};
  for (auto& [text, number] : items) record.list.items.push_back({number, std::move(text)});
  return record;
}

class EnumValues : public SharedValues {
 protected:
  void SetUp() override {
    SharedValues::SetUp();
    update_enum_registry({enumeration("Mode", {{"Off", 0}, {"On", 1}}),
                          enumeration("Comma", {{"A,B", 0}, {"C", 1}}),
                          enumeration("Sparse", {{"A", 10}, {"B", 20}})});
    load({region({.key = "E.mode", .offset = 0, .length = 2, .datatype = 3, .enum_id = 0}),
          region({.key = "E.comma", .offset = 2, .length = 2, .datatype = 3, .enum_id = 1}),
          region({.key = "E.sparse", .offset = 4, .length = 2, .datatype = 3, .enum_id = 2}),
          region({.key = "E.lost", .offset = 6, .length = 2, .datatype = 3, .enum_id = 9}),
          region({.key = "E.short", .offset = 8, .length = 1, .datatype = 3, .enum_id = 0}),
          region({.key = "E.text", .offset = 9, .length = 1, .datatype = 2})});
    logged();
  }

  static std::string watched(std::string_view message) {
    return get_value_text({"E", message}).value_or("(failed)");
  }
};

TEST_F(EnumValues, AreReadByPositionAndWrittenByNumber) {
  EXPECT_EQ(Set("E", "mode", "on", 0), 1);
  EXPECT_EQ(read("E", "mode"), "On");
  EXPECT_EQ(watched("mode"), "On");

  EXPECT_EQ(Set("E", "mode", "5", 0), 1);
  EXPECT_EQ(read("E", "mode"), "#-1");
  EXPECT_EQ(watched("mode"), "5");
  EXPECT_THAT(logged(),
              Contains(R"(ERROR Enum index 5 out of range for E.mode (items: ["Off", "On"]))"));

  for (const char* refused : {"70000", " 1", "Of"}) {
    EXPECT_EQ(Set("E", "mode", refused, 0), -2) << refused;
  }
  EXPECT_EQ(UpdateGetAction("E", "mode", ""), 1);
  EXPECT_EQ(memory_.read(0, 2), std::string("\5\0", 2));

  EXPECT_EQ(Set("E", "sparse", "B", 0), 1);
  EXPECT_EQ(memory_.read(4, 2), std::string("\x14\0", 2));
  EXPECT_EQ(read("E", "sparse"), "#-1");
  EXPECT_EQ(read("E", "short"), "#-1");
}

// The bytes of a write stand for an item of the enumeration that the write looked up.
TEST_F(EnumValues, AWriteIsNotMadeWithAnEnumerationThatWasReplaced) {
  ASSERT_EQ(Set("E", "mode", "Off", 0), 1);
  const auto looked_up = get_message_layout({"E", "mode"});
  ASSERT_TRUE(looked_up);
  update_enum_registry({enumeration("Mode", {{"On", 0}, {"Off", 1}})});

  // "On" as the replaced enumeration numbered it.
  static_cast<void>(write_value(*looked_up, 2, std::string("\x01\0", 2)));
  EXPECT_EQ(memory_.read(0, 2), std::string("\0\0", 2));
  EXPECT_EQ(Set("E", "mode", "Off", 0), 1);
  EXPECT_EQ(memory_.read(0, 2), std::string("\x01\0", 2));
}

// The text that `Get` returns is its own: a log callback that reads another value while the read
// logs at DEBUG leaves it alone.
TEST_F(EnumValues, AReadInsideTheLogCallbackLeavesTheResultAlone) {
  logger::THRESHOLD = logger::Level::Debug;
  memory_.write(0, std::string("\1\0", 2));
  memory_.write(2, std::string("\1\0", 2));
  SetSysMessageCallback([](const char*, const char*) {
    char* out = nullptr;
    Get("E", "comma", &out);
  });
  EXPECT_EQ(read("E", "mode"), "On");
}

TEST_F(EnumValues, AnItemWithACommaIsOneItem) {
  memory_.write(2, std::string("\1\0", 2));
  EXPECT_EQ(read("E", "comma"), "C");
  EXPECT_EQ(watched("comma"), "C");
  char* out = nullptr;
  EXPECT_EQ(GetEnumItemArrayText("E", "comma", &out), 5);
  EXPECT_STREQ(out, "A,B,C");
}

TEST_F(EnumValues, AMissingEnumerationIsExplained) {
  memory_.write(6, std::string("\1\0", 2));
  EXPECT_EQ(read("E", "lost"), "#-1");
  EXPECT_EQ(watched("lost"), "1");
  EXPECT_EQ(Set("E", "lost", "1", 0), -2);
  char* out = nullptr;
  EXPECT_EQ(GetEnumItemArrayText("E", "lost", &out), 0);
  EXPECT_EQ(GetEnumItemArrayText("E", "text", &out), 0);
  EXPECT_EQ(GetEnumItemArrayText("E", "none", &out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_THAT(
      logged(),
      IsSupersetOf({"ERROR Enum items not found for E.lost (enum_id=9). Check .enum file.",
                    "WARNING Enum ID out of range: 9 (max: 3)",
                    "WARNING Data type is not ENUM: E.text", "WARNING Message not found: E.none"}));
}

TEST(EnumList, IdsOutsideTheTableAreDroppedWithoutGrowingIt) {
  test::capture_log();
  standin::GrpcServer server(0);
  GetEnumsResponse answer;
  answer.set_success(true);
  for (const auto& [name, id] : std::vector<std::pair<std::string, int32_t>>{
           {"A", 0}, {"Negative", -1}, {"Huge", 2'000'000'000}, {"B", 2}}) {
    EnumInfo& info = *answer.add_enums();
    info.set_name(name);
    info.set_id(id);
    EnumValueInfo& value = *info.add_values();
    value.set_name("x");
    value.set_value(70000);
  }
  server.answer(standin::Method::GetEnums, standin::Reply::of(answer));
  ASSERT_TRUE(grpc_client::init_grpc_client(server.address(), "P"));

  ASSERT_TRUE(sync_enum_list());
  EXPECT_EQ(enum_count(), 3U);
  EXPECT_EQ(find_enum(2)->key, "B");
  EXPECT_EQ(find_enum(2)->list.items.at(0).number, 4464);
  EXPECT_THAT(
      test::LOG_LINES->take(),
      IsSupersetOf({"ERROR Enum id 18446744073709551615 exceeds max_id 2",
                    "ERROR Enum id 2000000000 exceeds max_id 2", "INFO OK Indexed 3 enums (0..=2)",
                    "INFO ENUM  (0 values)", "INFO OK Updated 3 enums in global registry"}));

  server.answer(standin::Method::GetEnums, standin::Reply::refusal("no"));
  const auto failed = sync_enum_list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Memory error: Failed to sync enum list: Failed to get enums: no");
  EXPECT_EQ(enum_count(), 3U);
}

}  // namespace
}  // namespace zolt::memory
