/*
 * Draws random bytes from OpenSSL, falling back to the standard library's random device when
 * OpenSSL fails. It shapes them into hex strings, version 4 UUIDs and uniform doubles.
 */
#include "cli/telemetry/random_id.h"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <openssl/rand.h>

namespace pelmisto::cli::telemetry {
namespace {

// Fills `out` from OpenSSL; should that ever fail, from the standard library's
// random device, so an id is still unique enough to be accepted.
void fillRandom(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  std::random_device rd;
  // Each random_device result is cut to its lowest byte.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
}

std::string toHex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: the byte 0xa5 gives "a5".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  fillRandom(buf.data(), buf.size());
  return toHex(buf.data(), buf.size());
}

std::string NewUuid() {
  std::array<unsigned char, 16> b{};
  fillRandom(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = toHex(b.data(), b.size());
  // Groups the 32 hex digits as 8-4-4-4-12, which with the four dashes gives the 36-character
  // form.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

double RandomUnit() {
  std::uint64_t v = 0;
  fillRandom(reinterpret_cast<unsigned char*>(&v), sizeof v);
  // Keeps the top 53 bits, the precision of a double, and divides by 2^53. The largest result is 1
  // - 2^-53, so 1.0 never comes out.
  return static_cast<double>(v >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

}  // namespace pelmisto::cli::telemetry
