#include "pmx/local_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/files.h"

namespace pelmisto::pmx {
namespace {

// Lines `from`..`to` (list positions, `to` excluded) of `lines`, clamped to
// what exists; empty when nothing of the range exists.
std::vector<std::string> sliceLines(const std::vector<std::string>& lines, int64_t from, int64_t to) {
  const auto n = static_cast<int64_t>(lines.size());
  from = std::max<int64_t>(from, 0);
  to = std::min(to, n);
  if (from >= to) return {};
  return {lines.begin() + from, lines.begin() + to};
}

core::Result<std::vector<std::string>> readLines(const std::string& root, const std::string& path) {
  auto text = core::ReadFile(ResolvePath(root, path), core::Links::kLinkText);
  if (!text.ok()) return text.error();
  return SplitLines(*text);
}

// Lines `from`..`to` (list positions, `to` excluded) of `text` as SplitLines
// would cut them, clamped to what exists. Only the lines of the range are
// copied: a changed range is usually a small part of its file.
std::vector<std::string> linesInRange(std::string_view text, int64_t from, int64_t to) {
  std::vector<std::string> out;
  from = std::max<int64_t>(from, 0);
  if (from >= to) return out;
  size_t pos = 0;
  for (int64_t i = 0; i < from; ++i) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return out;  // the range begins past the last line
    pos = nl + 1;
  }
  out.reserve(static_cast<size_t>(std::min<int64_t>(to - from, 1024)));
  for (int64_t i = from; i < to; ++i) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));  // the last line
      break;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace

std::string ResolvePath(std::string_view root, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string joined;
  if (!root.empty()) {
    joined.append(root);
    joined.push_back('/');
  }
  joined.append(path);
  if (joined.empty()) return joined;

  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  if (parts.empty()) return rooted ? std::string("/") : std::string(".");
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for (;;) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  lines.emplace_back(text);
  return lines;
}

CodeBlockLocal::CodeBlockLocal(core::Context ctx, std::vector<std::string> lines, int startLine, int endLine,
                               std::string pathInRepo, std::string rootPath)
    : ctx_(std::move(ctx)),
      lines_(std::move(lines)),
      startLine_(startLine),
      endLine_(endLine),
      pathInRepo_(std::move(pathInRepo)),
      rootPath_(std::move(rootPath)) {}

std::shared_ptr<const FileHandle> CodeBlockLocal::GetFileHandle() const {
  return std::make_shared<const FileLocalHandle>(ctx_, pathInRepo_, rootPath_);
}

CodeBlockPtr CodeBlockLocal::Narrow(int start, int end) const {
  const int64_t from = int64_t{start} - startLine_;
  const int64_t to = int64_t{end} - startLine_ + 1;
  return std::make_shared<const CodeBlockLocal>(ctx_, sliceLines(lines_, from, to), start, end, pathInRepo_, rootPath_);
}

FileLocalHandle::FileLocalHandle(core::Context ctx, std::string path, std::string rootPath)
    : ctx_(std::move(ctx)), path_(std::move(path)), rootPath_(std::move(rootPath)) {}

core::Result<CodeBlockPtr> FileLocalHandle::GetContent() const {
  auto lines = readLines(rootPath_, path_);
  if (!lines.ok()) return lines.error();
  const int count = static_cast<int>(lines->size());
  return CodeBlockPtr(std::make_shared<const CodeBlockLocal>(ctx_, std::move(*lines), 1, count, path_, rootPath_));
}

core::Result<std::vector<CodeBlockPtr>> LocalRepo::GetAddedOrUpdatedBlocks() const {
  std::vector<CodeBlockPtr> blocks;
  blocks.reserve(ChangedBlocks.size());
  std::string text;  // one buffer for every file: only the range's lines are kept
  for (const ChangedBlockInput& change : ChangedBlocks) {
    if (auto err = core::ReadFileInto(ResolvePath(RootPath, change.File), text, core::Links::kLinkText)) return err;
    blocks.push_back(
        std::make_shared<const CodeBlockLocal>(Ctx, linesInRange(text, int64_t{change.StartLine} - 1, change.EndLine),
                                               change.StartLine, change.EndLine, change.File, RootPath));
  }
  return blocks;
}

core::Result<std::string> LocalRepo::GetFileContens(const std::string& path) const {
  return core::ReadFile(ResolvePath(RootPath, path), core::Links::kLinkText);
}

}  // namespace pelmisto::pmx
