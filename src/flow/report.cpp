// The per-step report that the flow-issue and flow-finished callbacks carry.
#include <algorithm>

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

// An object of texts, in which a key given twice keeps its first place and takes the later text.
class TextObject {
 public:
  void set(std::string key, std::string text) {
    const auto same = std::ranges::find(members_, key, &Member::first);
    if (same != members_.end()) {
      same->second = std::move(text);
    } else {
      members_.emplace_back(std::move(key), std::move(text));
    }
  }
  void append_to(std::string& out) const {
    out += '{';
    for (const auto& [key, text] : members_) {
      if (out.back() != '{') out += ',';
      append_json_string_lossy(out, key);
      out += ':';
      append_json_string_lossy(out, text);
    }
    out += '}';
  }

 private:
  using Member = std::pair<std::string, std::string>;
  std::vector<Member> members_;
};

TextObject compare_values(const std::vector<types::WatcherCompare>& compares) {
  TextObject values;
  for (const types::WatcherCompare& compare : compares) {
    Resolved key = resolve_watcher_value(compare.key);
    values.set(std::move(key.key), fmt::format("{} {} {}", key.value, compare.op,
                                               render_compared_value(compare.value)));
  }
  return values;
}

TextObject action_values(const std::vector<types::WatcherAction>& actions) {
  TextObject values;
  for (const types::WatcherAction& action : actions) {
    Resolved target = resolve_watcher_value(action.target);
    values.set(std::move(target.key), std::move(target.value));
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
  std::string report = "[";
  for (const StepRow& row : rows) {
    if (report.size() > 1) report += ',';
    fmt::format_to(std::back_inserter(report), R"({{"Index":{},"Name":)", row.index);
    append_json_string_lossy(report, row.name);
    fmt::format_to(std::back_inserter(report), R"(,"Since":{},"End":{},"WatcherCompareValue":)",
                   row.times.start, row.times.end);
    compare_values(row.compares).append_to(report);
    report += R"(,"WatcherActionValue":)";
    action_values(row.actions).append_to(report);
    report += '}';
  }
  return report.append("]");
}

}  // namespace zolt::flow
