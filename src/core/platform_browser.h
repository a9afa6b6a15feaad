// Handing a web address to the user's browser through the system's opener.
#pragma once

#include <string_view>

#include "core/error.h"

namespace pelmisto::core {

// The program that opens an address in the default browser: "open" on
// macOS, "xdg-open" on Linux and other systems.
std::string_view BrowserOpener();

// Starts the opener with `url` as its only argument and does not wait for it
// (see StartDetached); the error is that of starting it, such as a missing
// opener.
Error OpenBrowser(std::string_view url);

}  // namespace pelmisto::core
