/*
 * Reads a flow from JSON by field tables and finds the steps that follow a given one.
 * `parse_flow_spec` starts at `Flow`, whose table leads through `read_value` to the `deserialize`
 * of each nested record. The order of the rows matters, since a record may also be written as an
 * array.
 */
#include "types/flow_spec.h"

#include "types/record_reader.h"

namespace zolt::types {
namespace {

// A null leaves the vector as it was, empty in a fresh `Step`; the plain vector reader would
// refuse it.
bool read_messages(JsonReader& reader, void* step) {
  return reader.take_null() || read_value(reader, member_of(step, &Step::MSG));
}

// `["k","=","1"]` is accepted and leaves `or_` false, since the last row is `Defaulted`.
constexpr Field COMPARE_FIELDS[] = {
    field<&WatcherCompare::key>("key"),
    field<&WatcherCompare::op>("op"),
    field<&WatcherCompare::value>("value"),
    field<&WatcherCompare::or_>("or", Presence::Defaulted),
};
constexpr Field ACTION_FIELDS[] = {
    field<&WatcherAction::target>("target"),
    field<&WatcherAction::value>("value"),
};
// An object may leave out `MSG` and the rows after it. An array needs all seven elements, with
// null for an absent one from `MSG` on, because `Optional` rows follow the `Defaulted` one.
constexpr Field STEP_FIELDS[] = {
    field<&Step::NM>("NM"),
    field<&Step::IDX>("IDX"),
    {"MSG", Presence::Defaulted, read_messages},
    field<&Step::PREV>("PREV", Presence::Optional),
    field<&Step::WATCHER_COMPARES>("WATCHER_COMPARES", Presence::Optional),
    field<&Step::WATCHER_ACTIONS>("WATCHER_ACTIONS", Presence::Optional),
    field<&Step::TIMEOUT>("TIMEOUT", Presence::Optional),
};
constexpr Field FLOW_FIELDS[] = {field<&Flow::name>("name"), field<&Flow::steps>("steps")};

}  // namespace

bool WatcherCompare::deserialize(JsonReader& reader, WatcherCompare& out) {
  return read_record(reader, "WatcherCompare", COMPARE_FIELDS, &out);
}

bool WatcherAction::deserialize(JsonReader& reader, WatcherAction& out) {
  return read_record(reader, "WatcherAction", ACTION_FIELDS, &out);
}

bool Step::deserialize(JsonReader& reader, Step& out) {
  return read_record(reader, "Step", STEP_FIELDS, &out);
}

bool Flow::deserialize(JsonReader& reader, Flow& out) {
  return read_record(reader, "Flow", FLOW_FIELDS, &out);
}

Result<Flow> parse_flow_spec(std::string_view text) { return parse_document<Flow>(text); }

std::vector<size_t> steps_with_prev(const std::vector<Step>& steps, std::string_view name) {
  std::vector<size_t> positions;
  for (size_t position = 0; position < steps.size(); ++position) {
    // `has_prev` guards the dereference and treats an empty `PREV` as none, so an empty `name`
    // finds nothing.
    if (steps[position].has_prev() && *steps[position].PREV == name) positions.push_back(position);
  }
  return positions;
}

}  // namespace zolt::types
