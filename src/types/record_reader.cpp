/*
 * Fills a record whose type it does not know through a table of fields, each of which carries its
 * key and the function that reads its member. `read_record` passes the opening bracket and so
 * picks the object or the array form, which then runs to the closer. After a failure the record
 * may be partly filled.
 */
#include "types/record_reader.h"

#include <algorithm>
#include <bitset>

namespace zolt::types {
namespace {

using Next = JsonReader::Next;

bool read_object_form(JsonReader& reader, std::span<const Field> fields, void* record) {
  // One bit for each row of the table, hence the limit of 32 fields.
  std::bitset<32> seen;
  for (Next next = reader.next_item('}', true); next != Next::End;
       next = reader.next_item('}', false)) {
    std::string_view key;
    if (next == Next::Failed || !reader.read_key(key)) return false;
    const auto found = std::ranges::find(fields, key, &Field::key);
    // Unknown keys are skipped before the check for duplicates, so they may repeat.
    if (found == fields.end()) {
      if (!reader.skip_value()) return false;
      continue;
    }
    const auto position = static_cast<size_t>(found - fields.begin());
    // `key` has to be used before the value is read, since that read may overwrite it.
    if (seen[position]) return reader.refuse(fmt::format("duplicate field `{}`", key));
    seen[position] = true;
    if (!found->read(reader, record)) return false;
  }
  for (size_t position = 0; position < fields.size(); ++position) {
    // A missing field that is not `Required` keeps what the record already held.
    if (!seen[position] && fields[position].presence == Presence::Required) {
      return reader.refuse(fmt::format("missing field `{}`", fields[position].key));
    }
  }
  return true;
}

bool read_array_form(JsonReader& reader, std::string_view name, std::span<const Field> fields,
                     void* record) {
  size_t position = 0;
  for (Next next = reader.next_item(']', true); next != Next::End;
       next = reader.next_item(']', false)) {
    if (next == Next::Failed) return false;
    // Comes before the row is looked up, so that an extra element does not index past the table.
    if (position == fields.size()) return reader.refuse("trailing characters");
    if (!fields[position++].read(reader, record)) return false;
  }
  // A short array passes when the remaining rows are `Defaulted`. With four rows of which the last
  // is `Defaulted`, three elements are enough and two give "invalid length 2".
  for (; position < fields.size(); ++position) {
    if (fields[position].presence == Presence::Defaulted) continue;
    return reader.refuse(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                     position, name, fields.size(), fields.size() == 1 ? "" : "s"));
  }
  return true;
}

}  // namespace

bool read_record(JsonReader& reader, std::string_view name, std::span<const Field> fields,
                 void* record) {
  if (reader.take('{')) return read_object_form(reader, fields, record);
  if (reader.take('[')) return read_array_form(reader, name, fields, record);
  return reader.refuse_type(fmt::format("struct {}", name));
}

}  // namespace zolt::types
