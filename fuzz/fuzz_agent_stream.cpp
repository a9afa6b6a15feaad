// Any output of the agent program, fed line by line: the parser never
// crashes and never keeps more than its bound.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agentclient/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pelmisto::agentclient::Parser parser(4096);
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    (void)parser.ProcessLine(line);
    if (parser.BufferSize() > 4096) std::abort();
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return 0;
}
