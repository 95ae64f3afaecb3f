/*
 * Drives WalkPrefetch over a real temporary tree and checks three ways its hand-over can end: the
 * tree is exhausted, the consumer calls stop(), or a listing throws on the helper thread. The
 * fixture builds the tree, the ignore rules and the exclusions; the tests pass them to a walk and
 * pull directories with next() until it returns null or throws. The walk is a local of the test,
 * so its destructor runs while the fixture still exists.
 */
#include "pilvar/inventory/scan_prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "pilvar/util/test_temp_dir.h"

namespace pilvar::inventory::detail {
namespace {

namespace fs = std::filesystem;

// The real file system, except that listing one chosen directory throws.
class ThrowingFs : public platform::FileSystem {
 public:
  // Matched as text against the path being listed, so it has to be spelled from the same root_
  // that roots() passes in.
  std::string throw_at;
  std::error_code list_dir(const fs::path& dir, std::vector<platform::DirEntry>& entries) override {
    if (dir.string() == throw_at) throw std::runtime_error("listing exploded");
    return FileSystem::list_dir(dir, entries);
  }
};

void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

class WalkPrefetchTest : public ::testing::Test {
 protected:
  // root/dNN/ (NN < DIRS) each with a.txt, b.tmp (ignored) and sub/c.txt; root/skip/ is
  // excluded and root/.git is ignored by name.
  static constexpr int DIRS = 3 * static_cast<int>(WalkPrefetch::QUEUE_DIRS);

  WalkPrefetchTest() {
    root_ = tmp_.path() / "root";
    for (int i = 0; i < DIRS; ++i) {
      const fs::path d = root_ / ("d" + std::to_string(i));
      fs::create_directories(d / "sub");
      touch(d / "a.txt");
      touch(d / "b.tmp");
      touch(d / "sub" / "c.txt");
    }
    fs::create_directories(root_ / "skip");
    touch(root_ / "skip" / "hidden.txt");
    fs::create_directories(root_ / ".git");
    touch(root_ / "top.txt");
    exclusions_.insert((root_ / "skip").string());
  }

  std::vector<WalkRoot> roots() const { return {{root_.string(), "."}}; }

  test_support::TempDir tmp_{"prefetch"};
  fs::path root_;
  IgnoreRules ignore_{{"*.tmp"}, true};
  std::unordered_set<std::string> exclusions_;
};

TEST_F(WalkPrefetchTest, HandsOverEveryKeptDirectoryInWalkOrderWithStatusTaken) {
  platform::FileSystem fs;
  WalkPrefetch walk(fs, platform::real_file_system_kinds(), false, roots(), ignore_, exclusions_);
  std::vector<std::string> order;
  std::map<std::string, std::set<std::string>> files;
  while (const WalkedDir* d = walk.next()) {
    ASSERT_FALSE(d->error) << d->abs_path;
    order.push_back(d->rel_path);
    for (const WalkedDir::File& f : d->files) {
      files[d->rel_path].insert(std::string(d->name_of(f)));
      EXPECT_EQ(f.status.size, 1);
      EXPECT_TRUE(f.status.is_regular());
    }
  }
  // The root, every dNN and its sub; never the excluded or ignored folders.
  ASSERT_EQ(order.size(), 1u + 2u * DIRS);
  EXPECT_EQ(order.front(), ".");
  std::set<std::string> seen;
  for (const std::string& rel : order) {
    EXPECT_TRUE(seen.insert(rel).second) << "twice: " << rel;
    // A parent has to come before its child: "d7/sub" passes only if "d7" is already in seen.
    // Names without a slash lie directly below the root, which the check on front() covers.
    const std::size_t slash = rel.rfind('/');
    if (slash != std::string::npos) {
      EXPECT_TRUE(seen.count(rel.substr(0, slash))) << rel;
    }
  }
  EXPECT_EQ(seen.count("skip") + seen.count(".git"), 0u);
  EXPECT_EQ(files["."], std::set<std::string>{"top.txt"});
  EXPECT_EQ(files["d7"], std::set<std::string>{"a.txt"});  // b.tmp ignored
  EXPECT_EQ(files["d7/sub"], std::set<std::string>{"c.txt"});
}

TEST_F(WalkPrefetchTest, StopWithAFullQueueEndsAtOnce) {
  platform::FileSystem fs;
  WalkPrefetch walk(fs, platform::real_file_system_kinds(), false, roots(), ignore_, exclusions_);
  ASSERT_NE(walk.next(), nullptr);
  walk.stop();  // the helper may be blocked on a full queue; it must wake and finish
  // Directories queued before the stop must not come out any more, and a repeated call must return
  // null again rather than wait.
  EXPECT_EQ(walk.next(), nullptr);
  EXPECT_EQ(walk.next(), nullptr);
}  // the destructor joins the helper: a hang here is the failure

TEST_F(WalkPrefetchTest, AFailureOnTheHelperComesAfterTheDirectoriesBeforeIt) {
  ThrowingFs fs;
  fs.throw_at = (root_ / "d5").string();
  WalkPrefetch walk(fs, platform::real_file_system_kinds(), false, roots(), ignore_, exclusions_);
  std::vector<std::string> got;
  try {
    while (const WalkedDir* d = walk.next()) got.push_back(d->rel_path);
    FAIL() << "the helper's failure was not passed on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "listing exploded");
  }
  // The file system decides the listing order, so the number of directories ahead of d5 varies;
  // only the root is certain to precede it.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), ".");
  EXPECT_EQ(std::count(got.begin(), got.end(), "d5"), 0);
  EXPECT_EQ(walk.next(), nullptr);  // reported once
}

}  // namespace
}  // namespace pilvar::inventory::detail
