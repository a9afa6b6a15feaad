// Any input: the reader never crashes, and what it accepts survives
// compaction and re-indentation unchanged in meaning.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"
#include "core/json_writer.h"

namespace {

using namespace pelmisto::core::json;

// Visits every member and element, recursing as deep as the nesting goes, and unquotes each string
// so escape decoding runs on everything the reader accepted.
void walk(const RawValue& v) {
  switch (v.GetKind()) {
    case Kind::kObject:
      for (const auto& m : Members(v)) walk(m.value);
      break;
    case Kind::kArray:
      for (const auto& e : Elements(v)) walk(e);
      break;
    case Kind::kString:
      (void)UnquoteString(v);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto v = Parse(text);
  if (!v.ok()) return 0;
  walk(*v);
  // Compacting accepted text must give text that parses again and compacts to itself unchanged.
  std::string compact = Compact(v->Text(), HtmlEscape::kOn);
  auto again = Parse(compact);
  if (!again.ok()) std::abort();
  if (Compact(again->Text(), HtmlEscape::kOn) != compact) std::abort();
  // Indenting with two spaces and compacting again must come back to the same compact text.
  std::string indented = Indent(compact, "", "  ");
  auto re = Parse(indented);
  if (!re.ok() || Compact(re->Text(), HtmlEscape::kOn) != compact) std::abort();
  return 0;
}
