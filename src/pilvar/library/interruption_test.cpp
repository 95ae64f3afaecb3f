// Library jobs after an interruption: a build killed mid-way (a real process, SIGKILL) and
// the temporary copies a killed job leaves, which the next job on the library removes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "pilvar/library/builder.h"
#include "pilvar/library/library_test_fixture.h"
#include "pilvar/library/merge.h"
#include "pilvar/library/reorganize.h"
#include "pilvar/util/digest.h"

namespace pilvar::library::test {
namespace {

using Files = std::vector<std::string>;

class InterruptionTest : public LibraryTest {
 protected:
  // Every file below the folder that carries one of our temporary names.
  static Files temps_in(const fs::path& folder) {
    Files out;
    for (const std::string& f : files_in(folder)) {
      if (is_temp_name(fs::path(f).filename().native())) out.push_back(f);
    }
    return out;
  }
};

TEST_F(InterruptionTest, EachLibraryJobRemovesOnlyTheTemporaryCopiesAKilledJobLeft) {
  settings_.library_use_sidecars = false;
  const auto d = add_drive("D");
  add_file(d, "a.txt", "a");
  const std::string left = "Documents/.pvtmp-0123456789ab";
  const std::string foreign = "Documents/.pvtmp-mine";
  struct Case {
    std::string job;
    std::function<void(std::int64_t lib, std::int64_t other)> run;
  } cases[] = {
      {"build", [&](std::int64_t lib, std::int64_t) { build(lib); }},
      {"merge", [&](std::int64_t lib, std::int64_t other) {
         LibraryMerger(repos(), other, io_).merge({lib}, true);
       }},
      {"re-layout", [&](std::int64_t lib, std::int64_t) {
         LibraryReorganizer(repos(), lib, lib_path(lib), true, io_).reorganize("flat");
       }},
  };
  for (const auto& c : cases) {
    const auto lib = add_library("by_type", true, c.job);
    const auto other = add_library("by_type", true, c.job + "-target");
    build(lib);
    const fs::path job_folder = lib_path(lib);
    const fs::path other_folder = lib_path(other);
    for (const fs::path& f : {job_folder, other_folder}) {
      fs::create_directories(f / "Documents");
      std::ofstream(f / left) << "partial";
      std::ofstream(f / foreign) << "a user's file";
    }
    c.run(lib, other);
    // The merge works in both libraries (its emptied source keeps only the user's file).
    EXPECT_FALSE(fs::exists(job_folder / left)) << c.job;
    EXPECT_TRUE(fs::exists(job_folder / foreign)) << c.job;
    EXPECT_EQ(fs::exists(other_folder / left), c.job != "merge") << c.job;
    EXPECT_TRUE(fs::exists(other_folder / foreign)) << c.job;
  }
}

// On its n-th publication (copies and sidecars alike) tells the parent through a pipe and
// waits there to be killed.
class PausingIo : public LibraryIo {
 public:
  PausingIo(int fd, int at) : LibraryIo(0.0), fd_(fd), at_(at) {}
  std::error_code publish(const fs::path& temp, const fs::path& dst) override {
    if (++published_ == at_) {
      const char signal_byte = 1;
      if (::write(fd_, &signal_byte, 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    return LibraryIo::publish(temp, dst);
  }

 private:
  int fd_;
  int at_;
  int published_ = 0;
};

// Counts the files it copies.
class CountingIo : public LibraryIo {
 public:
  CountingIo() : LibraryIo(0.0) {}
  int copied = 0;
  std::vector<TempCopy> copy_to_temps(const std::vector<CopyRequest>& batch) override {
    std::vector<TempCopy> out = LibraryIo::copy_to_temps(batch);
    for (const TempCopy& t : out) copied += t.temp.empty() ? 0 : 1;
    return out;
  }
};

TEST_F(InterruptionTest, AKilledBuildLeavesNoPartialFileAndTheRebuildFinishesIt) {
  const int files = 150;
  const auto d = add_drive("D");
  std::map<std::string, std::string> sources;  // content hash -> content
  for (int i = 0; i < files; ++i) {
    const std::string content = "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 97), 'x');
    add_file(d, "dir" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", content);
    sources[sha256_hex(content)] = content;
  }
  const auto lib = add_library("by_type");
  const fs::path folder = lib_path(lib);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child builds over its own connection, committing after every batch, and is killed
    // while publishing in the middle of its second batch of copies.
    ::close(fds[0]);
    try {
      db::Database db(root() / "pilvar.db");
      db::RepositoryBundle repos(db);
      PausingIo io(fds[1], 2 * static_cast<int>(BATCH_FILES) + 2 * 30 + 1);
      MasterLibraryBuilder b(repos, settings_, folder, lib, "by_type", true, io);
      b.commit_seconds = 0;
      b.build();
    } catch (...) {
    }
    ::_exit(3);  // never reached when the pause comes
  }
  ::close(fds[1]);
  char byte = 0;
  const bool paused = ::read(fds[0], &byte, 1) == 1;
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(paused) << "the child ended before it was killed";
  ASSERT_TRUE(WIFSIGNALED(status));

  // What the kill left: temporary copies, and under final names only whole copies and
  // whole sidecars.
  EXPECT_FALSE(temps_in(folder).empty());
  int published = 0;
  for (const std::string& f : files_in(folder)) {
    if (is_temp_name(fs::path(f).filename().native())) continue;
    const std::string text = read(folder / f);
    if (fs::path(f).extension() == ".json") {
      const auto j = nlohmann::json::parse(text);
      EXPECT_EQ(j["sha256"], sha256_hex(read(folder / fs::path(f).replace_extension()))) << f;
    } else {
      EXPECT_TRUE(sources.count(sha256_hex(text))) << f << " is not a whole copy";
      ++published;
    }
  }
  // The index names only copies that are there, with their content.
  const std::vector<db::Row> items = repos().library.items_with_source(lib);
  EXPECT_GT(items.size(), 0u);
  EXPECT_GT(published, static_cast<int>(items.size()));  // some copies were not recorded yet
  for (const db::Row& r : items) {
    const fs::path p(r["library_path"].get<std::string>());
    ASSERT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_EQ(sha256_hex(read(p)), r["full_hash"].get<std::string>()) << p;
  }

  // The rebuild copies only what was not recorded, adopts the copies published without a
  // row, and clears the temporary files.
  CountingIo io;
  const LibraryResult r = build(lib, io);
  EXPECT_EQ(io.copied, files - static_cast<int>(items.size()));
  EXPECT_EQ(r.copied, files - static_cast<int>(items.size()));
  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(temps_in(folder).empty());
  const Files all = files_in(folder);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(2 * files));  // each source once, with its sidecar
  EXPECT_EQ(repos().library.items_with_source(lib).size(), static_cast<std::size_t>(files));
  expect_index_sound(lib);
}

}  // namespace
}  // namespace pilvar::library::test
