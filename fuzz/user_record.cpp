// Whatever decodes as a user encodes to the bytes that it was read from.
#include "session/user_record.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
  const std::string_view bytes(data, size);
  const auto user = zolt::session::decode_user(bytes);
  if (user && !bytes.starts_with(zolt::session::encode_user(*user))) std::abort();
  return 0;
}
