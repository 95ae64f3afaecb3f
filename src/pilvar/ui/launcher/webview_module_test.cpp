#include "pilvar/ui/launcher/webview_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xxhash.h>

#include <cstdlib>
#include <fstream>

#include "pilvar/util/test_temp_dir.h"

namespace pilvar::ui {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

// The file of the shared library that holds `symbol`.
fs::path library_holding(const void* symbol) {
  Dl_info info{};
  return dladdr(symbol, &info) != 0 && info.dli_fname != nullptr ? fs::path(info.dli_fname)
                                                                  : fs::path();
}

TEST(WebviewModule, LooksBesideTheProgramThenInItsInstalledLibFolder) {
  const std::vector<fs::path> dirs = webview_module_dirs("/opt/pv/bin/pilvar");
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], fs::path("/opt/pv/bin"));
  EXPECT_EQ(dirs[1], fs::path("/opt/pv/lib/pilvar"));
  EXPECT_TRUE(webview_module_dirs("").empty());
}

// Folders that hold no usable module: nothing is loaded and the error says why.
TEST(WebviewModule, RefusesMissingForeignAndDamagedModules) {
  TempDir tmp;
  const fs::path empty = tmp.path() / "empty", junk = tmp.path() / "junk",
                 foreign = tmp.path() / "foreign";
  for (const fs::path& d : {empty, junk, foreign}) fs::create_directories(d);
  std::ofstream(junk / WEBVIEW_MODULE_FILE) << "not a shared object";
  // A real shared library without the module's entry point.
  const fs::path xxhash = library_holding(reinterpret_cast<const void*>(&XXH64));
  ASSERT_FALSE(xxhash.empty());
  fs::copy_file(xxhash, foreign / WEBVIEW_MODULE_FILE);

  const struct {
    std::vector<fs::path> dirs;
    std::string error_has;
  } cases[] = {
      {{}, "not found"},
      {{empty}, "not found"},
      {{junk}, (junk / WEBVIEW_MODULE_FILE).string()},
      {{foreign}, "not a window module"},
      {{empty, foreign}, "not a window module"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(load_webview_module(c.dirs, error), nullptr) << c.error_has;
    EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
  }
}

#ifdef PILVAR_HAVE_WEBKIT
// The module the build put beside the program loads, speaks this ABI, and declines to open a
// window when no display is named (without touching GTK).
TEST(WebviewModule, TheBuiltModuleLoadsAfterAFolderWithoutOne) {
  const char* build = std::getenv("PILVAR_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "run under CTest (it names the build folder)";
  TempDir tmp;
  std::string error;
  const WebviewModule* m = load_webview_module({tmp.path(), fs::path(build)}, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->abi, WEBVIEW_MODULE_ABI);
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  const std::string wayland = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(m->can_open());
  EXPECT_EQ(m->pick_folder("/"), std::nullopt);  // no window is open
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  if (!wayland.empty()) setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
}
#endif

}  // namespace
}  // namespace pilvar::ui
