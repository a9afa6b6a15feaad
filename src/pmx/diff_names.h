// File names as git writes them in the header lines of a diff: names with
// unusual bytes in C-style quotes, names with a space followed by a tab.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmisto::pmx {

// The name at the front of `text` with git's quoting undone, and how many
// bytes of `text` it took.
struct DiffName {
  std::string name;  // the real file name, bytes as on disk
  size_t used = 0;   // bytes of the input the name took, quotes included
};

// Reads a C-quoted name ("..." with \a \b \t \n \v \f \r \" \\ and three-digit
// octal escapes) at the front of `text`; nullopt when `text` does not begin
// with a well-formed quoted name.
std::optional<DiffName> UnquoteDiffName(std::string_view text);

// The name on a "---" or "+++" line, given the text after "+++ ": a quoted
// name is unquoted; an unquoted one is kept byte for byte except for the tab
// git adds after a name that holds a space.
std::string DecodeDiffName(std::string_view text);

// The new-side name of a "diff --git" line, given the text after
// "diff --git ", still with its "b/" prefix; nullopt when the text is not an
// old name and a new name starting with "a/" and "b/".
std::optional<std::string> HeaderNewName(std::string_view text);

}  // namespace pelmisto::pmx
