/*
 * Reads an enumeration from JSON by giving each struct's field table to `read_record`, which
 * `parse_document` reaches through the matching `deserialize`.
 */
#include "types/enum_spec.h"

#include "types/record_reader.h"

namespace zolt::types {
namespace {

// The rows also give the order of the array form: `[1,"On"]` sets `number` to 1 and `text` to
// "On", so swapping them changes which arrays are accepted.
constexpr Field ITEM_FIELDS[] = {field<&EnumItem::number>("number"),
                                 field<&EnumItem::text>("text")};
constexpr Field LIST_FIELDS[] = {field<&EnumItemList::items>("items")};
constexpr Field ENUM_FIELDS[] = {field<&Enum::key>("key"), field<&Enum::list>("list")};

}  // namespace

bool EnumItem::deserialize(JsonReader& reader, EnumItem& out) {
  return read_record(reader, "EnumItem", ITEM_FIELDS, &out);
}

bool EnumItemList::deserialize(JsonReader& reader, EnumItemList& out) {
  return read_record(reader, "EnumItemList", LIST_FIELDS, &out);
}

bool Enum::deserialize(JsonReader& reader, Enum& out) {
  return read_record(reader, "Enum", ENUM_FIELDS, &out);
}

Result<Enum> parse_enum_spec(std::string_view text) { return parse_document<Enum>(text); }

}  // namespace zolt::types
