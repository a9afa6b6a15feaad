// Texts from outside (service replies, callback queries, names and comments
// in a report) made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace pelmisto::core {

// `s` for a terminal: C0 control characters other than tab, and DEL, shown as
// \xNN, so that a text from outside cannot move the cursor, clear the screen,
// change colours, retitle the window or forge lines. Everything else is kept
// as it is.
std::string TerminalSafe(std::string_view s);

}  // namespace pelmisto::core
