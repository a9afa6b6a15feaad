// Lexical path operations on slash-separated paths (no file system access).
#pragma once

#include <string>
#include <string_view>

namespace pelmisto::core {

// The shortest equivalent path: repeated slashes, "." elements and ".."
// elements after a name are removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined by one slash and cleaned; an empty side is skipped.
std::string JoinPath(std::string_view dir, std::string_view name);

// Everything but the last element, cleaned: "a/b/c" gives "a/b", "c" gives ".".
std::string DirName(std::string_view path);

}  // namespace pelmisto::core
