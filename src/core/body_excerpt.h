// Reply bodies quoted in error texts: a short prefix, marked when cut, so a
// hostile or broken server cannot flood the terminal or the logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmisto::core {

// The longest part of a reply body that an error text quotes.
inline constexpr std::size_t kBodyExcerptLimit = 512;

// `body` itself when it is at most `limit` bytes; else its first `limit`
// bytes (never ending inside a UTF-8 sequence) followed by
// "... [cut: N bytes in all]".
std::string BodyExcerpt(std::string_view body, std::size_t limit = kBodyExcerptLimit);

}  // namespace pelmisto::core
