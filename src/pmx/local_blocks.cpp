/*
 * Builds code blocks for changed line ranges of working-tree files. Outside an eval run, LocalRepo
 * groups the ranges by file in first-appearance order and reads each file once into a reused
 * buffer. It hands that text to CutChangedLines, which copies only the ranges' lines into one
 * LineStore and gives each range a view of it. All blocks of one file share one BlockSource; its
 * handle reuses a kept whole text, or else rereads the file through ResolvePath. Within a run,
 * LocalRepo answers from the snapshot instead.
 */
#include "pmx/local_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "core/files.h"
#include "pmx/local_blocks_snapshot.h"

namespace pelmisto::pmx {
namespace {

// One changed range of a file as line positions (from 0, `to` excluded),
// cut to the lines that exist, and the input record it came from.
struct Cut {
  size_t from = 0;
  size_t to = 0;
  size_t input = 0;
};

// Where each line of `text` begins (SplitLines' lines), into `starts`.
void lineStarts(std::string_view text, std::vector<size_t>& starts) {
  // Clearing lets callers reuse `starts` across files. The text "a\nb\n" gives {0, 2, 4}: three
  // lines, the last one empty, the same count SplitLines makes.
  starts.clear();
  starts.push_back(0);
  for (size_t pos = 0;;) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (nl == nullptr) break;
    pos = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    starts.push_back(pos);
  }
}

// Line `i` of a file of `text` whose lines begin at `starts`.
std::string_view lineOf(std::string_view text, const std::vector<size_t>& starts, size_t i) {
  // A line ends just before the line feed that opens the next one; the last line runs to the end
  // of the text.
  const size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
  return text.substr(starts[i], end - starts[i]);
}

}  // namespace

// The lines go into the store in file order, ranges that overlap or touch
// sharing their lines.
void CutChangedLines(std::string_view text, const std::vector<ChangedBlockInput>& changes,
                     const std::vector<size_t>& inputs, const std::shared_ptr<const BlockSource>& source,
                     std::vector<size_t>& starts, std::vector<CodeBlockPtr>& out) {
  lineStarts(text, starts);
  const int64_t lines = static_cast<int64_t>(starts.size());
  std::vector<Cut> cuts;
  cuts.reserve(inputs.size());
  for (size_t input : inputs) {
    const ChangedBlockInput& c = changes[input];
    // Ranges are 1-based and inclusive, so StartLine 3 and EndLine 5 become positions [2, 5). A
    // start below 1 clamps to 0, and an end past the file clamps to its line count.
    const int64_t from = std::max<int64_t>(int64_t{c.StartLine} - 1, 0);
    const int64_t to = std::min<int64_t>(c.EndLine, lines);
    // A range that lies past the file's end, or whose end comes before its start, becomes empty
    // rather than inverted, and gets an empty view below.
    cuts.push_back({static_cast<size_t>(from), static_cast<size_t>(std::max(from, to)), input});
  }
  std::vector<Cut> order = cuts;
  std::sort(order.begin(), order.end(), [](const Cut& a, const Cut& b) { return a.from < b.from; });
  // Runs of lines to keep: [from, to) of the file, and where each begins in the store.
  std::vector<std::pair<size_t, size_t>> runs;  // (file line, store line)
  LineStoreBuilder builder;
  size_t kept = 0;  // file lines before this are in the store or skipped
  for (const Cut& cut : order) {
    if (cut.from == cut.to) continue;
    // Cuts come sorted by start, so a new run begins only at a gap. A cut that starts at or before
    // `kept` extends the current run, which keeps store positions contiguous with file positions
    // within each run.
    if (runs.empty() || cut.from > kept) runs.push_back({cut.from, builder.Size()});
    for (size_t i = std::max(kept, cut.from); i < cut.to; ++i) builder.Add(lineOf(text, starts, i));
    kept = std::max(kept, cut.to);
  }
  const std::shared_ptr<const LineStore> store = builder.Finish();
  for (const Cut& cut : cuts) {
    BlockLines view;
    if (cut.from < cut.to) {
      // The last run that starts at or before cut.from holds the whole cut. In the example, [4,8)
      // maps to store position 0 + (4 - 2) = 2 and is four lines long.
      auto run = std::upper_bound(runs.begin(), runs.end(), cut.from,
                                  [](size_t line, const auto& r) { return line < r.first; }) -
                 1;
      view = BlockLines(store, run->second + (cut.from - run->first), cut.to - cut.from);
    }
    const ChangedBlockInput& c = changes[cut.input];
    // The block keeps the range's line numbers as given, even when its view was cut short at the
    // file's end.
    out[cut.input] = std::make_shared<const CodeBlockLocal>(source, std::move(view), c.StartLine, c.EndLine);
  }
}

std::string ResolvePath(std::string_view root, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string joined;
  if (!root.empty()) {
    joined.append(root);
    joined.push_back('/');
  }
  joined.append(path);
  // An empty root with an empty path gives an empty string, not ".".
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
      // A ".." cancels the element before it. At the top of a rooted path it is dropped; at the
      // top of a relative path it is kept. So "/r" with "../../x" gives "/x", and "a" with
      // "../../c" gives "../c".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  // A path whose elements all cancel becomes "/" or "."; for example, root "a" with path ".."
  // gives ".".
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

CodeBlockLocal::CodeBlockLocal(std::shared_ptr<const BlockSource> source, BlockLines lines, int startLine, int endLine)
    : source_(std::move(source)), lines_(std::move(lines)), startLine_(startLine), endLine_(endLine) {}

CodeBlockLocal::CodeBlockLocal(core::Context ctx, const std::vector<std::string>& lines, int startLine, int endLine,
                               std::string pathInRepo, std::string rootPath)
    : source_(std::make_shared<const BlockSource>(
          BlockSource{std::move(ctx), std::move(pathInRepo), std::move(rootPath), nullptr})),
      lines_(LineStore::FromLines(lines)),
      startLine_(startLine),
      endLine_(endLine) {}

std::shared_ptr<const FileHandle> CodeBlockLocal::GetFileHandle() const {
  return std::make_shared<const FileLocalHandle>(source_);
}

CodeBlockPtr CodeBlockLocal::Narrow(int start, int end) const {
  const int64_t from = int64_t{start} - startLine_;
  const int64_t to = int64_t{end} - startLine_ + 1;
  return std::make_shared<const CodeBlockLocal>(source_, lines_.Slice(from, to), start, end);
}

FileLocalHandle::FileLocalHandle(core::Context ctx, std::string path, std::string rootPath)
    : source_(std::make_shared<const BlockSource>(
          BlockSource{std::move(ctx), std::move(path), std::move(rootPath), nullptr})) {}

core::Result<CodeBlockPtr> FileLocalHandle::GetContent() const {
  if (source_->whole) {
    BlockLines lines(source_->whole);
    const int count = static_cast<int>(std::min<size_t>(lines.size(), INT32_MAX));
    return CodeBlockPtr(std::make_shared<const CodeBlockLocal>(source_, std::move(lines), 1, count));
  }
  auto text = core::ReadFile(ResolvePath(source_->rootPath, source_->pathInRepo), core::Links::kLinkText);
  if (!text.ok()) return text.error();
  BlockLines lines(LineStore::FromText(std::move(*text)));
  const int count = static_cast<int>(std::min<size_t>(lines.size(), INT32_MAX));
  return CodeBlockPtr(std::make_shared<const CodeBlockLocal>(source_, std::move(lines), 1, count));
}

// changes_ uses shared_ptr's aliasing constructor: it owns the snapshot but points at the
// snapshot's ranges. Members initialise in declaration order, so `snapshot` is read here before it
// is moved into snapshot_.
LocalRepo::LocalRepo(std::shared_ptr<const WorkingTreeSnapshot> snapshot)
    : Ctx(snapshot->Context()),
      RootPath(snapshot->RootPath()),
      changes_(snapshot, &snapshot->ChangedBlocks()),
      snapshot_(std::move(snapshot)),
      ChangedBlocks(*changes_) {}

core::Result<std::vector<CodeBlockPtr>> LocalRepo::GetAddedOrUpdatedBlocks() const {
  if (snapshot_) return snapshot_->Blocks();
  // The records of each file, files in the order they first appear.
  std::vector<std::vector<size_t>> files;
  std::unordered_map<std::string_view, size_t> fileOf;
  for (size_t i = 0; i < ChangedBlocks.size(); ++i) {
    auto [it, added] = fileOf.try_emplace(ChangedBlocks[i].File, files.size());
    if (added) files.emplace_back();
    files[it->second].push_back(i);
  }
  std::vector<CodeBlockPtr> blocks(ChangedBlocks.size());
  std::string text;  // one buffer for every file: only the ranges' lines are kept
  std::vector<size_t> starts;
  for (const std::vector<size_t>& inputs : files) {
    const std::string& file = ChangedBlocks[inputs.front()].File;
    // The first file that cannot be read ends the listing with its error; no partial list is
    // returned.
    if (auto err = core::ReadFileInto(ResolvePath(RootPath, file), text, core::Links::kLinkText)) return err;
    auto source = std::make_shared<const BlockSource>(BlockSource{Ctx, file, RootPath, nullptr});
    CutChangedLines(text, ChangedBlocks, inputs, source, starts, blocks);
  }
  return blocks;
}

core::Result<std::string> LocalRepo::GetFileContens(const std::string& path) const {
  if (snapshot_) {
    // Only files the snapshot kept whole are served from it. Other paths, and all paths outside a
    // run, are read from disk.
    if (auto text = snapshot_->FileText(path)) return std::string(*text);
  }
  return core::ReadFile(ResolvePath(RootPath, path), core::Links::kLinkText);
}

}  // namespace pelmisto::pmx
