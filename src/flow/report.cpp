// The per-step report that the flow-issue and flow-finished callbacks carry.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "flow/engine.h"
#include "flow/internal.h"
#include "flow/state.h"
#include "memory/get.h"
#include "model/bindings.h"

namespace zolt::flow {
namespace {

// Whether `text` reads in full as a decimal number: an optional sign, digits with at most one
// point, and an optional exponent.
bool is_decimal_number(std::string_view text) {
  size_t at = 0;
  const auto digits = [&] {
    const size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - from;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  size_t mantissa = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

// The current text of "group.message..." (parts after the second are ignored), or empty.
std::string value_text_of(std::string_view key) {
  const std::vector<std::string_view> parts = split(key, '.');
  if (parts.size() < 2) return {};
  auto text = memory::get_value_text({parts[0], parts[1]});
  return text ? std::move(*text) : std::string();
}

// A watcher's key as the value store knows it, and the value now behind it.
struct Resolved {
  std::string key;
  std::string value;
};

Resolved resolve_watcher_value(std::string_view key) {
  if (key.starts_with('@')) {
    std::optional<std::string> binding = model::find_binding_by_entry(key.substr(1));
    if (!binding) return {std::string(key), {}};
    // A binding is "group.message"; any other form has no value to show.
    std::string value = split(*binding, '.').size() == 2 ? value_text_of(*binding) : std::string();
    return {std::move(*binding), std::move(value)};
  }
  return {std::string(key), contains(key, ".") ? value_text_of(key) : std::string()};
}

// A compared value names a value when it is "@..." or holds a "." without being a number such as
// 1.5; any other is shown as written.
std::string render_compared_value(const std::string& value) {
  const bool literal =
      !value.starts_with('@') && (!contains(value, ".") || is_decimal_number(value));
  if (literal) return value;
  const Resolved resolved = resolve_watcher_value(value);
  return resolved.value.empty() ? value : fmt::format("{}:{}", resolved.key, resolved.value);
}

nlohmann::ordered_json compare_values(const std::vector<types::WatcherCompare>& compares) {
  auto values = nlohmann::ordered_json::object();
  for (const types::WatcherCompare& compare : compares) {
    Resolved key = resolve_watcher_value(compare.key);
    // Two entries for one key keep the first one's place and the second one's text.
    values[std::move(key.key)] =
        fmt::format("{} {} {}", key.value, compare.op, render_compared_value(compare.value));
  }
  return values;
}

nlohmann::ordered_json action_values(const std::vector<types::WatcherAction>& actions) {
  auto values = nlohmann::ordered_json::object();
  for (const types::WatcherAction& action : actions) {
    Resolved target = resolve_watcher_value(action.target);
    values[std::move(target.key)] = std::move(target.value);
  }
  return values;
}

}  // namespace

StepRows copy_step_rows(Engine& engine, std::string_view flow) {
  StepRows copied;
  const FlowEntry* entry = engine.find(flow);
  const auto* times = find_value(engine.completed_times, flow);
  if (entry == nullptr || times == nullptr) return copied;
  for (const auto& [position, pair] : *times) {
    if (position < 0 || static_cast<size_t>(position) >= entry->steps.size()) continue;
    const types::Step& step = entry->steps[static_cast<size_t>(position)];
    copied.push_back({step.IDX, step.NM, pair,
                      step.WATCHER_COMPARES.value_or(std::vector<types::WatcherCompare>()),
                      step.WATCHER_ACTIONS.value_or(std::vector<types::WatcherAction>())});
  }
  return copied;
}

std::string build_step_report(std::string_view flow) {
  return format_step_report(
      ENGINE.with([&](Engine& engine) { return copy_step_rows(engine, flow); }));
}

std::string format_step_report(const StepRows& rows) {
  if (rows.empty()) return "[]";
  auto report = nlohmann::ordered_json::array();
  for (const StepRow& row : rows) {
    report.push_back({{"Index", row.index},
                      {"Name", row.name},
                      {"Since", row.times.start},
                      {"End", row.times.end},
                      {"WatcherCompareValue", compare_values(row.compares)},
                      {"WatcherActionValue", action_values(row.actions)}});
  }
  return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zolt::flow
