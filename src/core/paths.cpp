/*
 * Cleans, joins and splits slash-separated paths by their text alone; JoinPath and DirName build a
 * string and pass it through CleanPath, so all three share its rules.
 */
#include "core/paths.h"

#include <vector>

namespace pelmisto::core {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A leading ".." has nothing to cancel: a relative path keeps it, a rooted one drops it
      // because "/.." is "/". For example, "a/../../b" gives "../b" and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the trailing slash makes "/x" give "/": an empty prefix would be cleaned to ".".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace pelmisto::core
