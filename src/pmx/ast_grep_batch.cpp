#include "pmx/ast_grep_batch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/json_writer.h"
#include "core/process.h"
#include "core/processors.h"
#include "core/thread_start.h"
#include "core/unicode.h"
#include "pmx/ast_grep_run.h"

namespace pelmisto::pmx {
namespace {

// The extension of the private copies; the private configuration gives it
// the rule's language.
constexpr std::string_view kCopyExtension = ".pmxsrc";

// The top-level keys of a rule that do not depend on the file's name.
bool ruleOwnKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"id",        "language", "rule",    "constraints", "utils",
                                               "transform", "severity", "message", "note",        "fix",
                                               "metadata",  "url",      "labels",  "rewriters"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A plain scalar name (of a language, a severity): what is left of `value`
// without a comment and quotes, when it is made of name characters only.
std::optional<std::string> scalarName(std::string_view value) {
  if (size_t hash = value.find(" #"); hash != std::string_view::npos) value = value.substr(0, hash);
  value = trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '+' && c != '#' && c != '.') {
      return std::nullopt;
    }
  }
  return std::string(value);
}

// True for a severity that a folder scan reports as a scan of standard
// input does: a plain scalar other than "off".
bool reportedInFolders(std::string_view value) {
  const auto severity = scalarName(value);
  if (!severity) return false;
  static constexpr std::string_view kReported[] = {"hint", "info", "warning", "error"};
  return std::find(std::begin(kReported), std::end(kReported), *severity) != std::end(kReported);
}

// The key of a top-level "key: value" line, or nothing.
std::optional<std::string_view> topLevelKey(std::string_view line, std::string_view& value) {
  size_t i = 0;
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '-'))
    ++i;
  if (i == 0 || i >= line.size() || line[i] != ':') return std::nullopt;
  if (i + 1 < line.size() && line[i + 1] != ' ' && line[i + 1] != '\t') return std::nullopt;
  value = line.substr(i + 1);
  return line.substr(0, i);
}

// Writes `text` to `path` (mode 0600); the system's error when it could not
// be written whole.
core::Error writeCopy(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::MakeSystemError("open", path, errno);
  core::Error err;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = core::MakeSystemError("write", path, n < 0 ? errno : EIO);
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !err && errno != EINTR) err = core::MakeSystemError("close", path, errno);
  return err;
}

// The position of the copy that ast-grep names `file`, or nothing.
std::optional<size_t> copyIndex(std::string_view file) {
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (!file.ends_with(kCopyExtension)) return std::nullopt;
  file.remove_suffix(kCopyExtension.size());
  size_t index = 0;
  auto [end, ec] = std::from_chars(file.data(), file.data() + file.size(), index);
  if (ec != std::errc() || end != file.data() + file.size() || file.empty()) return std::nullopt;
  return index;
}

// The name in the private folder of the copy of text `i` of chunk `chunk`.
std::string copyName(size_t chunk, size_t i) { return fmt::format("{}/{}{}", chunk, i, kCopyExtension); }

// Writes the copies of the texts from `first` to `last` (excluded) into the
// folder of chunk `chunk`; the error of the first that could not be written.
core::Error writeCopies(const privateFolder& folder, size_t chunk, const std::vector<std::string_view>& texts,
                        size_t first, size_t last) {
  const std::string dir = folder.Entry(std::to_string(chunk));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::MakeSystemError("mkdir", dir, errno);
  for (size_t i = first; i < last; ++i) {
    if (core::Error err = writeCopy(folder.Entry(copyName(chunk, i)), texts[i])) return err;
  }
  return {};
}

// Removes the copies that writeCopies made, and their folder.
void removeCopies(const privateFolder& folder, size_t chunk, size_t first, size_t last) {
  for (size_t i = first; i < last; ++i) folder.Remove(folder.Path() + "/" + copyName(chunk, i));
  folder.Remove(folder.Path() + "/" + std::to_string(chunk));
}

// The texts from `first` to `last` (excluded) scanned by one child in the
// folder "<folder>/<chunk>"; their results go to `out` (indexed as `texts`).
core::Error scanChunk(const core::Context& ctx, const std::string& rule, const std::string& config,
                      const std::vector<std::string_view>& texts, size_t first, size_t last, size_t chunk,
                      size_t threads, const privateFolder& folder, outputWatch& watch,
                      std::vector<std::vector<AstGrepResult>>& out) {
  const std::string dir = folder.Path() + "/" + std::to_string(chunk);
  std::vector<std::string> args = {"scan", "--config", config, "--json=pretty", "--threads", std::to_string(threads)};
  for (const char* kind : {"hidden", "dot", "exclude", "global", "parent", "vcs"}) {
    args.push_back("--no-ignore");
    args.push_back(kind);
  }
  AppendInlineRules(args, rule);
  args.push_back(dir);
  // The copies are written under the same room as the child, and made
  // again when it is tried again.
  scanOutput run = withRoom(ctx, [&] {
    scanOutput got;
    got.error = writeCopies(folder, chunk, texts, first, last);
    if (!got.error) got = runAstGrep(ctx, args, std::nullopt, &folder, fmt::format("run{}", chunk), &watch);
    removeCopies(folder, chunk, first, last);
    return got;
  });
  if (run.overLimit) return outputLimitError();
  if (run.error) {
    const auto* exit = core::ErrorAs<core::ExitError>(run.error);
    if (exit == nullptr || !exit->status.exited || exit->status.code != 1) return run.error;
  }
  if (run.out.empty()) return {};
  auto results = ParseAstGrepOutput(run.out);
  if (!results.ok()) return results.error();
  for (AstGrepResult& result : *results) {
    const auto index = copyIndex(result.File);
    if (!index || *index < first || *index >= last) return core::Error::New("a result of an unknown file");
    out[*index].push_back(std::move(result));
  }
  return {};
}

}  // namespace

std::optional<std::string> BatchLanguage(std::string_view rule) {
  if (rule.find('\r') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> language;  // of every document so far
  std::optional<std::string> current;   // of the document being read
  bool documentHasKeys = false;
  auto endDocument = [&]() -> bool {
    if (!documentHasKeys) return true;  // an empty document
    if (!current || (language && *language != *current)) return false;
    language = current;
    current.reset();
    documentHasKeys = false;
    return true;
  };
  while (!rule.empty()) {
    const size_t nl = rule.find('\n');
    std::string_view line = rule.substr(0, nl);
    rule = nl == std::string_view::npos ? std::string_view() : rule.substr(nl + 1);
    if (trim(line).empty() || trim(line).front() == '#') continue;
    if (line.front() == ' ') {
      // Below a key of the document: part of that key's value. Before any:
      // the document is indented as a whole, and its keys are not read here.
      if (!documentHasKeys) return std::nullopt;
      continue;
    }
    if (line.starts_with("---")) {
      if (!trim(line.substr(3)).empty() || !endDocument()) return std::nullopt;
      continue;
    }
    if (line.front() == '-') {  // an item of the last key's sequence
      if (!documentHasKeys || (line.size() > 1 && line[1] != ' ')) return std::nullopt;
      continue;
    }
    std::string_view value;
    const auto key = topLevelKey(line, value);
    if (!key || !ruleOwnKey(*key)) return std::nullopt;
    documentHasKeys = true;
    if (*key == "language") {
      if (current) return std::nullopt;
      current = scalarName(value);
      if (!current) return std::nullopt;
    }
    // A folder scan passes over the rules that are "off"; a scan of
    // standard input reports them.
    if (*key == "severity" && !reportedInFolders(value)) return std::nullopt;
  }
  if (!endDocument()) return std::nullopt;
  return language;
}

bool ProjectConfigAbove(const std::string& dir) {
  std::filesystem::path at(dir);
  for (;;) {
    std::error_code ec;
    for (const char* name : {"sgconfig.yml", "sgconfig.yaml"}) {
      if (std::filesystem::exists(at / name, ec) || ec) return true;
    }
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

bool ValidUtf8(std::string_view text) {
  char32_t rune = 0;
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = core::DecodeRune(text, i, rune);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendInlineRules(std::vector<std::string>& args, const std::string& rule) {
  if (rule.starts_with('-')) {
    args.push_back("--inline-rules=" + rule);
  } else {
    args.push_back("--inline-rules");
    args.push_back(rule);
  }
}

core::Result<std::vector<std::vector<AstGrepResult>>> ScanMany(const core::Context& ctx, const std::string& rule,
                                                               const std::string& language,
                                                               const std::vector<std::string_view>& texts,
                                                               size_t children, const privateFolder& folder,
                                                               outputWatch& watch) {
  const std::string config = folder.Entry("sgconfig.yml");
  std::string quoted;
  core::json::AppendQuoted(quoted, language);
  const std::string configText = fmt::format("languageGlobs:\n  {}: [\"*{}\"]\n", quoted, kCopyExtension);
  const scanOutput written = withRoom(ctx, [&] {
    scanOutput got;
    got.error = writeCopy(config, configText);
    return got;
  });
  if (written.error) return core::Error::Wrap("cannot write the configuration", written.error);
  children = std::clamp<size_t>(children, 1, std::max<size_t>(texts.size(), 1));
  const size_t threads = std::max<size_t>(1, static_cast<size_t>(core::UsableProcessors()) / children);
  std::vector<std::vector<AstGrepResult>> out(texts.size());
  std::vector<core::Error> errors(children);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t chunk = next++; chunk < children; chunk = next++) {
      const size_t first = texts.size() * chunk / children;
      const size_t last = texts.size() * (chunk + 1) / children;
      errors[chunk] = scanChunk(ctx, rule, config, texts, first, last, chunk, threads, folder, watch, out);
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < children; ++i) {
    auto thread = core::StartThread(ctx, work);
    if (!thread.ok()) break;  // fewer children side by side; the caller's thread takes the rest
    helpers.push_back(std::move(*thread));
  }
  work();
  for (std::thread& t : helpers) t.join();
  for (core::Error& err : errors) {
    if (err) return std::move(err);
  }
  return out;
}

}  // namespace pelmisto::pmx
