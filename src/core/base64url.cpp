/*
 * Encodes bytes three at a time into four characters, and a one- or two-byte remainder into two or
 * three characters, with no padding. Decoding maps each character through a table built at compile
 * time and emits a byte whenever eight bits have gathered.
 */
#include "core/base64url.h"

#include <array>
#include <cstdint>

namespace pelmisto::core {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of each byte, or -1 for bytes outside the alphabet.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto kDecode = decodeTable();

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // Rounds 4n/3 up: 5 bytes reserve (20+2)/3 = 7, the exact output length.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    // One leftover byte carries 8 bits and needs two characters; two bytes carry 16 bits and need
    // three.
    if (rest == 2) out += kAlphabet[n >> 6 & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  // A length of 4k+1 leaves one character, only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Error::New("illegal base64 data: dangling final character");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return Error::New("illegal base64 data at input byte " + std::to_string(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // After two characters bits is 12, so one byte goes out and 4 bits stay in acc.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace pelmisto::core
