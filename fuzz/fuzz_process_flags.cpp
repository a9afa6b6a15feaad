// Any process words (NUL-separated): the flag set parses them without a
// crash, and what it leaves for the command is a tail of the words.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"

// Words are split at NUL bytes; a trailing NUL adds no empty word, but a leading NUL or two NULs
// in a row give an empty word.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmisto::cli;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  while (!text.empty()) {
    auto nul = text.find('\0');
    words.emplace_back(text.substr(0, nul));
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  }
  // Defines three string flags with defaults and one boolean flag, so known names, unknown names
  // and values all get exercised.
  FlagSet flags("pelmisto");
  flags.DefineString("log-level", "info", "log level: debug, info, warn, error");
  flags.DefineString("log-format", "text", "log format: text or json");
  flags.DefineString("log-file", "", "log output file path (defaults to stderr if not specified)");
  flags.DefineBool("version", "show the installed version");
  std::ostringstream err;
  // Any result other than kOk must have printed the usage header to `err`.
  if (flags.Parse(words, err) != FlagParse::kOk) {
    if (err.str().find("Usage of pelmisto:") == std::string::npos) std::abort();
    return 0;
  }
  // The arguments left over must match the tail of the words position by position; for example,
  // with 5 words and 2 left over, rest[0] must equal words[3].
  const auto& rest = flags.Args();
  if (rest.size() > words.size()) std::abort();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != words[words.size() - rest.size() + i]) std::abort();
  }
  (void)flags.GetBool("version");
  (void)flags.GetString("log-file");
  return 0;
}
