#include <gmock/gmock.h>

#include "standin/server.h"
#include "support/host_log.h"

namespace zolt {
namespace {

using standin::Method;
using standin::Reply;

// The callback captures nothing, so its line has to come back through a global.
constinit Lazy<test::Recorder<std::string>> BINDINGS;

std::string state_report() {
  char* out = nullptr;
  GetGlobalStateReport(&out);
  return out;
}

// A host that learns of its model and asks the server for a binding from inside the callback.
TEST(Models, AHostMayUseTheLibraryWhileItHearsOfAModel) {
  standin::Server server;
  GetModelResponse model;
  model.set_success(true);
  model.mutable_model()->set_model_name("Mixer");
  ModelEntryProto& entry = *model.mutable_model()->add_entries();
  entry.set_name("Speed");
  entry.set_binding("Line1.Speed");
  server.grpc.answer(Method::GetModel, Reply::of(model));
  GetResponse binding;
  binding.set_success(true);
  binding.set_value(R"({"binding":"Line1.Torque"})");
  server.grpc.answer(Method::Get, Reply::of(binding));
  ASSERT_EQ(InitZolt("press"), 0);

  SetModelUpdateCallback(
      [](const char* flow, const char* name, const FfiModelEntry* entries, uint32_t count) {
        char* out = nullptr;
        ASSERT_EQ(count, 1U);
        ASSERT_GT(GetModelBinding(name, "Torque", &out), 0);
        BINDINGS->add(fmt::format("{} {}.{}={} Torque={}", flow, name, entries[0].name,
                                  entries[0].binding, out));
      });
  const FfiModelEntry entries[] = {{"Speed", "Line1.Speed"}};
  EXPECT_EQ(RegisterModel("Line1.Main", "Mixer", entries, 1), 1);
  // Checked without a wait: the callback must have run by the time RegisterModel returns.
  EXPECT_THAT(BINDINGS->items(),
              testing::ElementsAre("Line1.Main Mixer.Speed=Line1.Speed Torque=Line1.Torque"));

  char* out = nullptr;
  ASSERT_EQ(GetModelDefinition("Mixer", &out), 1);
  EXPECT_STREQ(out,
               R"({"ModelName":"Mixer","Entries":[{"Name":"Speed","Binding":"Line1.Speed"}]})");
  EXPECT_EQ(PreloadModelBindings("Line1.Main", "Mixer"), 1);
  // A hit returns the length of the text: "Line1.Speed" has 11 characters.
  EXPECT_EQ(GetModelBinding("Mixer", "Speed", &out), 11);
  EXPECT_STREQ(out, "Line1.Speed");
  // Torque from the callback and Speed from the preload make 2, yet only Torque cost a Get
  // request.
  EXPECT_THAT(state_report(), testing::HasSubstr(R"("model_binding_cache":2)"));
  EXPECT_EQ(server.grpc.count(Method::Get), 1U);

  DisconnectGrpcClient();
  EXPECT_THAT(state_report(), testing::HasSubstr(R"("model_binding_cache":0)"));
  EXPECT_EQ(GetModelBinding("Mixer", "Speed", &out), -1);
}

}  // namespace
}  // namespace zolt
