#include "standin/program/demo.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/core.h>

namespace zolt::standin {
namespace {

struct DemoValue {
  const char* key;
  int offset;
  int datatype;  // 11 a 32-bit signed integer, 13 a 32-bit float
  const char* pkg;
};

constexpr DemoValue VALUES[] = {
    {"oven.temperature", 0, 13, ""},
    {"oven.setpoint", 4, 11, "Oven.SetTemperature"},
    {"oven.parts", 8, 11, ""},
};

Reply demo_regions() {
  GetMemoryRegionsResponse answer;
  answer.set_success(true);
  for (const DemoValue& value : VALUES) {
    MemoryRegionInfo& region = *answer.add_regions();
    region.set_key(value.key);
    region.set_offset(value.offset);
    region.set_length(4);
    region.set_datatype(value.datatype);
    region.set_pkg(value.pkg);
  }
  return Reply::of(answer);
}

template <class Number>
void write_number(Server& server, int offset, Number number) {
  const auto bytes = std::bit_cast<std::array<char, sizeof(Number)>>(number);
  server.memory.write(static_cast<size_t>(offset), std::string_view(bytes.data(), bytes.size()));
}

void push_setpoint(Server& server) {
  const auto registered =
      server.grpc.wait_for<RegisterNotificationRequest>(Method::RegisterNotificationEndpoint);
  if (registered.empty()) return;
  MemoryChangeNotification change;
  change.set_pkg_name("Oven.SetTemperature");
  change.set_key("oven.setpoint");
  change.set_value("180");
  change.set_source("server");
  if (!notify_memory_change(registered[0].endpoint(), change)) {
    fmt::print(stderr, "standin_server: the notification server refused the change\n");
  }
}

void push_hsms_message(Server& server) {
  if (!server.grpc.wait_for_open(Method::HsmsMessages)) return;
  grpcservice::HsmsMessage message;
  message.set_direction("received");
  message.set_stream(6);
  message.set_function(11);
  message.set_json_data(R"({"CEID":1001})");
  message.set_message_type(1);
  server.grpc.push(Method::HsmsMessages, message);
}

}  // namespace

std::jthread script_demo(Server& server) {
  server.grpc.answer(Method::GetMemoryRegions, demo_regions());
  write_number(server, VALUES[0].offset, 21.5F);
  return std::jthread([&server] {
    push_setpoint(server);
    push_hsms_message(server);
  });
}

void print_demo_memory(const Server& server) {
  for (const DemoValue& value : VALUES) {
    const std::string bytes = server.memory.read(static_cast<size_t>(value.offset), 4);
    const auto print = [&](auto number) {
      std::memcpy(&number, bytes.data(), sizeof number);
      fmt::print("memory {} {}\n", value.key, number);
    };
    if (value.datatype == 13) {
      print(0.0F);
    } else {
      print(int32_t{0});
    }
  }
}

}  // namespace zolt::standin
