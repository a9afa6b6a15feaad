// A real temporary directory for working-tree tests, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace pelmisto::pmx::testing {

// Creates a fresh directory under the system's temporary folder.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmisto-pmx-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's path.
  const std::string& Path() const { return path_; }

  // Writes `data` to `rel` below the directory, creating folders; returns the full path.
  std::string Write(const std::string& rel, std::string_view data) const {
    const std::filesystem::path full = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << data;
    return full.string();
  }

 private:
  std::string path_;
};

}  // namespace pelmisto::pmx::testing
