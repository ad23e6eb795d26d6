// The store's failures. Each kind has a display text and a debug form; fmt prints the former.
// Callers recognise a file that is held elsewhere by "lock", "exclusive" or "already open" in
// these texts, so no other failure of an open may use those words.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "store/types.h"

namespace zolt::store {

// A failure of the file or of its contents.
class StorageError {
 public:
  enum Kind : uint8_t { Corrupted, ValueTooLarge, Io, PreviousIo };

  // `detail` is the message, the length in decimal, the system's text, or empty.
  explicit StorageError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  static StorageError io(std::error_code error);

  Kind kind() const { return kind_; }
  std::string text() const;
  std::string debug() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T = void>
using StorageResult = Result<T, StorageError>;

template <class... Args>
[[gnu::cold]] tl::unexpected<StorageError> corrupted(fmt::format_string<Args...> format,
                                                     Args&&... args) {
  return tl::unexpected(
      StorageError(StorageError::Corrupted, fmt::format(format, std::forward<Args>(args)...)));
}

// A failure of an operation above the file: one of `Kinds::Kind`, or a `StorageError` unchanged.
template <class Kinds>
class OperationError : public Kinds {
 public:
  using Kind = typename Kinds::Kind;

  OperationError(StorageError error)  // NOLINT(google-explicit-constructor): it travels upward
      : kind_(Kinds::Storage),
        text_(error.text()),
        debug_("Storage(" + error.debug() + ")"),
        storage_(std::move(error)) {}
  OperationError(Kind kind, std::string text, std::string debug)
      : kind_(kind), text_(std::move(text)), debug_(std::move(debug)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::string& debug() const { return debug_; }
  // Present exactly for the kind `Storage`.
  const std::optional<StorageError>& storage_error() const { return storage_; }

 private:
  Kind kind_;
  std::string text_;
  std::string debug_;
  std::optional<StorageError> storage_;
};

struct DatabaseErrorKinds {
  enum Kind : uint8_t { DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, Storage };
};
struct TableErrorKinds {
  enum Kind : uint8_t {
    TableTypeMismatch,
    TableIsMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableAlreadyOpen,
    Storage,
  };
};
struct TransactionErrorKinds {
  enum Kind : uint8_t { Storage };
};
struct CommitErrorKinds {
  enum Kind : uint8_t { Storage };
};

using DatabaseError = OperationError<DatabaseErrorKinds>;        // opening a store
using TransactionError = OperationError<TransactionErrorKinds>;  // beginning a transaction
using TableError = OperationError<TableErrorKinds>;              // opening a table
using CommitError = OperationError<CommitErrorKinds>;

// Where a table was opened. As a default argument, `current()` is the place of the call.
struct SourceLocation {
  const char* file;
  uint32_t line;
  uint32_t column;

#if __has_builtin(__builtin_COLUMN)
  static SourceLocation current(const char* file = __builtin_FILE(),
                                uint32_t line = __builtin_LINE(),
                                uint32_t column = __builtin_COLUMN()) {
    return {file, line, column};
  }
#else
  static SourceLocation current(std::source_location at = std::source_location::current()) {
    return {at.file_name(), at.line(), at.column()};
  }
#endif
};

DatabaseError database_already_open();
DatabaseError repair_aborted();
DatabaseError upgrade_required(uint8_t version);

TableError table_type_mismatch(std::string_view table, const TypeName& key, const TypeName& value);
TableError table_is_multimap(std::string_view table);
TableError type_definition_changed(const TypeName& name, uint32_t alignment, FixedWidth width);
TableError table_does_not_exist(std::string_view table);
TableError table_already_open(std::string_view table, SourceLocation first_open);

template <class Error>
concept StoreError = std::same_as<Error, StorageError> || std::same_as<Error, DatabaseError> ||
    std::same_as<Error, TransactionError> || std::same_as<Error, TableError> ||
    std::same_as<Error, CommitError>;

}  // namespace zolt::store

template <zolt::store::StoreError Error>
struct fmt::formatter<Error, char> : fmt::formatter<fmt::string_view> {
  auto format(const Error& error, fmt::format_context& context) const {
    return fmt::format_to(context.out(), "{}", error.text());
  }
};
