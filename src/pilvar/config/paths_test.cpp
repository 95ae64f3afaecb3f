/*
 * Checks path resolution, folder creation and the bootstrap that joins them. Lookups go through a
 * map instead of the process environment, so the variables of the shell running the tests cannot
 * change a result. Each test gets a fresh temporary home, and whatever a test creates on disk lies
 * below it; paths such as /tmp/x and /opt/pv are only resolved, not created.
 */
#include "pilvar/config/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "pilvar/config/app_context.h"

namespace pilvar {
namespace {
namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays valid after env_of returns. A missing name gives
  // nullopt but a name mapped to "" gives an empty string, a difference the "empty" cases below
  // depend on.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pilvar-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(PathsTest, OverrideHoldsEverythingIncludingAssets) {
  const AppPaths p =
      AppPaths::resolve(env_of({{"PILVAR_HOME", "/tmp/x/"}, {"HOME", home_.string()}}));
  // The trailing slash must be gone, since fs::path treats "/tmp/x/" and "/tmp/x" as different.
  EXPECT_EQ(p.support_dir, fs::path("/tmp/x"));
  EXPECT_EQ(p.database_path, fs::path("/tmp/x/pilvar.db"));
  EXPECT_EQ(p.log_dir, fs::path("/tmp/x/logs"));
  EXPECT_EQ(p.config_path, fs::path("/tmp/x/config.json"));
  EXPECT_EQ(p.assets_dir, fs::path("/tmp/x/Pilvar Assets"));
  EXPECT_EQ(p.reports_dir, fs::path("/tmp/x/Pilvar Assets/Reports"));
  EXPECT_EQ(p.library_dir, fs::path("/tmp/x/Pilvar Assets/MasterLibrary"));
}

TEST_F(PathsTest, SupportDirectoryRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool macos_folder;
    fs::path support;  // relative to home_ unless absolute
    fs::path assets;
  };
  const Case cases[] = {
      {"tilde override", {{"PILVAR_HOME", "~/profile"}}, false, "profile", "profile/Pilvar Assets"},
      {"empty override ignored",
       {{"PILVAR_HOME", ""}},
       false,
       ".local/share/Pilvar",
       "Documents/Pilvar Assets"},
      {"linux default", {}, false, ".local/share/Pilvar", "Documents/Pilvar Assets"},
      {"xdg",
       {{"XDG_DATA_HOME", "/srv/data"}},
       false,
       "/srv/data/Pilvar",
       "Documents/Pilvar Assets"},
      {"xdg tilde", {{"XDG_DATA_HOME", "~/xdg"}}, false, "xdg/Pilvar", "Documents/Pilvar Assets"},
      {"xdg empty",
       {{"XDG_DATA_HOME", ""}},
       false,
       ".local/share/Pilvar",
       "Documents/Pilvar Assets"},
      {"macos",
       {{"XDG_DATA_HOME", "/srv/data"}},
       true,
       "Library/Application Support/Pilvar",
       "Documents/Pilvar Assets"},
      {"override beats macos",
       {{"PILVAR_HOME", "/opt/pv"}},
       true,
       "/opt/pv",
       "/opt/pv/Pilvar Assets"},
  };
  for (const Case& c : cases) {
    // The cases share one home, so a Library folder left by an earlier case would win over the XDG
    // and default rules in a later one.
    fs::remove_all(home_ / "Library");
    if (c.macos_folder) fs::create_directories(home_ / "Library" / "Application Support");
    auto env = c.env;
    env["HOME"] = home_.string();
    const AppPaths p = AppPaths::resolve(env_of(env));
    // Joining with an absolute path drops the left side: home_ / "/srv/data/Pilvar" is just
    // "/srv/data/Pilvar", so one expression serves both kinds of case.
    EXPECT_EQ(p.support_dir, home_ / c.support) << c.name;
    EXPECT_EQ(p.assets_dir, home_ / c.assets) << c.name;
    EXPECT_EQ(p.database_path, p.support_dir / "pilvar.db") << c.name;
  }
}

TEST_F(PathsTest, ResolveCreatesNothingAndEnsureCreatesTheFolders) {
  const fs::path support = home_ / "state";
  const AppPaths p =
      AppPaths::resolve(env_of({{"PILVAR_HOME", support.string()}, {"HOME", home_.string()}}));
  EXPECT_FALSE(fs::exists(support));
  p.ensure();
  p.ensure();  // existing folders are fine
  for (const fs::path& d : {p.support_dir, p.log_dir, p.reports_dir, p.library_dir}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }
  EXPECT_FALSE(fs::exists(p.config_path));
}

TEST_F(PathsTest, EnsureReportsAFolderThatCannotBeCreated) {
  // A regular file as a parent makes creating "blocker/sub" fail whatever the user's permissions.
  // The temporary stream closes at the end of the statement, so the file is in place before
  // ensure() runs.
  std::ofstream(home_ / "blocker") << "x";
  const AppPaths p = AppPaths::resolve(
      env_of({{"PILVAR_HOME", (home_ / "blocker" / "sub").string()}, {"HOME", home_.string()}}));
  EXPECT_THROW(p.ensure(), fs::filesystem_error);
}

TEST_F(PathsTest, EnsureLeavesAnUnusableLogFolderToTheLogger) {
  const fs::path support = home_ / "state";
  fs::create_directories(support);
  // A file sits where the log folder belongs, so creating that folder fails. ensure() handles the
  // log folder before the reports folder, so finding the latter below proves that the loop went
  // on.
  std::ofstream(support / "logs") << "x";
  const AppPaths p =
      AppPaths::resolve(env_of({{"PILVAR_HOME", support.string()}, {"HOME", home_.string()}}));
  EXPECT_NO_THROW(p.ensure());
  EXPECT_TRUE(fs::is_directory(p.reports_dir));
  EXPECT_TRUE(fs::is_regular_file(p.log_dir));
}

TEST_F(PathsTest, BootstrapLoadsSavedSettings) {
  const auto env = env_of({{"PILVAR_HOME", (home_ / "state").string()}, {"HOME", home_.string()}});
  AppContext first = AppContext::bootstrap(env);
  EXPECT_EQ(first.settings->batch_size(), 2000);
  first.settings->set_retention_limit(3);
  // The first context is still alive here, so the new limit cannot depend on a save made when it
  // is destroyed.
  AppContext second = AppContext::bootstrap(env);
  EXPECT_EQ(second.settings->retention_limit(), 3);
  EXPECT_EQ(second.settings->config_path(), home_ / "state" / "config.json");
  EXPECT_TRUE(fs::is_directory(second.paths.reports_dir));
}

}  // namespace
}  // namespace pilvar
