#include "fixture.h"
#include "grpc_client/connection.h"
#include "package/registry.h"
#include "standin/grpc_server.h"

namespace zolt::package {
namespace {

using standin::Method;
using standin::Reply;
using testing::Contains;
using testing::ElementsAre;
using testing::StartsWith;
using testing::UnorderedElementsAre;

class PackagePublishing : public testing::Test {
 protected:
  void SetUp() override {
    test::capture_log();
    ASSERT_TRUE(grpc_client::init_grpc_client(server_.address(), "P"));
    logged();
  }

  static Names logged() { return test::LOG_LINES->take(); }

  // The items of the last chain update, as "key method property".
  Names last_chain() const {
    Names items;
    const auto updates = server_.received<UpdatePackageChainRequest>(Method::UpdatePackageChain);
    if (updates.empty()) return items;
    for (const auto& item : updates.back().items()) {
      items.push_back(fmt::format("{} {} {}", item.key(), item.method(), item.property()));
    }
    return items;
  }

  standin::GrpcServer server_{0};
};

TEST_F(PackagePublishing, EveryPackageIsSentEachTimeWhateverTheServerSays) {
  push_pending_packages();
  EXPECT_THAT(logged(), testing::IsEmpty());

  push("repo", "A", {"Read", "Read"}, {"Write"});
  push("repo", "B", {});
  server_.answer_once(Method::PushPackage, Reply::refusal("no"));
  push_pending_packages();
  EXPECT_THAT(logged(),
              testing::IsSupersetOf(
                  {"INFO Pushing 2 pending packages to server...",
                   "WARNING Failed to push package 'A' to server: Failed to push package: no",
                   "INFO OK Package pushed to server: B"}));
  push_pending_packages();

  const auto pushes = server_.received<PushPackageRequest>(Method::PushPackage);
  ASSERT_EQ(pushes.size(), 4U);
  const PackageSpecProto& spec = pushes[0].spec();
  EXPECT_EQ(pushes[0].repo(), "repo");
  ASSERT_TRUE(spec.get_entries_size() == 1 && spec.set_entries_size() == 1);
  EXPECT_EQ(spec.get_entries(0).value(), "-5");
  EXPECT_EQ(spec.set_entries(0).name(), "Write");
}

TEST_F(PackagePublishing, OnlyExactMethodsAreBoundAndChainsGrow) {
  push("repo", "Dryer", {"Read"}, {"Read", "Write"});
  logged();
  map_regions({region("D/Page.Temp", "Dryer.Read", "first"),
               region("D.Temp", "Dryer.Read", "later"), region("D.Fan", "Dryer.Write", "fan"),
               region("D.a", "dryer.Read"), region("D.b", "Dryer.read"),
               region("D.c", "Dryer.Read."), region("D.d", "Dryer"), region("D.e", ""),
               region("no key", "Dryer.Read")});
  EXPECT_THAT(last_chain(), UnorderedElementsAre("D.Temp Read later", "D.Fan Write fan"));
  EXPECT_THAT(logged(),
              testing::IsSupersetOf(
                  {"INFO   ENCHAIN Mapped GET: D.Temp -> Temp (package: Dryer, method: Read)",
                   "INFO   ENCHAIN Mapped SET: D.Fan -> Fan (package: Dryer, method: Write)",
                   "INFO [DONE] Package 'Dryer' mapping complete: 3 messages mapped to chain",
                   "INFO OK Package chain updated on server: Dryer"}));
  EXPECT_EQ(find_set_binding("D", "Fan").value().method, "Write");

  remove_chain_items(Names{"D.Fan"});
  EXPECT_FALSE(find_set_binding("D", "Fan"));
  map_regions({region("D.New", "Dryer.Read", "new")});
  EXPECT_THAT(last_chain(), UnorderedElementsAre("D.Temp Read later", "D.New Read new"));
}

TEST_F(PackagePublishing, OnePackageDoesNotHoldUpTheNext) {
  push("", "A", {"Read"});
  for (const char* name : {"B", "C", "D"}) push("repo", name, {"Read"});
  server_.answer_once(Method::UpdatePackageChain, Reply::refusal("no"));
  map_regions({region("G.a", "A.Read"), region("G.c", "C.Read"), region("G.d", "D.Read")});
  const Names lines = logged();
  EXPECT_THAT(lines,
              Contains("WARNING Package 'A' has no repo information, skipping chain update"));
  EXPECT_THAT(lines, Contains(StartsWith("WARNING Package 'B' has no messages mapped")));
  EXPECT_THAT(lines, Contains(StartsWith("ERROR Failed to update package chain on server: ")));
  EXPECT_EQ(server_.count(Method::UpdatePackageChain), 2U);
  EXPECT_THAT(last_chain(), ElementsAre("G.d Read "));
}

TEST_F(PackagePublishing, RegistryIsFreeWhileTheServerAnswers) {
  push("repo", "Dryer", {"Read"});
  for (const Method method : {Method::PushPackage, Method::UpdatePackageChain}) {
    server_.handle_bytes(method, [](const std::string&) {
      return Reply::success(fmt::format("{} package", package_count()));
    });
  }
  push_pending_packages();
  map_regions({region("D.Temp", "Dryer.Read")});
  EXPECT_THAT(logged(), Contains(testing::HasSubstr("successfully: 1 package")).Times(2));
}

}  // namespace
}  // namespace zolt::package
