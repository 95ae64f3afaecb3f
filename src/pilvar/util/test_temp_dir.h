// Test support: a fresh temporary folder, removed with everything in it when the object
// goes. Used by the tests of several modules; production code does not include it.
//
// Thread-safety: one object per test; objects are independent.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace pilvar::test_support {

class TempDir {
 public:
  // A new folder "pilvar-<tag>-XXXXXX" in the system's temporary folder.
  explicit TempDir(std::string_view tag = "test") {
    std::error_code ec;
    std::string tmpl =
        (std::filesystem::temp_directory_path(ec) / ("pilvar-" + std::string(tag) + "-XXXXXX"))
            .string();
    if (ec || !::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pilvar::test_support
