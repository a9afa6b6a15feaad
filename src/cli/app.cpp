#include "cli/app.h"

namespace pelmisto::cli {

int Main(int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace pelmisto::cli
