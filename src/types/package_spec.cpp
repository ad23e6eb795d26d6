/*
 * Reads a package's messages from JSON in two passes. `parse_package_spec` yields `get` and `set`
 * as plain strings, and `parse_message_list` parses such a string in turn, so a malformed list
 * inside one goes unnoticed until that second call.
 */
#include "types/package_spec.h"

#include "types/record_reader.h"

namespace zolt::types {
namespace {

// An object may leave these out or give null. The array form needs three elements, such as
// `["[]",null,null]`.
constexpr Field SPEC_FIELDS[] = {
    field<&SpecData::get>("get", Presence::Optional),
    field<&SpecData::set>("set", Presence::Optional),
    field<&SpecData::map>("map", Presence::Optional),
};
// In array form the elements follow this order, as in `["a",1,2,3,["b"]]`.
constexpr Field MESSAGE_FIELDS[] = {
    field<&Message::NM>("NM"), field<&Message::AT>("AT"), field<&Message::DT>("DT"),
    field<&Message::PF>("PF"), field<&Message::PK>("PK"),
};

}  // namespace

bool SpecData::deserialize(JsonReader& reader, SpecData& out) {
  return read_record(reader, "SpecData", SPEC_FIELDS, &out);
}

bool Message::deserialize(JsonReader& reader, Message& out) {
  return read_record(reader, "Message", MESSAGE_FIELDS, &out);
}

Result<SpecData> parse_package_spec(std::string_view text) {
  return parse_document<SpecData>(text);
}

Result<std::vector<Message>> parse_message_list(std::string_view text) {
  return parse_document<std::vector<Message>>(text);
}

}  // namespace zolt::types
