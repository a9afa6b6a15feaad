// The agent program's command line, built from an option record.
#pragma once

#include <string>
#include <vector>

#include "agentclient/options.h"

namespace pelmisto::agentclient {

// Whether the program gets its prompt on the command line and its standard
// input closed ("--print"), or reads stream-json messages on standard input.
enum class CloseStdinMode { kOff, kOn };

// The argument list (program path first) for a run without a prompt word:
// the fixed words, "--print" or "--input-format stream-json", then the
// option flags when `options` is given.
std::vector<std::string> BuildCommand(const std::string& cli_path, const Options* options, CloseStdinMode mode);

// The argument list for a one-shot run with `prompt` right after "--print",
// then the option flags when `options` is given.
std::vector<std::string> BuildCommandWithPrompt(const std::string& cli_path, const Options* options,
                                                const std::string& prompt);

}  // namespace pelmisto::agentclient
