/*
 * Writes a fixed help text that lists the commands, the rules subcommands and the eval flags. Only
 * the version line and the closing web site vary.
 */
#include "cli/help.h"

namespace pelmisto::cli {

void PrintHelp(std::ostream& out, std::string_view version) {
  // The build version "dev" prints as "development"; any other value, such as "1.2.0", appears
  // unchanged.
  out << "\n"
      << "  pelmisto " << (version == "dev" ? std::string_view("development") : version) << "\n"
      << "\n"
      << "  Usage\n"
      << "    $ pelmisto <command>\n"
      << "\n"
      << "  Commands\n"
      << "    login      Log in to your Pelmisto account\n"
      << "    logout     Log out of your Pelmisto account\n"
      << "    eval       Check uncommitted changes against your rules\n"
      << "    sync       Download and cache rules for offline use\n"
      << "    rules      Manage your rules\n"
      << "    version    Show the installed version\n"
      << "    help       Show this message\n"
      << "\n"
      << "  Rules Subcommands\n"
      << "    rules              List active rules\n"
      << "    rules list         List active rules\n"
      << "    rules create       Create a new rule\n"
      << "    rules get <id>     Show rule details\n"
      << "    rules update <id>  Update a rule\n"
      << "    rules delete <id>  Delete a rule\n"
      << "\n"
      << "  Eval Flags\n"
      << "    --json     Output results as JSON\n"
      << "    --offline  Use cached policies (run 'sync' first)\n"
      << "\n"
      << "  Learn more\n"
      << "    " << kWebSite << "\n"
      << "\n";
}

}  // namespace pelmisto::cli
