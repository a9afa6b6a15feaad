#include "cli/app.h"

int main(int argc, char** argv) { return pelmisto::cli::Main(argc, argv); }
