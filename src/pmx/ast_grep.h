// What the ast-grep program reports, as the AstGrep stage reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pelmisto::pmx {

// A place in the scanned text; lines and columns count from 0.
struct AstGrepPosition {
  int Line = 0;    // "line"
  int Column = 0;  // "column"; not used
};

// The matched range of one result.
struct AstGrepMatch {
  std::string Text;       // "text"; not used
  AstGrepPosition Start;  // "start"
  AstGrepPosition End;    // "end"
};

// One match that ast-grep prints.
struct AstGrepResult {
  std::string Text;      // "text"; not used
  AstGrepMatch Range;    // "range"
  std::string File;      // "file"; not used
  std::string Language;  // "language"; not used
  std::string RuleID;    // "ruleId"; not used
};

// Decodes ast-grep's standard output: a JSON array of results, keys matched
// without regard to letter case, other keys ignored.
core::Result<std::vector<AstGrepResult>> ParseAstGrepOutput(std::string_view output);

}  // namespace pelmisto::pmx
