// Prints what DetectPackageManager finds for this very program: the resolved
// path and the package manager, one per line. Tests start it through links
// and from folders that look like package-manager installs.
#include <cstdio>

#include "cli/utils/package_manager.h"
#include "cli/utils/process.h"

int main(int argc, char** argv) {
  using namespace pelmisto::cli::utils;
  if (argc > 1 && std::string_view(argv[1]) == "parent") {
    std::printf("%s\n", GetParentProcess().c_str());
    return 0;
  }
  const auto& info = DetectPackageManager();
  std::printf("%s\n%s\n", info.path.c_str(), info.manager.c_str());
  return 0;
}
