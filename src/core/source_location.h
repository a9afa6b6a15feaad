// The place of a call in the source, for log records.
#pragma once

#include <cstdint>
#if __has_include(<source_location>)
#include <source_location>
#endif

namespace pelmisto::core {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Stands in for std::source_location where the compiler cannot provide it
// (clang before 15 with libstdc++, as used for the fuzzing builds).
class SourceLocation {
 public:
  // The place of the call that evaluates the default arguments.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

}  // namespace pelmisto::core
