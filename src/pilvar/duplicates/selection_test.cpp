/*
 * Checks the keeper rules on values built in memory, so no file or database is touched. Small
 * builders turn a few arguments into copies or image rows, which go through select_members,
 * parse_capture_time and the two visual rules. Group results are checked by file id, while the
 * visual rules answer with an index into the list they were given. Capture-time parsing depends on
 * the time zone of the whole process, so a fixture sets TZ before that test and puts the old value
 * back afterwards.
 */
#include "pilvar/duplicates/selection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <stdexcept>

namespace pilvar::duplicates {
namespace {

// The defaults put a copy on drive 1 with no capture text and 10 bytes, so a case spells out just
// the fields its rule reads. A nullopt mtime stands for a copy the inventory has no time for.
Member m(std::int64_t id, std::string path, std::optional<double> mtime, std::int64_t drive = 1,
         std::optional<std::string> taken = std::nullopt, std::int64_t size = 10) {
  Member x;
  x.file_id = id;
  x.drive_id = drive;
  x.drive_label = "D" + std::to_string(drive);
  x.relative_path = std::move(path);
  x.size_bytes = size;
  x.mtime = mtime;
  x.taken_at = std::move(taken);
  return x;
}

std::vector<std::int64_t> ids(const std::vector<Member>& v) {
  std::vector<std::int64_t> out;
  for (const auto& x : v) out.push_back(x.file_id);
  return out;
}

// One row of the selection table. The expected keeper is a file id, not a position in members, so
// rows can list their copies in any order; name is printed when a row fails.
struct KeeperCase {
  const char* name;
  std::vector<Member> members;
  KeeperStrategy strategy;
  DateBasis basis;
  std::optional<std::int64_t> prefer;
  std::int64_t keeper;
};

TEST(SelectMembersTest, ChoosesKeeperByStrategyAndBasis) {
  // Several rows turn on a narrow margin. An mtime of 1626255001 beats a capture time of
  // 1626255000 by one second, which shows both kinds of time on one scale. "ééé.jpg" has 7
  // characters but 10 bytes in UTF-8, against 8 of either for "abcd.jpg", so counting bytes would
  // pick id 2 instead of 1.
  const KeeperCase cases[] = {
      {"newest: tie on time goes to the shorter path",
       {m(1, "a/x.jpg", 100), m(2, "abc/x.jpg", 300), m(3, "ab/x.jpg", 300)},
       KeeperStrategy::newest,
       DateBasis::modified,
       std::nullopt,
       3},
      {"newest: tie on time and length goes to the lower id",
       {m(1, "a/x.jpg", 100), m(7, "b/x.jpg", 300), m(4, "c/x.jpg", 300)},
       KeeperStrategy::newest,
       DateBasis::modified,
       std::nullopt,
       4},
      {"oldest: a copy without time counts as the oldest",
       {m(1, "a/x.jpg", 100), m(2, "b/x.jpg", std::nullopt), m(3, "c/x.jpg", 50)},
       KeeperStrategy::oldest,
       DateBasis::modified,
       std::nullopt,
       2},
      {"capture: newest follows capture time, not mtime",
       {m(1, "a/x.jpg", 900, 1, "2021:07:14 09:30:00"),
        m(2, "b/x.jpg", 100, 1, "2021:07:14 09:31:00")},
       KeeperStrategy::newest,
       DateBasis::capture,
       std::nullopt,
       2},
      {"capture: a copy without capture text is compared by its mtime",
       // 2021-07-14T09:30:00Z is 1626255000.
       {m(1, "a/x.jpg", 100, 1, "2021:07:14 09:30:00"), m(2, "b/x.jpg", 1626255001)},
       KeeperStrategy::newest,
       DateBasis::capture,
       std::nullopt,
       2},
      {"capture: an unparsable capture text falls back to mtime",
       {m(1, "a/x.jpg", 5, 1, "yesterday"), m(2, "b/x.jpg", 4, 1, "2021:07:14 09:30:00")},
       KeeperStrategy::oldest,
       DateBasis::capture,
       std::nullopt,
       1},
      {"modified basis ignores capture texts",
       {m(1, "a/x.jpg", 100, 1, "2030:01:01 00:00:00"), m(2, "b/x.jpg", 200)},
       KeeperStrategy::newest,
       DateBasis::modified,
       std::nullopt,
       2},
      {"shortest_path: equal lengths go to the lower id",
       {m(9, "y/photo.jpg", 1), m(5, "x/photo.jpg", 2)},
       KeeperStrategy::shortest_path,
       DateBasis::modified,
       std::nullopt,
       5},
      {"shortest_path: shorter wins whatever the ids",
       {m(1, "xy/photo.jpg", 1), m(2, "x/photo.jpg", 2)},
       KeeperStrategy::shortest_path,
       DateBasis::modified,
       std::nullopt,
       2},
      {"shortest_path counts characters, not bytes",
       {m(1, "ééé.jpg", 1), m(2, "abcd.jpg", 2)},
       KeeperStrategy::shortest_path,
       DateBasis::modified,
       std::nullopt,
       1},
      {"on_drive: no copy on the preferred drive acts like shortest_path",
       {m(1, "long/path/x.jpg", 1, 1), m(2, "x.jpg", 1, 2)},
       KeeperStrategy::on_drive,
       DateBasis::modified,
       99,
       2},
      {"on_drive: no drive given acts like shortest_path",
       {m(1, "long/path/x.jpg", 1, 1), m(2, "x.jpg", 1, 2)},
       KeeperStrategy::on_drive,
       DateBasis::modified,
       std::nullopt,
       2},
      {"on_drive: shortest path on the preferred drive beats a shorter one elsewhere",
       {m(1, "x.jpg", 1, 1), m(2, "deep/er/x.jpg", 1, 2), m(3, "deep/x.jpg", 1, 2)},
       KeeperStrategy::on_drive,
       DateBasis::modified,
       2,
       3},
  };
  for (const auto& c : cases) {
    const Selection s = select_members(c.members, c.strategy, c.basis, c.prefer);
    EXPECT_EQ(s.keeper.file_id, c.keeper) << c.name;
    // Together with the loop below this shows that exactly the keeper was taken out: one copy
    // fewer, and none of those left has its id. A wrong count ends the whole test, so later rows
    // do not run.
    ASSERT_EQ(s.victims.size(), c.members.size() - 1) << c.name;
    for (const auto& v : s.victims) EXPECT_NE(v.file_id, c.keeper) << c.name;
  }
}

TEST(SelectMembersTest, VictimsKeepInputOrderAndSumTheirSizes) {
  // The ids run 4, 2, 3 so that reordering shows: with 2 kept, input order leaves 4, 3, while
  // sorting by id or newest first would leave 3, 4.
  const std::vector<Member> members = {m(4, "d/x", 1, 1, {}, 10), m(2, "b/x", 3, 1, {}, 10),
                                       m(3, "c/x", 2, 1, {}, 10)};
  const Selection s = select_members(members, KeeperStrategy::newest);
  EXPECT_EQ(s.keeper.file_id, 2);
  EXPECT_EQ(ids(s.victims), (std::vector<std::int64_t>{4, 3}));
  // Two victims of 10 bytes each; the keeper's own 10 bytes are not counted.
  EXPECT_EQ(s.reclaimable_bytes(), 20);
}

TEST(SelectMembersTest, TextFormsMatchTheEnumerations) {
  const std::vector<Member> members = {m(1, "a/x", 5), m(2, "b/x", 9)};
  // A string literal selects the overload that takes texts, here with its default basis of
  // "modified".
  EXPECT_EQ(select_members(members, "oldest").keeper.file_id, 1);
  EXPECT_EQ(select_members(members, "newest", "modified").keeper.file_id, 2);
  // The strategies are listed by hand, so a new enumerator has to be added here to get its round
  // trip checked.
  for (auto s : {KeeperStrategy::newest, KeeperStrategy::oldest, KeeperStrategy::shortest_path,
                 KeeperStrategy::on_drive}) {
    EXPECT_EQ(parse_keeper_strategy(to_string(s)), s);
  }
  EXPECT_EQ(parse_date_basis("capture"), DateBasis::capture);
  EXPECT_EQ(to_string(DateBasis::modified), "modified");
}

TEST(SelectMembersTest, RejectsLoneMembersAndUnknownTexts) {
  // Returns the text of the std::invalid_argument that fn throws, or "no error" when it returns
  // normally. An exception of another type is not caught and fails the test.
  auto message = [](auto&& fn) {
    try {
      fn();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::vector<Member> one = {m(1, "a", 1)};
  const std::vector<Member> two = {m(1, "a", 1), m(2, "b", 1)};
  EXPECT_EQ(message([&] { select_members(one, KeeperStrategy::newest); }),
            "a duplicate group needs at least two members");
  // Both arguments are bad here, and the expected message is the one about the count: the group
  // size is reported ahead of the unknown strategy.
  EXPECT_EQ(message([&] { select_members({}, "largest"); }),
            "a duplicate group needs at least two members");
  EXPECT_EQ(message([&] { select_members(two, "largest"); }), "unknown strategy: largest");
  EXPECT_EQ(message([&] { select_members(two, "newest", "birth"); }), "unknown basis: birth");
}

// Local-time readings depend on the zone; pin one with a known offset for these cases.
class CaptureTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC+3", 1);  // POSIX sign: three hours west of UTC
    // Makes the C library take up the new TZ value.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A variable that was not set must be removed again; an empty TZ is not the same as an
      // absent one.
      unsetenv("TZ");
    }
    tzset();
  }
  // TZ as it was before the test; nullopt means it was not set.
  std::optional<std::string> saved_;
};

TEST_F(CaptureTimeTest, ParsesTheFixedFormsAsUtcAndIsoWithOffsetsOrLocalTime) {
  // The wanted values are offsets from this instant. 4 July is ten days of 86400 s earlier, and
  // 09:30 at +02:00 is 7200 s earlier. A bare date means local midnight: 9.5 hours back to 00:00,
  // then 3 hours on for the pinned zone. Leaving out the seconds or adding a fraction takes a text
  // out of the fixed UTC forms, so it is read as local time.
  const double base = 1626255000;  // 2021-07-14T09:30:00Z
  struct Case {
    std::optional<std::string> text;
    std::optional<double> want;
  } cases[] = {
      {"2021:07:14 09:30:00", base},
      {"  2021:07:14 09:30:00 \n", base},
      {"2021-07-14T09:30:00", base},
      {"2021-07-14 09:30:00", base},
      {"2021:7:4 9:30:00", base - 10 * 86400},
      {"2021-07-14T09:30:00+02:00", base - 7200},
      {"2021-07-14T09:30:00Z", base},
      {"2021-07-14T09:30:00.5", base + 3 * 3600 + 0.5},  // local time, zone UTC-3
      {"2021-07-14", base - 9.5 * 3600 + 3 * 3600},
      {"2021-07-14T09:30", base + 3 * 3600},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2021:07:14 09:30:00 extra", std::nullopt},
      {"2021:02:30 09:30:00", std::nullopt},
      {"2021:07:14 24:00:00", std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt},
      {"not a date", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_capture_time(c.text);
    // Must stop the test on a mismatch, since both optionals are dereferenced below. The text
    // itself may be null, hence value_or in the message.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text.value_or("<null>");
    if (got) {
      // Dereferencing the text is fine here: the null row expects no result, so it never gets this
      // far.
      EXPECT_DOUBLE_EQ(*got, *c.want) << *c.text;
    }
  }
}

VisualMember v(std::int64_t id, std::optional<std::int64_t> w, std::optional<std::int64_t> h,
               std::optional<std::int64_t> size) {
  // Filled by position, so the order must match the fields of VisualMember. Width, height and size
  // share one type, and a swap would still compile.
  return VisualMember{id, w, h, size};
}

TEST(VisualKeeperTest, LargestPixelsThenLargestSizeThenLowestId) {
  EXPECT_EQ(visual_keeper({}), std::nullopt);
  // The expected value is an index: 20000 pixels beat 10000 although the file is smaller, 10
  // against 50.
  EXPECT_EQ(visual_keeper({v(1, 100, 100, 50), v(2, 200, 100, 10)}), 1u);
  EXPECT_EQ(visual_keeper({v(1, 100, 100, 50), v(2, 100, 100, 60)}), 1u);
  // A full tie goes to id 3, which sits at index 1, so the answer is not simply the first copy.
  EXPECT_EQ(visual_keeper({v(5, 100, 100, 60), v(3, 100, 100, 60)}), 1u);
  // Missing dimensions count as no pixels at all.
  EXPECT_EQ(visual_keeper({v(1, std::nullopt, 4000, 900), v(2, 10, 10, 1)}), 1u);
}

TEST(SuggestedKeeperTest, FirstOfTheLargestPairWins) {
  EXPECT_EQ(suggested_keeper({}), std::nullopt);
  // Equal pairs: the earlier (the primary) stays, whatever the ids.
  EXPECT_EQ(suggested_keeper({v(9, 10, 10, 5), v(1, 10, 10, 5)}), 0u);
  // With equal pixels, a size larger by a single byte is enough for the later copy to win.
  EXPECT_EQ(suggested_keeper({v(1, 10, 10, 5), v(2, 10, 10, 6)}), 1u);
  // Documents: no pixels, so the largest file.
  EXPECT_EQ(suggested_keeper({v(1, std::nullopt, std::nullopt, 5),
                              v(2, std::nullopt, std::nullopt, std::nullopt),
                              v(3, std::nullopt, std::nullopt, 8)}),
            2u);
}

TEST(VisualMemberTest, ReadsMemberRowsWithNulls) {
  // A null height beside a real width of 30 must still give 0 pixels, while the size is read as
  // usual.
  nlohmann::ordered_json row = {
      {"file_id", 4}, {"width", 30}, {"height", nullptr}, {"size_bytes", 12}};
  const VisualMember x = VisualMember::from_row(row);
  EXPECT_EQ(x.file_id, 4);
  EXPECT_EQ(x.pixels(), 0);
  EXPECT_EQ(x.size(), 12);
}

}  // namespace
}  // namespace pilvar::duplicates
