#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>

#include "hsms.pb.h"
#include "notification.pb.h"
#include "zolt.pb.h"

// The messages that cross the wire, field by field as the server and the HSMS broadcast define
// them: each field's name, number, wire type and width (an int32 of -1 takes ten bytes, a uint32
// never more than five).
namespace zolt {
namespace {

void append_varint(std::string& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
  out += static_cast<char>(value);
}

void append_tag(std::string& out, int number, int wire_type) {
  append_varint(out, (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type));
}

void append_bytes(std::string& out, int number, std::string_view bytes) {
  append_tag(out, number, 2);
  append_varint(out, bytes.size());
  out += bytes;
}

struct Field {
  int number;
  std::string_view type;
};

std::string encode(const Field& field) {
  constexpr int VARINT = 0;
  std::string out;
  const auto scalar = [&](uint64_t value) {
    append_tag(out, field.number, VARINT);
    append_varint(out, value);
  };
  if (field.type == "string" || field.type == "repeated string") {
    append_bytes(out, field.number, "x");
  } else if (field.type == "bool") {
    scalar(1);
  } else if (field.type == "int32") {
    scalar(static_cast<uint64_t>(int64_t{-1}));  // ten bytes, sign-extended
  } else if (field.type == "int64") {
    scalar(uint64_t{1} << 40);
  } else if (field.type == "uint32") {
    scalar(0xffffffff);
  } else if (field.type == "map of string to string") {
    std::string entry;
    append_bytes(entry, 1, "k");
    append_bytes(entry, 2, "v");
    append_bytes(out, field.number, entry);
  } else {
    append_bytes(out, field.number, "");  // a message, present though empty
  }
  return out;
}

struct Schema {
  const char* name;
  std::string (*encoded)();  // with each field set through its generated setter
  std::vector<Field> fields;
};

const Schema SCHEMAS[] = {
    {"GetRequest",
     [] {
       GetRequest m;
       m.set_project_name("x");
       m.set_key("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}}},
    {"GetModelRequest",
     [] {
       GetModelRequest m;
       m.set_project_name("x");
       m.set_model_name("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}}},
    {"GetMemoryRegionsRequest",
     [] {
       GetMemoryRegionsRequest m;
       m.set_project_name("x");
       m.set_client_name("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}}},
    {"GetEnumsRequest",
     [] {
       GetEnumsRequest m;
       m.set_project_name("x");
       return m.SerializeAsString();
     },
     {{1, "string"}}},
    {"SubscribeStatusRequest",
     [] {
       SubscribeStatusRequest m;
       m.set_project_name("x");
       return m.SerializeAsString();
     },
     {{1, "string"}}},
    {"BeatStreamRequest",
     [] {
       BeatStreamRequest m;
       m.set_project_name("x");
       return m.SerializeAsString();
     },
     {{1, "string"}}},
    {"SendLocalMessageRequest",
     [] {
       SendLocalMessageRequest m;
       m.set_project_name("x");
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}}},
    {"RegisterNotificationRequest",
     [] {
       RegisterNotificationRequest m;
       m.set_pkg_name("x");
       m.set_endpoint("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}}},
    {"RecordAuditLogRequest",
     [] {
       RecordAuditLogRequest m;
       m.set_timestamp(int64_t{1} << 40);
       m.set_action("x");
       m.set_details("x");
       return m.SerializeAsString();
     },
     {{1, "int64"}, {2, "string"}, {3, "string"}}},
    {"PushFlowRequest",
     [] {
       PushFlowRequest m;
       m.set_project_name("x");
       m.set_repo("x");
       m.set_flow_name("x");
       m.set_spec("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}, {3, "string"}, {4, "string"}}},
    {"PushPackageRequest",
     [] {
       PushPackageRequest m;
       m.set_project_name("x");
       m.set_repo("x");
       m.mutable_spec();
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}, {3, "PackageSpecProto"}}},
    {"PackageSpecProto",
     [] {
       PackageSpecProto m;
       m.set_package_name("x");
       m.add_get_entries();
       m.add_set_entries();
       m.add_extra_entries();
       return m.SerializeAsString();
     },
     {{1, "string"},
      {2, "repeated PackageSpecEntryProto"},
      {3, "repeated PackageSpecEntryProto"},
      {4, "repeated PackageSpecEntryProto"}}},
    {"PackageSpecEntryProto",
     [] {
       PackageSpecEntryProto m;
       m.set_name("x");
       m.set_value("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}}},
    {"UpdatePackageChainRequest",
     [] {
       UpdatePackageChainRequest m;
       m.set_project_name("x");
       m.set_repo("x");
       m.set_package_name("x");
       m.add_items();
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}, {3, "string"}, {4, "repeated PackageChainItemProto"}}},
    {"PackageChainItemProto",
     [] {
       PackageChainItemProto m;
       m.set_message_name("x");
       m.set_key("x");
       m.set_method("x");
       m.set_offset(-1);
       m.set_length(-1);
       m.set_datatype(-1);
       m.set_enum_id(-1);
       m.set_flags(-1);
       m.set_pkg("x");
       m.set_property("x");
       m.set_set_rule_exists(true);
       return m.SerializeAsString();
     },
     {{1, "string"},
      {2, "string"},
      {3, "string"},
      {4, "int32"},
      {5, "int32"},
      {6, "int32"},
      {7, "int32"},
      {8, "int32"},
      {9, "string"},
      {10, "string"},
      {11, "bool"}}},
    {"UpdatedEventRequest",
     [] {
       UpdatedEventRequest m;
       m.set_project_name("x");
       m.set_task_id("x");
       m.set_category("x");
       m.set_status(-1);
       m.set_event_data("x");
       m.set_timestamp(int64_t{1} << 40);
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}, {3, "string"}, {4, "int32"}, {5, "string"}, {6, "int64"}}},
    {"RegisterModelRequest",
     [] {
       RegisterModelRequest m;
       m.set_project_name("x");
       m.set_flow_key("x");
       m.set_model_name("x");
       m.add_entries();
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}, {3, "string"}, {4, "repeated ModelEntryProto"}}},
    {"NotifyStepExecutionRequest",
     [] {
       NotifyStepExecutionRequest m;
       m.set_project_name("x");
       m.set_flow_name("x");
       m.set_step_index(-1);
       m.set_step_name("x");
       m.set_start_time_ms(int64_t{1} << 40);
       m.set_end_time_ms(int64_t{1} << 40);
       m.set_spend_ms(int64_t{1} << 40);
       m.set_message("x");
       m.set_alarm_code(-1);
       return m.SerializeAsString();
     },
     {{1, "string"},
      {2, "string"},
      {3, "int32"},
      {4, "string"},
      {5, "int64"},
      {6, "int64"},
      {7, "int64"},
      {8, "string"},
      {9, "int32"}}},
    {"NotifyFlowStatusChangeRequest",
     [] {
       NotifyFlowStatusChangeRequest m;
       m.set_project_name("x");
       m.set_flow_name("x");
       m.set_status("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}, {3, "string"}}},
    {"UpdatedEventResponse",
     [] {
       UpdatedEventResponse m;
       m.set_success(true);
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
    {"SendLocalMessageResponse",
     [] {
       SendLocalMessageResponse m;
       m.set_success(true);
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
    {"NotifyStepExecutionResponse",
     [] {
       NotifyStepExecutionResponse m;
       m.set_success(true);
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
    {"RegisterModelResponse",
     [] {
       RegisterModelResponse m;
       m.set_success(true);
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
    {"PushPackageResponse",
     [] {
       PushPackageResponse m;
       m.set_success(true);
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
    {"NotifyFlowStatusChangeResponse",
     [] {
       NotifyFlowStatusChangeResponse m;
       m.set_success(true);
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
    {"PushFlowResponse",
     [] {
       PushFlowResponse m;
       m.set_success(true);
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
    {"RecordAuditLogResponse",
     [] {
       RecordAuditLogResponse m;
       m.set_success(true);
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
    {"RegisterNotificationResponse",
     [] {
       RegisterNotificationResponse m;
       m.set_success(true);
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
    {"UpdatePackageChainResponse",
     [] {
       UpdatePackageChainResponse m;
       m.set_success(true);
       m.set_message("x");
       m.set_items_updated(-1);
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}, {3, "int32"}}},
    {"HealthResponse",
     [] {
       HealthResponse m;
       m.set_healthy(true);
       m.set_version("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
    {"GetResponse",
     [] {
       GetResponse m;
       m.set_success(true);
       m.set_value("x");
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}, {3, "string"}}},
    {"GetModelResponse",
     [] {
       GetModelResponse m;
       m.set_success(true);
       m.set_message("x");
       m.mutable_model();
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}, {3, "ModelDefinitionProto"}}},
    {"ModelDefinitionProto",
     [] {
       ModelDefinitionProto m;
       m.set_model_name("x");
       m.add_entries();
       m.set_file_path("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "repeated ModelEntryProto"}, {3, "string"}}},
    {"ModelEntryProto",
     [] {
       ModelEntryProto m;
       m.set_name("x");
       m.set_binding("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}}},
    {"GetMemoryRegionsResponse",
     [] {
       GetMemoryRegionsResponse m;
       m.set_success(true);
       m.set_message("x");
       m.add_regions();
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}, {3, "repeated MemoryRegionInfo"}}},
    {"MemoryRegionInfo",
     [] {
       MemoryRegionInfo m;
       m.set_key("x");
       m.set_offset(-1);
       m.set_length(-1);
       m.set_datatype(-1);
       m.set_enum_id(-1);
       m.set_flags(-1);
       m.set_property("x");
       m.set_pkg("x");
       m.set_set_rule_exists(true);
       return m.SerializeAsString();
     },
     {{1, "string"},
      {2, "int32"},
      {3, "int32"},
      {4, "int32"},
      {5, "int32"},
      {6, "int32"},
      {7, "string"},
      {8, "string"},
      {9, "bool"}}},
    {"GetEnumsResponse",
     [] {
       GetEnumsResponse m;
       m.set_success(true);
       m.set_message("x");
       m.add_enums();
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}, {3, "repeated EnumInfo"}}},
    {"EnumInfo",
     [] {
       EnumInfo m;
       m.set_name("x");
       m.set_id(-1);
       m.add_values();
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "int32"}, {3, "repeated EnumValueInfo"}}},
    {"EnumValueInfo",
     [] {
       EnumValueInfo m;
       m.set_name("x");
       m.set_value(-1);
       m.set_has_value(true);
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "int32"}, {3, "bool"}}},
    {"StatusUpdate",
     [] {
       StatusUpdate m;
       m.set_status("x");
       m.set_timestamp(int64_t{1} << 40);
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "int64"}}},
    {"BeatStreamResponse",
     [] {
       BeatStreamResponse m;
       m.set_timestamp(int64_t{1} << 40);
       return m.SerializeAsString();
     },
     {{1, "int64"}}},
    {"HsmsSubscribeRequest",
     [] {
       grpcservice::HsmsSubscribeRequest m;
       m.set_client_id("x");
       m.add_filters("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "repeated string"}}},
    {"HsmsEvent",
     [] {
       grpcservice::HsmsEvent m;
       m.set_timestamp(int64_t{1} << 40);
       m.set_event_type("x");
       m.set_description("x");
       (*m.mutable_metadata())["k"] = "v";
       m.set_message_type(0xffffffff);
       return m.SerializeAsString();
     },
     {{1, "int64"}, {2, "string"}, {3, "string"}, {4, "map of string to string"}, {5, "uint32"}}},
    {"HsmsStatus",
     [] {
       grpcservice::HsmsStatus m;
       m.set_timestamp(int64_t{1} << 40);
       m.set_connection_state("x");
       m.set_application_state("x");
       m.set_is_connected(true);
       m.set_is_online(true);
       m.set_device_id(0xffffffff);
       m.set_address("x");
       m.set_message_type(0xffffffff);
       return m.SerializeAsString();
     },
     {{1, "int64"},
      {2, "string"},
      {3, "string"},
      {4, "bool"},
      {5, "bool"},
      {6, "uint32"},
      {7, "string"},
      {8, "uint32"}}},
    {"HsmsMessage",
     [] {
       grpcservice::HsmsMessage m;
       m.set_timestamp(int64_t{1} << 40);
       m.set_direction("x");
       m.set_stream(0xffffffff);
       m.set_function(0xffffffff);
       m.set_json_data("x");
       m.set_s1(0xffffffff);
       m.set_s2(0xffffffff);
       m.set_s3(0xffffffff);
       m.set_s4(0xffffffff);
       m.set_device_id(0xffffffff);
       m.set_message_type(0xffffffff);
       return m.SerializeAsString();
     },
     {{1, "int64"},
      {2, "string"},
      {3, "uint32"},
      {4, "uint32"},
      {5, "string"},
      {6, "uint32"},
      {7, "uint32"},
      {8, "uint32"},
      {9, "uint32"},
      {10, "uint32"},
      {11, "uint32"}}},
    {"MemoryChangeNotification",
     [] {
       MemoryChangeNotification m;
       m.set_pkg_name("x");
       m.set_property("x");
       m.set_key("x");
       m.set_value("x");
       m.set_source("x");
       return m.SerializeAsString();
     },
     {{1, "string"}, {2, "string"}, {3, "string"}, {4, "string"}, {5, "string"}}},
    {"MemoryChangeResponse",
     [] {
       MemoryChangeResponse m;
       m.set_success(true);
       m.set_message("x");
       return m.SerializeAsString();
     },
     {{1, "bool"}, {2, "string"}}},
};

TEST(Wire, EveryFieldHasItsNameNumberAndType) {
  for (const Schema& schema : SCHEMAS) {
    std::string expected;
    for (const Field& field : schema.fields) expected += encode(field);
    EXPECT_EQ(schema.encoded(), expected) << schema.name;
  }
}

TEST(Wire, DefaultsAreLeftOutButAPresentMessageIsNot) {
  UpdatedEventRequest event;
  event.set_status(0);
  event.set_task_id("");
  EXPECT_EQ(event.SerializeAsString(), "");
  NotifyStepExecutionRequest step;
  step.set_alarm_code(-1);
  EXPECT_EQ(step.SerializeAsString().size(), 11u);
  PushPackageRequest package;
  package.mutable_spec();
  EXPECT_EQ(package.SerializeAsString(), std::string("\x1a\x00", 2));
}

}  // namespace
}  // namespace zolt
