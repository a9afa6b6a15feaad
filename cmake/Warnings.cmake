# Interface target that every first-party target links for its warning flags.
add_library(pelmisto_warnings INTERFACE)
target_compile_options(pelmisto_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  -Wformat=2)
if(PELMISTO_WERROR)
  target_compile_options(pelmisto_warnings INTERFACE -Werror)
endif()
