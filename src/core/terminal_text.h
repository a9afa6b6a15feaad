// Texts from outside (service replies, callback queries, file names, names and
// comments in a report) made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace pelmisto::core {

// `s` for a terminal: control characters shown as \xNN per byte, so that a text
// from outside cannot move the cursor, clear the screen, change colours,
// retitle the window or forge lines. Escaped are the C0 controls other than
// tab, DEL, the C1 controls U+0080 to U+009F written in UTF-8 (both bytes, so
// U+009B, the single-character CSI, shows as \xc2\x9b), and each byte from
// 0x80 to 0x9F that is not part of a valid UTF-8 character (a terminal reading
// Latin-1 takes it for a C1 control). Everything else is kept as it is: valid
// UTF-8 text from U+00A0 on, and the other bytes that are not valid UTF-8.
std::string TerminalSafe(std::string_view s);

}  // namespace pelmisto::core
