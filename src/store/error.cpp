/*
 * Gives each error two wordings: a sentence for people and a debug form that looks like a
 * constructor call. A `StorageError` keeps a kind and a detail, and puts its wordings together
 * when asked. The functions after it, for database and table errors, format both at once and store
 * them next to the kind, so nothing passed to them needs to outlive the call.
 */
#include "store/error.h"

#include "platform/error.h"

namespace zolt::store {
namespace {

// An internal type named u64 gives TypeName { classification: Internal, name: "u64" }; the doubled
// braces in the format stand for single ones. Every classification but `Internal` shows as
// UserDefined.
std::string debug_form(const TypeName& type) {
  const bool internal = type.classification == TypeClassification::Internal;
  return fmt::format(R"(TypeName {{ classification: {}, name: "{}" }})",
                     internal ? "Internal" : "UserDefined", type.name);
}

}  // namespace

// The code itself is not kept, only its text, which becomes the detail.
StorageError StorageError::io(std::error_code error) {
  return StorageError(Io, platform::error_text(error));
}

std::string StorageError::text() const {
  switch (kind_) {
    case Corrupted: return "DB corrupted: " + detail_;
    case ValueTooLarge:
      return "The value (length=" + detail_ + ") being inserted exceeds the maximum of 3GiB";
    case Io: return "I/O error: " + detail_;
    // Leaves the switch for the return below it, the one wording that uses no detail.
    case PreviousIo: break;
  }
  return "Previous I/O error occurred. Please close and re-open the database.";
}

std::string StorageError::debug() const {
  switch (kind_) {
    // Only this detail is quoted. A call on a closed database gives Io(the database is closed)
    // here, and "I/O error: the database is closed" from `text`.
    case Corrupted: return "Corrupted(\"" + detail_ + "\")";
    case ValueTooLarge: return "ValueTooLarge(" + detail_ + ")";
    case Io: return "Io(" + detail_ + ")";
    case PreviousIo: break;
  }
  return "PreviousIo";
}

DatabaseError database_already_open() {
  return {DatabaseError::DatabaseAlreadyOpen, "Database already open. Cannot acquire lock.",
          "DatabaseAlreadyOpen"};
}

DatabaseError repair_aborted() {
  return {DatabaseError::RepairAborted, "Database repair aborted.", "RepairAborted"};
}

DatabaseError upgrade_required(uint8_t version) {
  return {
      DatabaseError::UpgradeRequired,
      fmt::format("Manual upgrade required. Expected file format version 2, but file is version {}",
                  version),
      fmt::format("UpgradeRequired({})", version)};
}

// The sentence has only the names of the types. Two types that share a name but not a
// classification can be told apart only in the debug form.
TableError table_type_mismatch(std::string_view table, const TypeName& key, const TypeName& value) {
  return {TableError::TableTypeMismatch,
          fmt::format("{} is of type Table<{}, {}>", table, key.name, value.name),
          fmt::format(R"(TableTypeMismatch {{ table: "{}", key: {}, value: {} }})", table,
                      debug_form(key), debug_form(value))};
}

TableError table_is_multimap(std::string_view table) {
  return {TableError::TableIsMultimap, fmt::format("{} is a multimap table", table),
          fmt::format(R"(TableIsMultimap("{}"))", table)};
}

TableError type_definition_changed(const TypeName& name, uint32_t alignment, FixedWidth width) {
  // A width of 8 shows as Some(8) and an absent one as None, in both wordings.
  const std::string shown = width ? fmt::format("Some({})", *width) : "None";
  return {TableError::TypeDefinitionChanged,
          fmt::format(
              "Current definition of {} does not match stored definition (width={}, alignment={})",
              name.name, shown, alignment),
          fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}",
                      debug_form(name), alignment, shown)};
}

TableError table_does_not_exist(std::string_view table) {
  return {TableError::TableDoesNotExist, fmt::format("Table '{}' does not exist", table),
          fmt::format(R"(TableDoesNotExist("{}"))", table)};
}

TableError table_already_open(std::string_view table, SourceLocation first_open) {
  // Joined as file:line:column, such as main.cpp:12:5, and left unquoted in the debug form, unlike
  // the table's name.
  const auto place = fmt::format("{}:{}:{}", first_open.file, first_open.line, first_open.column);
  return {TableError::TableAlreadyOpen,
          fmt::format("Table '{}' already opened at: {}", table, place),
          fmt::format(R"(TableAlreadyOpen("{}", {}))", table, place)};
}

}  // namespace zolt::store
