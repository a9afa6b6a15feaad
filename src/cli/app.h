// The command-line application's entry point.
#pragma once

namespace pelmisto::cli {

// Runs pelmisto with the process arguments and returns the exit status.
int Main(int argc, char** argv);

}  // namespace pelmisto::cli
