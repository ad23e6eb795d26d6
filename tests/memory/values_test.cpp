#include <atomic>
#include <thread>

#include "fixture.h"
#include "memory/storage.h"

namespace zolt::memory {
namespace {

using testing::Contains;
using testing::HasSubstr;

constexpr int32_t SLOT = 16;

struct WriteCase {
  int32_t datatype;
  int32_t length;
  const char* text;
  int32_t code;       // of `Set`
  const char* reads;  // after a success; a failure must leave the bytes untouched
};

constexpr WriteCase WRITES[] = {
    {11, 4, "-5", 1, "-5"},
    {11, 4, "-2147483648", 1, "-2147483648"},
    {11, 4, "-2147483649", -1, nullptr},
    {11, 4, "4294967295", 1, "-1"},
    {11, 4, "+7", 1, "7"},
    {11, 4, "007", 1, "7"},
    {11, 4, " 7", -1, nullptr},
    {11, 4, "-", -1, nullptr},
    {11, 4, "", -1, nullptr},
    {12, 8, "-9223372036854775808", 1, "-9223372036854775808"},
    {12, 8, "-9223372036854775809", -1, nullptr},
    {17, 4, "-1", -1, nullptr},
    {17, 4, "4294967296", -1, nullptr},
    {17, 8, "7", 1, "7"},
    {17, 2, "7", -1, nullptr},
    {18, 8, "18446744073709551615", 1, "18446744073709551615"},
    {13, 4, "0.1", 1, "0.1"},
    {13, 4, "+1", 1, "1"},
    {13, 4, "1e39", 1, "inf"},
    {13, 4, "-1e-50", 1, "-0"},
    {13, 4, "NaN", 1, "NaN"},
    {13, 4, "nan(1)", -1, nullptr},
    {13, 4, "1.0.0", -1, nullptr},
    {13, 3, "1", -1, nullptr},
    {14, 8, "1e20", 1, "100000000000000000000"},
    {14, 8, "1.5e-7", 1, "0.00000015"},
    {14, 8, "-Infinity", 1, "-inf"},
    {2, 4, "ABCDEF", 1, "ABCD"},
    {2, 4, "AB", 1, "AB"},
    {258, 1, "\xC3\xA9", 1, "\xEF\xBF\xBD"},
    {6, 1, "true", 1, "true"},
    {6, 1, "TRUE", 1, "false"},
    {5, 2, "00", -1, nullptr},
    {9, 1, "1", -1, nullptr},
    {16, 2, "1", -1, nullptr},
};

std::string message_of(size_t index) { return fmt::format("m{}", index); }

// How many bytes a successful write covers: a number's width, or a text's whole entry.
size_t written_width(const WriteCase& write) {
  switch (write.datatype & 0xFF) {
    case 6: return 1;
    case 11:
    case 13:
    case 17: return 4;
    case 12:
    case 14:
    case 18: return 8;
    default: return static_cast<size_t>(write.length);
  }
}

TEST_F(SharedValues, WritesConvertTextByTypeAndTouchNothingOutsideTheValue) {
  std::vector<MemoryRegion> regions;
  for (size_t i = 0; i < std::size(WRITES); ++i) {
    regions.push_back(region({.key = "T." + message_of(i),
                              .offset = static_cast<int32_t>(i) * SLOT,
                              .length = WRITES[i].length,
                              .datatype = WRITES[i].datatype}));
  }
  load(regions);

  for (size_t i = 0; i < std::size(WRITES); ++i) {
    const WriteCase& write = WRITES[i];
    SCOPED_TRACE(
        fmt::format("type {} length {} text '{}'", write.datatype, write.length, write.text));
    const std::string message = message_of(i);
    EXPECT_EQ(Set("T", message.c_str(), write.text, 0), write.code);
    const std::string slot = memory_.read(i * SLOT, SLOT);
    if (write.reads == nullptr) {
      EXPECT_EQ(slot, std::string(SLOT, UNTOUCHED));
      continue;
    }
    EXPECT_EQ(read("T", message.c_str()), write.reads);
    EXPECT_EQ(slot.find_first_not_of(UNTOUCHED, written_width(write)), std::string::npos);
  }
}

TEST_F(SharedValues, ReadsRenderEveryTypeFromTheirBytes) {
  memory_.write(0, std::string("A\0B\0", 4));
  memory_.write(16, "\x0a\xff");
  memory_.write(32, "\x80");
  memory_.write(48, std::string("\0\0\x80\x3f", 4));
  memory_.write(64, std::string("AB\0\0", 4));
  load({region({.key = "R.inner_nul", .offset = 0, .length = 4, .datatype = 2}),
        region({.key = "R.bytes", .offset = 16, .length = 2, .datatype = 5}),
        region({.key = "R.other", .offset = 16, .length = 2, .datatype = 4}),
        region({.key = "R.i8", .offset = 32, .length = 1, .datatype = 9}),
        region({.key = "R.bool", .offset = 32, .length = 1, .datatype = 6}),
        region({.key = "R.one", .offset = 48, .length = 4, .datatype = 13}),
        region({.key = "R.short_float", .offset = 48, .length = 3, .datatype = 13}),
        region({.key = "R.short_u32", .offset = 48, .length = 2, .datatype = 17}),
        region({.key = "R.empty", .offset = 48, .length = 0, .datatype = 5}),
        region({.key = "R/page.padded", .offset = 64, .length = 4, .datatype = 7})});

  EXPECT_EQ(read("R", "inner_nul"), "(null)");
  char* out = nullptr;
  EXPECT_EQ(Get("R", "inner_nul", &out), 3);
  EXPECT_EQ(read("R", "bytes"), "0aff");
  EXPECT_EQ(read("R", "other"), "0a ff");
  EXPECT_EQ(read("R", "i8"), "-128");
  EXPECT_EQ(read("R", "bool"), "true");
  EXPECT_EQ(read("R", "one"), "1");
  EXPECT_EQ(read("R", "short_float"), "0.0");
  EXPECT_EQ(read("R", "short_u32"), "0");
  EXPECT_EQ(read("R", "empty"), "");
  EXPECT_EQ(read("R", "padded"), "AB");
  EXPECT_EQ(GetMessageDataType("R", "padded"), 7);
  EXPECT_EQ(Type("R", "other"), 4);
}

// A text result is copied in words when it is short and searched then copied when it is not: a NUL
// anywhere inside, also in the last word, which overlaps the one before it, gives a null text.
TEST_F(SharedValues, ATextWithAnInnerNulIsNull) {
  for (const size_t length : {1, 7, 8, 9, 16, 17, 255, 256, 257, 1000}) {
    std::string text(length, 'a');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    memory_.write(0, text);
    load({region({.key = "T.text", .length = static_cast<int32_t>(length), .datatype = 2})});
    EXPECT_EQ(read("T", "text"), text) << length;
    for (const size_t nul : {size_t{0}, length / 2, length - 2}) {
      if (length < 2 || nul + 1 >= length) continue;  // a NUL at the end is padding
      std::string holed = text;
      holed[nul] = '\0';
      memory_.write(0, holed);
      EXPECT_EQ(read("T", "text"), "(null)") << length << " " << nul;
    }
  }
}

// A host may pass an earlier result back as an argument. The read keeps the argument apart from
// the return buffer, which a callback of the read may fill again before the read is done with it.
TEST_F(SharedValues, AnEarlierResultPassedBackStaysTheArgument) {
  memory_.write(0, std::string("none", 4));
  memory_.write(16, std::string("gone", 4));
  memory_.write(32, std::string("\7\0\0\0", 4));
  load({region({.key = "T.name", .offset = 0, .length = 4, .datatype = 2}),
        region({.key = "T.lost", .offset = 16, .length = 4, .datatype = 2}),
        region({.key = "T.none", .offset = 32, .length = 4, .datatype = 17})});
  static std::string missed;
  SetKeyNotFoundCallback([](const char* group, const char* message) {
    missed = fmt::format("{}.{}", group, message);
    GetVersion();  // a text result of its own, in the return buffer
  });
  char* out = nullptr;
  ASSERT_EQ(Get("T", "name", &out), 4);
  EXPECT_EQ(Get("T", out, &out), 1);
  EXPECT_STREQ(out, "7");

  ASSERT_EQ(Get("T", "lost", &out), 4);
  logged();
  EXPECT_EQ(Get("T", out, &out), -2);
  EXPECT_EQ(missed, "T.gone");
  EXPECT_THAT(logged(), Contains(HasSubstr("Not found Key T.gone (")));
  SetKeyNotFoundCallback(nullptr);
}

TEST_F(SharedValues, PlacesOutsideTheMemoryAreRefused) {
  load({region({.key = "G.inside", .offset = 4092, .length = 4, .datatype = 17})});
  ASSERT_EQ(AddMessageToGroup("G", "negative", -4, 4, 17, 0, 0, ""), 1);
  ASSERT_EQ(AddMessageToGroup("G", "past", 4093, 4, 17, 0, 0, ""), 1);
  ASSERT_EQ(AddMessageToGroup("G", "minus_length", 0, -1, 2, 0, 0, ""), 1);
  logged();

  EXPECT_EQ(Set("G", "inside", "1", 0), 1);
  EXPECT_EQ(read("G", "inside"), "1");
  for (const char* message : {"negative", "past", "minus_length"}) {
    EXPECT_EQ(Set("G", message, "1", 0), -1) << message;
    EXPECT_EQ(read("G", message), "#-1") << message;
  }
  EXPECT_EQ(UpdateGetAction("G", "past", "1"), -1);
  EXPECT_THAT(logged(), Contains(HasSubstr("Write out of bounds: offset=4093, data_len=4")));
  EXPECT_EQ(memory_.read(0, 8), std::string(8, UNTOUCHED));
}

TEST_F(SharedValues, GroupsAndEntriesAreListed) {
  load({region({.key = "Line1/recipe.Temp",
                .offset = 0,
                .length = 4,
                .datatype = 17,
                .property = "deg \"C\""}),
        region({.key = "Empty.x", .offset = 8, .length = 1, .datatype = 6})});
  ASSERT_EQ(AddMessageToGroup("Line1", "Temp", 4, 2, 16, 3, 9, "p"), 1);
  EXPECT_EQ(AddMessageToGroup("Nowhere", "x", 0, 1, 6, 0, 0, ""), -1);
  EXPECT_THAT(logged(), Contains("ERROR AddMessageToGroup failed: Not exists: Nowhere"));

  char* out = nullptr;
  const std::string metadata =
      R"([{"key":"Temp","offset":4,"length":2,"datatype":16,"enum_id":3,"flags":9,)"
      R"("set_rule_exists":false,"property":"p"}])";
  ASSERT_EQ(GetEntriesMetadata("Line1", &out), static_cast<int32_t>(metadata.size()));
  EXPECT_EQ(out, metadata);
  EXPECT_EQ(GetEntriesMetadata("LINE1", &out), -2);
  EXPECT_EQ(Getentry("LINE1", &out), 4);
  EXPECT_STREQ(out, "Temp");
  EXPECT_EQ(Getentry("none", &out), -2);
  GetGroups(&out);
  EXPECT_THAT(std::string(out), testing::AnyOf("Line1,Empty", "Empty,Line1"));
  EXPECT_EQ(GetMessageProperty("Line1", "Temp", &out), 1);
  EXPECT_EQ(GetProperty("Line1", "nothing", &out), -2);
  EXPECT_EQ(GetMessageName("any", "Pressure", &out), 8);
  EXPECT_STREQ(out, "Pressure");
  EXPECT_EQ(GetMessageDataType("Line1", "nothing"), -2);
  EXPECT_EQ(CreateMemory("x", 10), -1);
}

TEST_F(SharedValues, AReopenedMemoryServesTheSameValues) {
  memory_.write(0, "\x07");
  load({region({.key = "G.v", .offset = 0, .length = 1, .datatype = 15})});
  EXPECT_EQ(read("G", "v"), "7");
  EXPECT_EQ(OpenSharedMemoryMap("another name"), 1);
  EXPECT_EQ(read("G", "v"), "7");
  EXPECT_THAT(logged(), Contains("INFO OK Named shared memory opened successfully: "
                                 "Local\\zolt.shm (size: 4096 bytes)"));
}

TEST_F(SharedValues, ReadsAndWritesGoOnWhileTheMemoryIsReopenedAndReloaded) {
  memory_.write(0, "\x07");
  const std::vector<MemoryRegion> regions = {
      region({.key = "G.v", .offset = 0, .length = 1, .datatype = 15}),
      region({.key = "G.w", .offset = 4, .length = 4, .datatype = 17})};
  load(regions);
  std::atomic<bool> done = false;
  std::vector<std::thread> users;
  for (int i = 0; i < 3; ++i) {
    // Each writes at least once, also when the reloads are over before it is scheduled.
    users.emplace_back([&] {
      do {
        EXPECT_EQ(read("G", "v"), "7");
        EXPECT_EQ(Set("G", "w", "9", 0), 1);
      } while (!done);
    });
  }
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(OpenSharedMemoryMap(""), 1);
    ASSERT_TRUE(process_memory_regions(regions, package::remove_chain_items));
  }
  done = true;
  for (std::thread& user : users) user.join();
  EXPECT_EQ(read("G", "w"), "9");
}

// A reopen looks at the start of the memory, which a freshly started server leaves all zero, while
// other threads write there: under the lock that writes take, as every read of the library is.
TEST_F(SharedValues, AReopenLooksAtTheMemoryUnderTheLockOfWrites) {
  std::ranges::fill(memory_.bytes(), '\0');
  load({region({.key = "G.v", .offset = 200, .length = 4, .datatype = 17})});
  std::atomic<bool> done = false;
  std::thread writer([&] {
    do {
      EXPECT_EQ(Set("G", "v", "0", 0), 1);
    } while (!done);
  });
  for (int round = 0; round < 200; ++round) ASSERT_EQ(OpenSharedMemoryMap(""), 1);
  done = true;
  writer.join();
  EXPECT_THAT(logged(), Contains("WARNING WARNING: First 256 bytes of memory map are all ZERO!"));
}

// The server swaps two values, bytes and places, between a write's lookup and its bytes.
TEST_F(SharedValues, AWriteLandsWhereItsKeyIsWhenItWrites) {
  load({region({.key = "L.setpoint", .offset = 0, .length = 4, .datatype = 17}),
        region({.key = "L.alarm", .offset = 4, .length = 4, .datatype = 17})});
  const auto looked_up = get_message_layout({"L", "setpoint"});
  ASSERT_TRUE(looked_up);
  memory_.write(0, std::string("\x05\0\0\0", 4));
  memory_.write(4, std::string("\x07\0\0\0", 4));
  load({region({.key = "L.setpoint", .offset = 4, .length = 4, .datatype = 17}),
        region({.key = "L.alarm", .offset = 0, .length = 4, .datatype = 17})});

  static_cast<void>(write_value(*looked_up, 4, std::string("\x2A\0\0\0", 4)));
  EXPECT_EQ(read("L", "alarm"), "5");
  EXPECT_EQ(read("L", "setpoint"), "7");
  EXPECT_EQ(Set("L", "setpoint", "42", 0), 1);
  EXPECT_EQ(read("L", "setpoint"), "42");
  EXPECT_EQ(read("L", "alarm"), "5");
}

// A host writes from the log line of a load that swaps two values: it finds the layouts from
// before the load or from after it, never one of each.
TEST_F(SharedValues, AWriteFromInsideALoadSeesTheWholeLoadOrNoneOfIt) {
  load({region({.key = "L.setpoint", .offset = 0, .length = 4, .datatype = 17}),
        region({.key = "L.alarm", .offset = 4, .length = 4, .datatype = 17})});
  memory_.write(0, std::string("\x05\0\0\0", 4));
  memory_.write(4, std::string("\x07\0\0\0", 4));
  SetSysMessageCallback([](const char*, const char* message) {
    if (std::string_view(message).starts_with("OK Added message setpoint")) {
      EXPECT_EQ(Set("L", "alarm", "9", 0), 1);
    }
  });
  load({region({.key = "L.setpoint", .offset = 4, .length = 4, .datatype = 17}),
        region({.key = "L.alarm", .offset = 0, .length = 4, .datatype = 17})});
  EXPECT_EQ(read("L", "setpoint"), "7");
  EXPECT_EQ(read("L", "alarm"), "9");
}

TEST(SharedMemory, AMissingMemoryIsReportedAndNothingIsStored) {
  test::capture_log();
  EXPECT_EQ(OpenSharedMemoryMap("P"), -1);
  const std::vector<MemoryRegion> regions = {region({.key = "G.v", .length = 1, .datatype = 6})};
  EXPECT_FALSE(process_memory_regions(regions, package::remove_chain_items));
  EXPECT_EQ(AddMessageToGroup("G", "v", 0, 1, 6, 0, 0, ""), -1);
  EXPECT_EQ(Set("G", "v", "1", 0), -2);
  EXPECT_THAT(test::LOG_LINES->take(),
              testing::IsSupersetOf(
                  {"ERROR Failed to open shared memory map: Memory error: Failed to open named "
                   "shared memory: Memory error: Failed to open named shared memory "
                   "'Local\\zolt.shm': Windows error 2. Make sure zolt server is running.",
                   "ERROR Failed to add message v to group G: Not exists: G"}));
}

}  // namespace
}  // namespace zolt::memory
