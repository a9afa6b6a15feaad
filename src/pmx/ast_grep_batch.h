// One ast-grep run over many files for the AstGrep stage, with the results
// of a run per file: each file's text as the per-file run reads it from
// standard input, parsed as the rule's language whatever the file's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "pmx/ast_grep.h"

namespace pelmisto::pmx {

class outputWatch;
class privateFolder;

// The one language of a rule text when the text can be scanned over many
// files with the same results as file by file: plain block-style documents,
// not indented as a whole, whose top-level keys are all of the rule's own
// (no "files" or "ignores", which look at file names), whose severity (when
// given) is not "off" (a folder scan leaves such rules out) and that all name
// the same language. Nothing when the text is anything else.
std::optional<std::string> BatchLanguage(std::string_view rule);

// True when `dir` or a folder above it holds an ast-grep project
// configuration ("sgconfig.yml" or "sgconfig.yaml"), which ast-grep reads on
// every run there.
bool ProjectConfigAbove(const std::string& dir);

// True when `text` is valid UTF-8 (ast-grep reads only such text from
// standard input).
bool ValidUtf8(std::string_view text);

// The arguments that give ast-grep `rule`: a text that begins with "-" would
// be read as an option, so it then travels inside the option's own word.
void AppendInlineRules(std::vector<std::string>& args, const std::string& rule);

// Scans `texts` with `rule` in `language` on up to `children` ast-grep
// processes side by side, each given a share of the texts as private copies
// in `folder`. Returns each text's results in ast-grep's order, or an error
// when any run did not scan cleanly (the caller then scans file by file).
core::Result<std::vector<std::vector<AstGrepResult>>> ScanMany(const core::Context& ctx, const std::string& rule,
                                                               const std::string& language,
                                                               const std::vector<std::string_view>& texts,
                                                               size_t children, const privateFolder& folder,
                                                               outputWatch& watch);

}  // namespace pelmisto::pmx
