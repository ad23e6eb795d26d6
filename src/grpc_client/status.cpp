/*
 * Turns the status of a call into text. Both printed forms take the code's name from one table,
 * which also holds the descriptions, and quote the message with `debug_quoted`.
 */
#include "grpc_client/status.h"

#include <iterator>

#include "base/text.h"

namespace zolt::grpc_client {
namespace {

struct CodeTexts {
  std::string_view name;
  std::string_view description;
};

// Indexed by the number of the code, so the rows must keep the order of `StatusCode`: `NotFound`
// is 5 and finds the sixth row.
constexpr CodeTexts CODE_TEXTS[] = {
    {"Ok", "The operation completed successfully"},
    {"Cancelled", "The operation was cancelled"},
    {"Unknown", "Unknown error"},
    {"InvalidArgument", "Client specified an invalid argument"},
    {"DeadlineExceeded", "Deadline expired before operation could complete"},
    {"NotFound", "Some requested entity was not found"},
    {"AlreadyExists", "Some entity that we attempted to create already exists"},
    {"PermissionDenied", "The caller does not have permission to execute the specified operation"},
    {"ResourceExhausted", "Some resource has been exhausted"},
    {"FailedPrecondition", "The system is not in a state required for the operation's execution"},
    {"Aborted", "The operation was aborted"},
    {"OutOfRange", "Operation was attempted past the valid range"},
    {"Unimplemented", "Operation is not implemented or not supported"},
    {"Internal", "Internal error"},
    {"Unavailable", "The service is currently unavailable"},
    {"DataLoss", "Unrecoverable data loss or corruption"},
    {"Unauthenticated", "The request does not have valid authentication credentials"},
};

// A peer may send any number.
const CodeTexts& texts_of(StatusCode code) {
  // A negative code becomes a huge index, so the one comparison rejects it as well as 17 and
  // above. Both get the texts of `Unknown`, whose own row exists, so the call repeats only once.
  const auto index = static_cast<size_t>(code);
  return index < std::size(CODE_TEXTS) ? CODE_TEXTS[index] : texts_of(StatusCode::Unknown);
}

}  // namespace

std::string_view code_name(StatusCode code) { return texts_of(code).name; }

std::string_view code_description(StatusCode code) { return texts_of(code).description; }

std::string Status::display() const {
  // Details and metadata are fixed text, as `Status` carries neither. The doubled braces print as
  // a single pair.
  return fmt::format("status: {}, message: {}, details: [], metadata: {{}}", code_name(code),
                     debug_quoted(message));
}

std::string Status::diagnostic() const {
  // An empty message drops its whole field: `Status { code: Cancelled, source: None }`.
  return fmt::format("Status {{ code: {}{}, source: None }}", code_name(code),
                     message.empty() ? "" : ", message: " + debug_quoted(message));
}

}  // namespace zolt::grpc_client
