// Unicode text comparison helpers.
#pragma once

#include <string_view>

namespace pelmisto::core {

// True when `a` and `b` are equal under Unicode simple case folding
// ("Octo-Cat" equals "octo-cat"; "Σ", "σ" and "ς" all match). Invalid UTF-8
// bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace pelmisto::core
