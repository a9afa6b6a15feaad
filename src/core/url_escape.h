// Percent-escaping of texts placed into URLs.
#pragma once

#include <string>
#include <string_view>

namespace pelmisto::core {

// `s` escaped for a query value or key: letters, digits, "-", "_", "." and
// "~" stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// `s` escaped to stand as exactly one path segment: letters, digits, "-",
// "_", "." and "~" stay, every other byte becomes "%XX"; the segments "." and
// "..", which would climb the path, have their dots escaped too.
std::string PathSegmentEscape(std::string_view s);

}  // namespace pelmisto::core
