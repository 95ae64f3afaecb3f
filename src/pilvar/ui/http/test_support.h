// Helpers shared by this module's tests: a temporary folder removed at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "pilvar/util/test_temp_dir.h"

namespace pilvar::ui::testing {

using TempDir = pilvar::test_support::TempDir;

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pilvar::ui::testing
