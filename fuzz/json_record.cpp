// Every JSON record that the host hands in: any text is read or refused with its position, and
// whatever is read is valid UTF-8.
#include <cstdlib>
#include <regex>

#include "base/text.h"
#include "types/enum_spec.h"
#include "types/flow_spec.h"
#include "types/package_spec.h"

namespace {

template <class Parsed>
void check_refusal(const Parsed& parsed) {
  static const std::regex POSITION(".* at line [1-9][0-9]* column [0-9]+");
  if (!parsed && !std::regex_match(parsed.error(), POSITION)) std::abort();
}

void check_text(std::string_view text) {
  if (!zolt::is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
  // Texts from the host reach the reader through the lossy conversion of every export.
  const std::string text = zolt::utf8_lossy(std::string_view(data, size));
  using namespace zolt::types;

  const auto flow = parse_flow_spec(text);
  check_refusal(flow);
  if (flow) {
    check_text(flow->name);
    for (const Step& step : flow->steps) {
      check_text(step.NM);
      for (const auto& message : step.MSG) check_text(message);
      if (step.WATCHER_COMPARES) {
        for (const auto& compare : *step.WATCHER_COMPARES) check_text(compare.value);
      }
    }
  }
  const auto enumeration = parse_enum_spec(text);
  check_refusal(enumeration);
  if (enumeration) {
    for (const auto& item : enumeration->list.items) check_text(item.text);
  }
  check_refusal(parse_package_spec(text));
  const auto messages = parse_message_list(text);
  check_refusal(messages);
  if (messages) {
    for (const auto& message : *messages) check_text(message.NM);
  }
  return 0;
}
