// What a test's temporary folder still holds once the code under test is done.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelmisto::test_support {

// The names left in `dir`. ThreadSanitizer's runtime makes a file there as a
// process built with it starts ("tsan.rodata.<pid>") and removes it at once;
// a fake agent killed in that moment leaves it. It is not the code under
// test's and is passed over.
inline std::vector<std::string> LeftIn(const std::filesystem::path& dir) {
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("tsan.rodata.", 0) != 0) left.push_back(std::move(name));
  }
  return left;
}

}  // namespace pelmisto::test_support
