#include "pmx/diff_parser.h"

#include "pmx/diff_names.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

namespace pelmisto::pmx {
namespace {

// The line patterns, compiled once per process. RE2 objects are immutable
// and safe to share between threads. Latin-1 lets "." take any byte, so a
// path that is not valid UTF-8 is still read to the end of its line.
struct Patterns {
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  RE2 hunk{R"(^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@)", options()};
  RE2 pathPrefix{R"(^\.?/+)", options()};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

// Reads the decimal number at the front of `s` and moves past it; values too
// large for an int are clamped.
int takeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  int value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, value);
  if (ec == std::errc::result_out_of_range) value = INT_MAX;
  s.remove_prefix(n);
  return value;
}

// Reads ",count" when present (default 1), moving past it.
int takeCount(std::string_view& s) {
  if (s.empty() || s.front() != ',') return 1;
  s.remove_prefix(1);
  return takeNumber(s);
}

// What the previous line of a hunk did.
enum class LineKind { kNone, kAdded, kDeleted };

// The state of one parse: the file being read, the line numbers and the
// current run of added lines.
class DiffParser {
 public:
  explicit DiffParser(const Patterns& p) : p_(p) {}

  // Handles one line (without its line feed).
  void Line(std::string_view line) {
    // git writes a blank context line as an empty line when the user's
    // settings ask it to; inside a hunk it still counts as a line.
    if (line.empty()) {
      if (inHunk()) hunkLine(' ');
      return;
    }
    const char c = line.front();
    if (inHunk() && (c == '+' || c == '-' || c == ' ')) {
      hunkLine(c);
      return;
    }
    if (c == 'd' && line.starts_with("diff --git")) return fileHeader(line);
    if (c == '+' && line.starts_with("+++")) return newFileName(line);
    if (c == '@' && line.starts_with("@@")) return hunkHeader(line);
    // Of the other header lines only "---" can be mistaken for a hunk line;
    // "index ", "new file", "rename from" and the rest begin with none of
    // '+', '-' or ' ' and so are skipped below like any other line.
    if (c == '-' && line.starts_with("---")) return;
    if (c == 'i' || c == 'n') noteGitlink(line);
    contentLine(c);
  }

  // Ends the text and hands back the ranges.
  std::vector<ChangedBlockInput> Finish() {
    flush();
    return std::move(out_);
  }

 private:
  bool inHunk() const { return oldLeft_ > 0 || newLeft_ > 0; }

  void resetRun() {
    runStart_ = 0;
    runCount_ = 0;
  }

  void flush() {
    if (gitlink_) return;
    if (last_ == LineKind::kAdded && runCount_ > 0 && !currentFile_.empty() && runStart_ > 0) {
      out_.push_back({currentFile_, clampLine(runStart_), clampLine(runStart_ + runCount_ - 1)});
    }
  }

  // Line numbers are counted wide, so a hunk header near the top of the int
  // range cannot overflow; ranges past it are cut to the largest number.
  static int clampLine(int64_t n) { return static_cast<int>(std::min<int64_t>(n, INT_MAX)); }

  std::string stripped(std::string_view path) const {
    std::string s(path);
    RE2::Replace(&s, p_.pathPrefix, "");
    return s;
  }

  // A submodule (a gitlink, mode 160000) changes a commit id, not lines of a
  // file in this tree: its "Subproject commit" lines yield nothing.
  void noteGitlink(std::string_view line) {
    if (!(line.starts_with("index ") || line.starts_with("new file mode ") || line.starts_with("new mode "))) return;
    if (line.ends_with(" 160000")) gitlink_ = true;
  }

  // A name from a header with git's "b/" (or the given) prefix removed.
  std::string newSideName(std::string name) const {
    if (name.starts_with("b/")) name.erase(0, 2);
    return stripped(name);
  }

  void fileHeader(std::string_view line) {
    flush();
    constexpr std::string_view kHead = "diff --git ";
    auto name = line.starts_with(kHead) ? HeaderNewName(line.substr(kHead.size())) : std::nullopt;
    headerFile_ = name ? newSideName(std::move(*name)) : std::string();
    gitlink_ = false;
    currentFile_.clear();
    newLine_ = 0;
    last_ = LineKind::kNone;
    resetRun();
    oldLeft_ = newLeft_ = 0;
  }

  void newFileName(std::string_view line) {
    std::string name = line.starts_with("+++ ") ? DecodeDiffName(line.substr(4)) : std::string();
    if (!name.empty()) {
      currentFile_ = name == "b/" ? stripped(name) : newSideName(std::move(name));
    } else if (currentFile_.empty() && !headerFile_.empty()) {
      currentFile_ = headerFile_;
    }
  }

  // A hunk header sets the new-side line number and announces how many old
  // and new lines follow, so that hunk lines whose text begins with "++" or
  // "--" are not taken for file headers.
  void hunkHeader(std::string_view line) {
    flush();
    re2::StringPiece oldStart, newStart;
    if (RE2::PartialMatch(line, p_.hunk, &oldStart, &newStart)) {
      std::string_view rest = line.substr(4);  // past "@@ -"
      takeNumber(rest);
      oldLeft_ = takeCount(rest);
      rest.remove_prefix(2);  // " +"
      newLine_ = takeNumber(rest);
      newLeft_ = takeCount(rest);
    } else {
      oldLeft_ = newLeft_ = 0;
    }
    last_ = LineKind::kNone;
    resetRun();
  }

  void hunkLine(char c) {
    if (c != '-' && newLeft_ > 0) --newLeft_;
    if (c != '+' && oldLeft_ > 0) --oldLeft_;
    contentLine(c);
  }

  void contentLine(char c) {
    if (currentFile_.empty()) return;
    switch (c) {
      case '+':
        if (last_ == LineKind::kDeleted) resetRun();
        if (runStart_ == 0) runStart_ = newLine_;
        ++runCount_;
        ++newLine_;
        last_ = LineKind::kAdded;
        break;
      case '-':
        if (last_ == LineKind::kAdded) {
          flush();
          resetRun();
        }
        last_ = LineKind::kDeleted;
        break;
      case ' ':
        if (last_ == LineKind::kAdded) flush();
        ++newLine_;
        last_ = LineKind::kNone;
        resetRun();
        break;
      default:  // an empty line, git's "\ No newline at end of file", ...
        break;
    }
  }

  const Patterns& p_;
  std::string currentFile_;
  std::string headerFile_;
  int64_t newLine_ = 0;
  LineKind last_ = LineKind::kNone;
  int64_t runStart_ = 0;
  int64_t runCount_ = 0;
  int oldLeft_ = 0;       // old-side lines the current hunk still announces
  int newLeft_ = 0;       // new-side lines the current hunk still announces
  bool gitlink_ = false;  // the current file is a submodule
  std::vector<ChangedBlockInput> out_;
};

// Hands each line of `text` (cut at line feeds) to `parser`; the text after
// the last line feed is returned unread.
std::string_view feedLines(DiffParser& parser, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) break;
    parser.Line(std::string_view(p, static_cast<size_t>(nl - p)));
    p = nl + 1;
  }
  return std::string_view(p, static_cast<size_t>(end - p));
}

}  // namespace

std::vector<ChangedBlockInput> ParseDiffToChangedBlocks(std::string_view diff) {
  DiffParser parser(patterns());
  std::string_view rest = feedLines(parser, diff);
  if (!rest.empty()) parser.Line(rest);
  return parser.Finish();
}

struct DiffStreamParser::Impl {
  DiffParser parser{patterns()};
  std::string pending;  // the start of a line that the last piece left unfinished
};

DiffStreamParser::DiffStreamParser() : impl_(std::make_unique<Impl>()) {}

DiffStreamParser::~DiffStreamParser() = default;

void DiffStreamParser::Feed(std::string_view piece) {
  std::string& pending = impl_->pending;
  if (!pending.empty()) {
    const size_t nl = piece.find('\n');
    pending.append(piece.substr(0, nl));
    if (nl == std::string_view::npos) return;
    impl_->parser.Line(pending);
    pending.clear();
    piece.remove_prefix(nl + 1);
  }
  pending.assign(feedLines(impl_->parser, piece));
}

std::vector<ChangedBlockInput> DiffStreamParser::Finish() {
  if (!impl_->pending.empty()) impl_->parser.Line(impl_->pending);
  impl_->pending.clear();
  return impl_->parser.Finish();
}

}  // namespace pelmisto::pmx
