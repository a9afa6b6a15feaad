// Double-quoted texts with escapes, as messages and log lines show values.
#pragma once

#include <string>
#include <string_view>

namespace pelmisto::core {

// Appends `s` in double quotes: '"' and '\' escaped, \a \b \f \n \r \t \v
// for those controls, other non-printable characters as \xNN (below U+0080),
// \uNNNN or \UNNNNNNNN, and each byte that is not valid UTF-8 as \xNN.
// Printable characters stand for themselves.
void AppendQuotedText(std::string& out, std::string_view s);

// `s` quoted as AppendQuotedText does.
std::string QuoteText(std::string_view s);

}  // namespace pelmisto::core
