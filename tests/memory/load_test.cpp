#include "fixture.h"
#include "memory/pages.h"
#include "package/mapping.h"
#include "package/package.h"

namespace zolt::memory {
namespace {

using testing::ElementsAre;
using testing::IsSupersetOf;

constinit Lazy<test::Recorder<std::string>> STATUSES;

TEST_F(SharedValues, ALoadStoresWhatItCanAndCountsTheRest) {
  SetRequestCallback(
      [](const char* key, const char* value) { STATUSES->add(fmt::format("{}={}", key, value)); });
  EXPECT_FALSE(process_memory_regions({}, package::remove_chain_items));
  const std::vector<MemoryRegion> rejected = {region({.key = "bad"})};
  EXPECT_FALSE(process_memory_regions(rejected, package::remove_chain_items));
  // The synchronisation that loads tells the host, while it still counts.
  EXPECT_THAT(STATUSES->take(), testing::IsEmpty());
  EXPECT_EQ(IsPageRegistryReady(), 0);

  load({region({.key = "line1/recipe.temp", .length = 4, .datatype = 17}),
        region({.key = "a/b.c.d", .offset = 4, .length = 1, .datatype = 6}),
        region({.key = "a/b", .offset = 5}), region({.key = "grp.msg", .offset = 6, .length = 1}),
        region({.key = "grp.msg", .offset = 7, .length = 1, .datatype = 6})});
  EXPECT_THAT(logged(),
              IsSupersetOf({"WARNING Invalid key format: a/b",
                            "INFO OK Memory map loaded: 4/5 regions added to MEMORY_STORAGE",
                            "WARNING   1 regions failed to add",
                            "INFO MEMORY_STORAGE now contains 3 entries:"}));
  EXPECT_EQ(IsPageRegistryReady(), 1);
  EXPECT_EQ(IsPageExists("line1\\recipe"), 1);
  EXPECT_EQ(IsPageExists("Line1/recipe"), 0);
  EXPECT_THAT(logged(), ElementsAre("WARNING [PageExists] Page table not found in DB: "
                                    "'Line1/recipe' (registry has 2 entries)"));
  EXPECT_TRUE(look_up_page("a/b").found);
  EXPECT_EQ(GetMessageDataType("a", "c.d"), 6);
  EXPECT_EQ(GetMessageDataType("grp", "msg"), 6);
  char* report = nullptr;
  GetGlobalStateReport(&report);
  EXPECT_THAT(report, testing::HasSubstr(R"("memory_groups":3,)"));
}

TEST_F(SharedValues, AReloadDropsTheValuesWhosePlaceWasGivenToAnother) {
  package::push_package("", "P",
                        R"({"get":"[{\"NM\":\"R\",\"AT\":0,\"DT\":0,\"PF\":0,\"PK\":[]}]"})");
  const std::vector<MemoryRegion> first = {
      region({.key = "A.old", .offset = 0, .length = 4, .datatype = 17, .pkg = "P.R"}),
      region({.key = "A.kept", .offset = 8, .length = 4, .datatype = 17, .pkg = "P.R"}),
  };
  load(first);
  package::process_memory_package_mapping(first);
  ASSERT_EQ(AddMessageToGroup("A", "host", 2, 2, 16, 0, 0, ""), 1);

  const std::vector<MemoryRegion> second = {
      region({.key = "A.new", .offset = 2, .length = 4, .datatype = 17}),
  };
  load(second);
  EXPECT_EQ(read("A", "old"), "#-2");
  EXPECT_EQ(Set("A", "old", "1", 0), -2);
  EXPECT_NE(read("A", "kept"), "#-2");
  EXPECT_NE(read("A", "host"), "#-2");
  EXPECT_EQ(Set("A", "new", "7", 0), 1);
  EXPECT_EQ(read("A", "new"), "7");
  // Only the chain entry of the dropped value goes.
  EXPECT_EQ(package::active_get_method("P", "R"), package::MethodLookup::Found);
  char* keys = nullptr;
  ASSERT_GT(Getentry("A", &keys), 0);
  EXPECT_THAT(split(keys, ','), testing::UnorderedElementsAre("kept", "host", "new"));
  const auto chain = package::PACKAGE_REGISTRY.with([](const package::Packages& packages) {
    std::vector<std::string> keys;
    for (const auto& [key, item] : packages.at("P").chain_items) keys.push_back(key);
    return keys;
  });
  EXPECT_THAT(chain, ElementsAre("A.kept"));
}

}  // namespace
}  // namespace zolt::memory
