// The help text that `pelmisto help` prints.
#pragma once

#include <ostream>
#include <string_view>

namespace pelmisto::cli {

// The product's web site, named at the end of the help text.
inline constexpr std::string_view kWebSite = "https://pelmisto.com";

// Writes the help text for the given build version ("dev" shows as "development").
void PrintHelp(std::ostream& out, std::string_view version);

}  // namespace pelmisto::cli
