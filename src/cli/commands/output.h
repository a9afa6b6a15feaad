// What every command shares for its words and its JSON output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmisto::cli {

// True when some word equals `option` exactly ("--json"; not "--json=1" or "-json").
bool hasFlag(const std::vector<std::string>& words, std::string_view option);

// Writes compact JSON (built with core::json::Writer, which escapes <, > and &)
// on standard output indented by two spaces, followed by one newline.
void outputJSON(std::string_view compact_json);

// Writes "\n  Error: <text>\n\n" on standard error, the failure form of the
// commands; control characters in the text (which may quote a reply) are
// shown escaped. A non-empty `detail` follows on a line of its own.
void printError(std::string_view text, std::string_view detail = {});

}  // namespace pelmisto::cli
