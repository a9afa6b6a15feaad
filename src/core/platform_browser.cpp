/*
 * Chooses the opener program at compile time and hands the address to StartDetached without
 * waiting for the opener.
 */
#include "core/platform_browser.h"

#include <string>

#include "core/process_detached.h"

namespace pelmisto::core {

std::string_view BrowserOpener() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

Error OpenBrowser(std::string_view url) { return StartDetached(std::string(BrowserOpener()), {std::string(url)}); }

}  // namespace pelmisto::core
