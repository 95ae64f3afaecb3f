#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pilvar/duplicates/engine_test_fixture.h"
#include "pilvar/duplicates/file_hashes.h"
#include "pilvar/util/hashing.h"
#include "pilvar/util/test_guard_clock.h"

namespace pilvar::duplicates::test {
namespace {

std::string sha_of(const fs::path& p) {
  return full_hash(p);
}

TEST_F(EngineTest, ExactGroupsOrderMembersAndSkipEmptyFiles) {
  const auto d = add_drive("D", tree() / "d");
  const auto long_name = add_file(d, "photos/2019/summer.bin", "same bytes");
  const auto short_b = add_file(d, "b/x.bin", "same bytes");
  const auto short_a = add_file(d, "a/y.bin", "same bytes");  // same length, higher id
  add_file(d, "other.bin", "else bytes");                     // same size, other content
  add_file(d, "e1", "");
  add_file(d, "e2", "");
  add_file(d, "e3", "");

  const DuplicateReport r = detect();
  EXPECT_EQ(r.exact_groups, 1);
  EXPECT_EQ(r.files_hashed, 4);  // zero-byte files are never candidates
  EXPECT_EQ(r.reclaimable_bytes, 20);
  const auto g = groups();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], (Group{"exact", sha_of(tree() / "d/b/x.bin"), {short_b, short_a, long_name}}));
  db::Statement st =
      db().prepare("SELECT file_count, total_bytes, reclaimable_bytes FROM duplicate_groups");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_int(0), 3);
  EXPECT_EQ(st.get_int(1), 30);
  EXPECT_EQ(st.get_int(2), 20);
}

TEST_F(EngineTest, QuickHashCollisionsAreSplitByFullHash) {
  settings_.hashing.quick_hash_bytes = 8;  // head and tail of 8 bytes
  const auto d = add_drive("D", tree() / "d");
  const std::string head = "HEAD----", tail = "----TAIL";
  const auto a1 = add_file(d, "a1", head + std::string(40, 'a') + tail);
  const auto a2 = add_file(d, "a2", head + std::string(40, 'a') + tail);
  const auto b1 = add_file(d, "b1", head + std::string(40, 'b') + tail);
  const auto b2 = add_file(d, "b2", head + std::string(40, 'b') + tail);
  const auto c = add_file(d, "c", head + std::string(40, 'c') + tail);

  EXPECT_EQ(detect().exact_groups, 2);
  const auto g = groups();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].members, (std::vector<std::int64_t>{a1, a2}));
  EXPECT_EQ(g[1].members, (std::vector<std::int64_t>{b1, b2}));
  // All five share one quick hash; only the colliding ones got a full hash.
  EXPECT_EQ(stored(a1, "quick_hash"), stored(c, "quick_hash"));
  EXPECT_EQ(stored(c, "full_hash"), sha_of(tree() / "d/c"));
  // The single read of a small file serves both hashes, with the values of the helpers.
  EXPECT_EQ(stored(a1, "quick_hash"), quick_hash(tree() / "d/a1", 8));
}

TEST_F(EngineTest, StoredHashesEqualTheHelpers) {
  // Each way a hash is read: small files given both hashes by the quick-hash read, files
  // read whole for the quick hash but not kept, and files sampled at head and tail.
  const auto d = add_drive("D", tree() / "d");
  const std::size_t S = DEFAULT_QUICK_HASH_BYTES;
  for (std::size_t size :
       {std::size_t{10}, SMALL_FULL_BYTES, SMALL_FULL_BYTES + 1, 2 * S, 2 * S + 1}) {
    std::string content(size, 'z');
    content[size / 2] = 'm';
    const auto p = add_file(d, "p" + std::to_string(size), content);
    add_file(d, "q" + std::to_string(size), content);
    const fs::path path = tree() / ("d/p" + std::to_string(size));
    detect();
    EXPECT_EQ(stored(p, "quick_hash"), quick_hash(path, S)) << size;
    EXPECT_EQ(stored(p, "full_hash"), full_hash(path)) << size;
  }
  EXPECT_EQ(groups().size(), 5u);
}

TEST_F(EngineTest, OnePhysicalFileIsNeverItsOwnDuplicate) {
  // Two locations over one volume: same UUID, same inode.
  const auto outer = add_drive("Outer", tree() / "vol", "UUID-1");
  const auto inner = add_drive("Inner", tree() / "vol/sub", "UUID-1");
  const auto via_outer = add_file(outer, "sub/deep/f.bin", "payload", "document", 4242);
  const auto via_inner = add_file(inner, "deep/f.bin", "payload", "document", 4242, false);
  DuplicateReport r = detect();
  EXPECT_EQ(r.exact_groups, 0);
  EXPECT_TRUE(groups().empty());

  // A third location over the same volume reaches it by a longer path, and a real copy
  // appears: one group of two, the shared file represented by its shortest path (neither
  // the first nor the last record of it).
  const auto root = add_drive("Root", tree(), "UUID-1");
  add_file(root, "vol/sub/deep/f.bin", "payload", "document", 4242, false);
  const auto copy = add_file(outer, "copies/f-copy-long-name.bin", "payload", "document", 77);
  r = detect();
  EXPECT_EQ(r.exact_groups, 1);
  EXPECT_EQ(groups()[0].members, (std::vector<std::int64_t>{via_inner, copy}));
  (void)via_outer;

  // Without a UUID the absolute path identifies the file: two drive rows over one folder.
  const auto twin_a = add_drive("TwinA", tree() / "twin");
  const auto twin_b = add_drive("TwinB", tree() / "twin");
  add_file(twin_a, "t.bin", "twin content", "document", 5);
  add_file(twin_b, "t.bin", "twin content", "document", 5, false);
  r = detect();
  EXPECT_EQ(r.exact_groups, 1);  // only the earlier group
}

TEST_F(EngineTest, UnreadableFilesDropOutOfTheTier) {
  const auto d = add_drive("D", tree() / "d");
  const auto gone = add_drive("Gone", std::nullopt);  // no mount path
  add_file(d, "a", "content");
  add_file(d, "b", "content", "document", std::nullopt, /*write=*/false);  // vanished
  add_file(gone, "c", "content", "document", std::nullopt, false);
  const DuplicateReport r = detect();
  EXPECT_EQ(r.exact_groups, 0);
  EXPECT_EQ(r.files_hashed, 1);
  EXPECT_EQ(r.files_unread, 1);  // b; c was never reachable, so no read was tried
}

TEST_F(EngineTest, AFifoWhereAnInventoriedFileWasIsLeftOutAtOnce) {
  // Opening a FIFO for reading waits for a writer for ever. It must be refused as not a
  // regular file, read inline or under the guard; the guard's clock never moves here, so
  // no time-out can stand in for the refusal.
  test_support::ManualClockScope clock;
  const auto d = add_drive("D", tree() / "d");
  const auto a = add_file(d, "a.bin", "same content");
  const auto b = add_file(d, "b.bin", "same content");
  add_file(d, "pipe.bin", "same content", "document", std::nullopt, /*write=*/false);
  ASSERT_EQ(::mkfifo((tree() / "d" / "pipe.bin").c_str(), 0600), 0);
  for (double deadline : {0.0, 30.0}) {
    settings_.hashing.io_timeout_seconds = deadline;
    const DuplicateReport r = detect();
    EXPECT_EQ(r.exact_groups, 1) << deadline;
    EXPECT_EQ(r.files_hashed, 2) << deadline;
    EXPECT_EQ(r.files_unread, 1) << deadline;
    const auto g = groups();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].members, (std::vector<std::int64_t>{a, b}));
  }
}

TEST_F(EngineTest, StoredHashesAreReusedAndNotRead) {
  const auto d = add_drive("D", tree() / "d");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 30; ++i) {
    // 15 sizes, each with an identical pair.
    const std::string content(10 + i / 2, static_cast<char>('a' + i / 2));
    ids.push_back(add_file(d, "f" + std::to_string(i), content));
  }
  const DuplicateReport first = detect();
  EXPECT_EQ(first.exact_groups, 15);
  const auto before = groups();

  // Nothing is readable any more: a second run must work from the stored hashes alone.
  fs::remove_all(tree() / "d");
  const DuplicateReport second = detect();
  EXPECT_EQ(second, first);
  EXPECT_EQ(groups(), before);

  // Stored values are taken as they stand, even when they no longer describe the file.
  db().execute("UPDATE files SET full_hash = 'stale' WHERE id = ?", ids[0]);
  db().commit();
  EXPECT_EQ(detect().exact_groups, 14);
}

TEST_F(EngineTest, ProgressAndCancellation) {
  const auto d = add_drive("D", tree() / "d");
  for (int size = 1; size <= 12; ++size) {
    add_file(d, "x" + std::to_string(size), std::string(size, 'x'));
    add_file(d, "y" + std::to_string(size), std::string(size, 'x'));
  }
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> calls;
  auto progress = [&](const std::string& p, std::int64_t done, std::int64_t total) {
    calls.emplace_back(p, done, total);
  };
  detect({}, progress);
  using T = std::tuple<std::string, std::int64_t, std::int64_t>;
  EXPECT_EQ(calls, (std::vector<T>{{"exact", 1, 12}, {"exact", 11, 12}, {"done", 12, 12}}));

  // Stop after three sizes: their groups stay, the rest is not recorded, totals are live.
  int asked = 0;
  calls.clear();
  const DuplicateReport r = detect({}, progress, [&] { return ++asked > 3; });
  EXPECT_EQ(r.exact_groups, 3);
  EXPECT_EQ(r.files_hashed, 6);
  EXPECT_EQ(r.reclaimable_bytes, 1 + 2 + 3);
  EXPECT_EQ(groups().size(), 3u);
  EXPECT_EQ(calls.back(), (T{"done", 12, 12}));
}

// Enough sizes for several batches, so that one batch is being read while the one before it
// is recorded: a stop part-way keeps exactly the sizes finished, and nothing read for a
// later batch reaches the database.
TEST_F(EngineTest, StopAcrossBatchesKeepsOnlyFinishedSizes) {
  const auto d = add_drive("D", tree() / "d");
  constexpr int SIZES = 700;  // pairs of equal files: several batches of 512 files
  for (int size = 1; size <= SIZES; ++size) {
    add_file(d, "a" + std::to_string(size), std::string(size, 'a'));
    add_file(d, "b" + std::to_string(size), std::string(size, 'a'));
  }
  std::int64_t done = 0;
  auto progress = [&](const std::string& phase, std::int64_t n, std::int64_t) {
    if (phase == "exact") done = n;
  };
  settings_.read_threads = 2;
  const DuplicateReport r = detect({}, progress, [&] { return done >= 301; });
  EXPECT_EQ(r.exact_groups, 301);
  EXPECT_EQ(r.files_hashed, 2 * 301);
  EXPECT_EQ(db::test::count(db(), "SELECT COUNT(*) FROM files WHERE quick_hash IS NOT NULL"),
            2 * 301);
  EXPECT_EQ(db::test::count(db(), "SELECT COUNT(*) FROM files WHERE quick_hash IS NOT NULL"
                              " AND size_bytes > 301"),
            0);

  const DuplicateReport all = detect();
  EXPECT_EQ(all.exact_groups, SIZES);
  EXPECT_EQ(all.files_hashed, 2 * SIZES);
}

TEST_F(EngineTest, ParallelReadsGiveTheSameGroupsAsOne) {
  const auto d = add_drive("D", tree() / "d");
  for (int i = 0; i < 200; ++i) {
    const int content = i % 70;  // some triples, some pairs, some singles
    add_file(d, "f" + std::to_string(i),
             std::string(100 + content % 9, static_cast<char>(content)));
  }
  settings_.read_threads = 1;
  const DuplicateReport one = detect();
  const auto serial = groups();
  settings_.read_threads = 2;
  db().execute("UPDATE files SET quick_hash = NULL, full_hash = NULL");
  db().commit();
  EXPECT_EQ(detect(), one);
  EXPECT_EQ(groups().size(), serial.size());
  auto a = serial, b = groups();
  for (auto& g : a) g.hash.clear();
  for (auto& g : b) g.hash.clear();
  EXPECT_EQ(a, b);
}

TEST_F(EngineTest, ScopeLimitsGroupsAndEveryRunReplacesAll) {
  const auto d1 = add_drive("One", tree() / "one");
  const auto d2 = add_drive("Two", tree() / "two");
  add_file(d1, "a", "across drives");
  add_file(d2, "a", "across drives");
  const auto in1 = add_file(d1, "b", "inside one");
  const auto in1b = add_file(d1, "c", "inside one");
  EXPECT_EQ(detect().exact_groups, 2);
  const DuplicateReport scoped = detect({d1});
  EXPECT_EQ(scoped.exact_groups, 1);
  const auto g = groups();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].members, (std::vector<std::int64_t>{in1, in1b}));
}

}  // namespace
}  // namespace pilvar::duplicates::test
