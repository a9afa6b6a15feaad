// The prompt template of the agent judgment: text with named placeholders
// written "{{.Name}}", filled from a map of texts. A placeholder whose name
// the map lacks fails the rendering.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pelmisto::pmx {

// A parsed template; render it with Execute.
class PromptTemplate {
 public:
  // Parses `text`. Inside "{{" and "}}" only a field reference ".Name" is
  // allowed, with blanks around it; anything else, or an action left open,
  // is an error naming the template and the line.
  static core::Result<PromptTemplate> Parse(std::string_view name, std::string_view text);

  // The template with every placeholder replaced by its value from `data`,
  // inserted as it is (no escaping). Fails on the first name missing from `data`.
  core::Result<std::string> Execute(const std::map<std::string, std::string>& data) const;

 private:
  // One piece of the template: literal text, or a field to insert.
  struct piece {
    bool field = false;  // true: `text` is a field name
    std::string text;    // the literal text or the field name
    int line = 0;        // where a field stands (from 1)
    int column = 0;      // byte offset of the field's "." in its line (from 0)
  };

  std::string name_;
  std::vector<piece> pieces_;
};

}  // namespace pelmisto::pmx
