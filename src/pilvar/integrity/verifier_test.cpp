/*
 * Exercises the integrity verifier on real files: the tests register files, run a pass, and
 * compare the returned counters with the hashes and event rows in the database. The main test
 * needs its passes in order, since the first stores the reference hashes that the second compares
 * against after the files are altered. The others cover the progress calls, a run stopped early
 * and the deadline formula, which needs no files.
 */
#include "pilvar/integrity/verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "pilvar/integrity/test_fixture.h"

namespace pilvar::integrity {
namespace {

using protection_test::ProtectionTest;
namespace fs = std::filesystem;

class VerifierTest : public ProtectionTest {
 protected:
  // Builds a new verifier for each call, so hashes carry over between passes only through the
  // database. The empty id list selects all drives, and the null pointer picks the system's
  // volumes.
  IntegrityReport run(const ProgressFn& progress = {}, const CancelFn& cancel = {},
                      double commit_every = 3.0) {
    SettingsData s;
    s.io_timeout_seconds = 5.0;
    IntegrityVerifier v(repos(), s, nullptr, VerifierOptions{commit_every});
    return v.verify({}, progress, cancel);
  }
  // Lists a file's events oldest first as kind:old:new, with each hash reduced to present or
  // absent. A first baseline has no old hash and reads baseline:-:new.
  std::vector<std::string> events(std::int64_t file_id) {
    std::vector<std::string> out;
    db::Statement st = db().prepare(
        "SELECT kind, COALESCE(old_hash, '-'), COALESCE(new_hash, '-') FROM integrity_events"
        " WHERE file_id = ? ORDER BY id");
    st.bind(1, file_id);
    while (st.step()) {
      out.push_back(st.get_text(0) + ":" + (st.get_text(1) == "-" ? "-" : "old") + ":" +
                    (st.get_text(2) == "-" ? "-" : "new"));
    }
    return out;
  }
  std::optional<std::string> hash_of(std::int64_t id) {
    return text("SELECT full_hash FROM files WHERE id = ?", id);
  }
};

// Overwrites one byte in place and puts the modification time back: what bit rot looks
// like to a scanner.
void flip_byte_keep_times(const fs::path& p) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Opened without O_TRUNC and written at offset 0, so bravo becomes Xravo and keeps its 5 bytes.
  const int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
  ::close(fd);
  // utimensat takes the access time first, then the modification time. The saved timespecs restore
  // the nanoseconds too.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(VerifierTest, BaselineVerifyDriftEditUnreadableAndSkipped) {
  const std::int64_t d = add_drive("Photos", root() / "photos");
  const std::int64_t gone = add_drive("Unplugged", root() / "unplugged", false);
  const std::int64_t fresh = add_file(d, "a.txt", "alpha");
  const std::int64_t rot = add_file(d, "b.txt", "bravo");
  const std::int64_t edited = add_file(d, "c.txt", "charlie");
  const std::int64_t vanished = add_file(d, "d.txt", "delta");
  const std::int64_t offline = add_file(gone, "e.txt", "echo", false);

  // First pass: everything readable gets its reference hash.
  IntegrityReport first = run();
  EXPECT_EQ(first.total, 5);
  EXPECT_EQ(first.baselined, 4);
  EXPECT_EQ(first.skipped, 1);
  EXPECT_EQ(first.unreadable, 0);
  const std::optional<std::string> rot_hash = hash_of(rot);
  ASSERT_TRUE(rot_hash);
  EXPECT_EQ(events(fresh), (std::vector<std::string>{"baseline:-:new"}));

  flip_byte_keep_times(root() / "photos" / "b.txt");
  write(root() / "photos" / "c.txt", "charlie!");  // a normal edit: new size and time
  fs::remove(root() / "photos" / "d.txt");

  // Each of the five files now ends in a different counter, so the five values below add up to the
  // total again.
  IntegrityReport second = run();
  EXPECT_EQ(second.verified, 1);    // a.txt
  EXPECT_EQ(second.drift, 1);       // b.txt: same size and time, other bytes
  EXPECT_EQ(second.baselined, 1);   // c.txt
  EXPECT_EQ(second.unreadable, 1);  // d.txt
  EXPECT_EQ(second.skipped, 1);     // the unplugged drive: no event
  EXPECT_EQ(events(rot), (std::vector<std::string>{"baseline:-:new", "drift:old:new"}));
  EXPECT_EQ(hash_of(rot), rot_hash);  // the reference stays the good one
  EXPECT_EQ(events(edited), (std::vector<std::string>{"baseline:-:new", "baseline:old:new"}));
  EXPECT_EQ(events(vanished), (std::vector<std::string>{"baseline:-:new", "unreadable:-:-"}));
  EXPECT_TRUE(events(offline).empty());
  // The newest event carries the size after the edit: charlie! has 8 bytes, one more than before.
  EXPECT_EQ(text("SELECT size_bytes FROM integrity_events WHERE file_id = ? ORDER BY id DESC",
                 edited),
            "8");

  // The drift is reported again while the content differs.
  EXPECT_EQ(run().drift, 1);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(VerifierTest, ProgressEveryFiftyFilesThenTheTotal) {
  const std::int64_t d = add_drive("Many", root() / "many");
  for (int i = 0; i < 120; ++i) add_file(d, "f" + std::to_string(i), "x" + std::to_string(i));
  std::vector<std::int64_t> seen;
  run([&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(total, 120);
    seen.push_back(done);
  });
  // A call follows the files with index 0, 50 and 100, each reporting index + 1, and the closing
  // call reports 120.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 51, 101, 120}));
}

TEST_F(VerifierTest, StoppedRunKeepsAndCommitsWhatItDid) {
  const std::int64_t d = add_drive("Stop", root() / "stop");
  for (int i = 0; i < 40; ++i) add_file(d, "f" + std::to_string(i), "y" + std::to_string(i));
  int asked = 0;
  // Commits every result: a second connection sees the work while the run goes on.
  IntegrityReport r = run({}, [&] { return ++asked > 10; }, 0.0);
  EXPECT_TRUE(r.cancelled);
  EXPECT_GT(r.baselined, 0);
  EXPECT_LT(r.baselined, 40);
  // Another connection sees only committed rows, and each baseline writes one event, so equal
  // counts show that nothing was left uncommitted.
  db::Database other(root() / "pilvar.db");
  db::Statement st = other.prepare("SELECT COUNT(*) FROM integrity_events");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_int(0), r.baselined);
}

TEST(ReadDeadline, GrowsWithSizeUpToTenTimesTheBase) {
  struct Case {
    double base;
    std::int64_t size;
    double want;
  };
  const std::int64_t mib = 1024 * 1024;
  // With a 30 s base, 80 MiB at 8 MiB per second adds 10 s and gives 40. 100000 MiB would add
  // 12500 s, so the cap of 300 applies.
  for (const Case& c : std::vector<Case>{{30, 0, 30},
                                         {30, 80 * mib, 40},
                                         {30, 100000 * mib, 300},
                                         {0, 80 * mib, 0},
                                         {-1, 10, 0}}) {
    EXPECT_DOUBLE_EQ(read_deadline(c.base, c.size), c.want) << c.base << " " << c.size;
  }
}

}  // namespace
}  // namespace pilvar::integrity
