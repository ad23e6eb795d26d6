// A flow as the host defines it. Plain values; the members are named after their JSON keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zolt::types {

class JsonReader;

struct WatcherCompare {
  static bool deserialize(JsonReader& reader, WatcherCompare& out);

  std::string key;
  std::string op;
  std::string value;
  bool or_ = false;
};

struct WatcherAction {
  static bool deserialize(JsonReader& reader, WatcherAction& out);

  std::string target;
  std::string value;
};

struct Step {
  static bool deserialize(JsonReader& reader, Step& out);

  bool has_prev() const { return PREV && !PREV->empty(); }

  std::string NM;
  int32_t IDX = 0;  // only shown; the engine addresses a step by its position
  std::vector<std::string> MSG;
  std::optional<std::string> PREV;  // the name of the step that this one follows
  std::optional<std::vector<WatcherCompare>> WATCHER_COMPARES;
  std::optional<std::vector<WatcherAction>> WATCHER_ACTIONS;
  std::optional<int64_t> TIMEOUT;  // milliseconds
};

struct Flow {
  static bool deserialize(JsonReader& reader, Flow& out);

  std::string name;
  std::vector<Step> steps;
};

Result<Flow> parse_flow_spec(std::string_view text);

// The positions, in list order, of the steps that follow the step `name`.
std::vector<size_t> steps_with_prev(const std::vector<Step>& steps, std::string_view name);

}  // namespace zolt::types
