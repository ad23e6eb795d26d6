/*
 * Splits an address into scheme, host and port by cutting views of it from the outside in, and
 * refuses what does not parse.
 */
#include "grpc_client/endpoint.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace zolt::grpc_client {
namespace {

bool is_uri_character(char c) { return c > ' ' && c < '\x7f' && !contains("\"<>\\^`", {&c, 1}); }

// Colons outside brackets are refused, so "::1" fails while "[::1]" passes; the text within the
// brackets is checked only for further brackets.
bool is_host(std::string_view host) {
  if (host.size() > 2 && host.starts_with('[') && host.ends_with(']')) {
    return host.substr(1, host.size() - 2).find_first_of("[]") == std::string_view::npos;
  }
  return !host.empty() && host.find_first_of("[]:%") == std::string_view::npos;
}

}  // namespace

Result<Endpoint> Endpoint::parse(std::string_view address) {
  if (address.empty()) return fail("invalid URI: empty string");
  if (!std::all_of(address.begin(), address.end(), is_uri_character)) {
    return fail("invalid URI: invalid character");
  }

  Endpoint endpoint;
  if (const size_t end = address.find("://"); end != std::string_view::npos) {
    endpoint.scheme = to_lower(address.substr(0, end));
    address.remove_prefix(end + 3);
  }
  std::string_view host = address.substr(0, address.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);

  // The last colon of "[::1]" belongs to the host, while that of "[::1]:50000" starts a port.
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && !host.ends_with(']')) {
    const std::string_view port = host.substr(colon + 1);
    const char* last = port.data() + port.size();
    // An empty port, as in "host:", is allowed and leaves the default 80 in place. "65536"
    // overflows and "80x" is not read to its end, so both fail.
    const auto [end, error] = std::from_chars(port.data(), last, endpoint.port);
    if (!port.empty() && (error != std::errc() || end != last)) {
      return fail("invalid URI: invalid port");
    }
    host = host.substr(0, colon);
  }
  if (!is_host(host)) return fail("invalid URI: invalid host");
  endpoint.host = host;
  return endpoint;
}

}  // namespace zolt::grpc_client
