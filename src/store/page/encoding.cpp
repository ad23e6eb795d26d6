/*
 * Computes page checksums, prints page numbers for messages, and converts tree roots to and from
 * their stored form.
 */
#include "store/page/encoding.h"

#include <fmt/core.h>
#include <xxhash.h>
#if __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>  // picks the widest vector instructions at run time
#endif

namespace zolt::store {

Checksum xxh3_checksum128(Bytes bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return {hash.low64, hash.high64};
}

std::string PageNumber::text() const {
  return fmt::format("r{}.{}/{}", region, page_index, page_order);
}

Root load_root(char present, const char* at) {
  return present != 0 ? Root(BtreeHeader::from_bytes(at)) : std::nullopt;
}

void put_root(char& present, char* at, const Root& root) {
  // Leaving the bytes alone is enough for an absent root, since a presence byte of zero is what
  // `load_root` reads as absent.
  if (!root) return;
  present = 1;
  put(at, root->root.page.packed());
  put(at + 8, root->root.checksum);
  put(at + 24, root->length);
}

}  // namespace zolt::store
