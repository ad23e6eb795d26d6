#include "notification_server/decode.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "base/text.h"

namespace zolt::notification_server {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

constexpr size_t MESSAGE_LIMIT = 4 << 20;

Result<> check_string(CodedInputStream& input, uint32_t tag) {
  if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
    return fail("invalid wire type");
  }
  std::string text;
  if (!WireFormatLite::ReadBytes(&input, &text)) return fail("buffer underflow");
  if (!is_valid_utf8(text)) return fail("invalid string value: data is not UTF-8 encoded");
  return {};
}

// The generated parser gives no reason, and takes a field of the wrong type for an absent one.
Result<> check_fields(const grpc::Slice& bytes, const RequestShape& shape) {
  CodedInputStream input(bytes.begin(), static_cast<int>(bytes.size()));
  while (const uint32_t tag = input.ReadTag()) {
    const auto number = static_cast<size_t>(WireFormatLite::GetTagFieldNumber(tag));
    if (number == 0 || number > shape.fields.size()) {
      if (!WireFormatLite::SkipField(&input, tag)) return fail("invalid field {}", number);
    } else if (const auto checked = check_string(input, tag); !checked) {
      return fail("{}.{}: {}", shape.name, shape.fields[number - 1], checked.error());
    }
  }
  return {};
}

Result<> parse(const grpc::ByteBuffer& buffer, const RequestShape& shape,
               google::protobuf::MessageLite& request) {
  grpc::Slice bytes;
  if (!buffer.DumpToSingleSlice(&bytes).ok()) return fail("unreadable message");
  ZOLT_TRY(check_fields(bytes, shape));
  if (!request.ParseFromArray(bytes.begin(), static_cast<int>(bytes.size()))) {
    return fail("invalid tag");
  }
  return {};
}

}  // namespace

Result<void, grpc::Status> decode_request(const grpc::ByteBuffer& bytes, const RequestShape& shape,
                                          google::protobuf::MessageLite& request) {
  if (bytes.Length() > MESSAGE_LIMIT) {
    return tl::unexpected(grpc::Status(
        grpc::StatusCode::OUT_OF_RANGE,
        fmt::format(
            "Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
            bytes.Length(), MESSAGE_LIMIT)));
  }
  return parse(bytes, shape, request).map_error([](const std::string& cause) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: " + cause);
  });
}

}  // namespace zolt::notification_server
