// The Dedupe screen's keeper rule and its move to a folder, over a real service: the copy
// marked keep follows the rule on the page, in the plan and in the clean-up; a move goes only
// to an existing folder outside the scanned locations, and leaves an audit row per copy.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include "pilvar/ui/api/api_test_fixture.h"

namespace pilvar::ui {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class DupesRoutesTest : public test::ApiTest {
 protected:
  // One exact group of three copies under data/dups: "a/old.bin" (oldest, medium path),
  // "bb/newest.bin" (newest, longest path) and "c/m.bin" (in between, shortest path).
  void SetUp() override {
    ApiTest::SetUp();
    const auto now = fs::file_time_type::clock::now();
    const std::vector<std::pair<std::string, int>> copies = {
        {"dups/a/old.bin", 3000}, {"dups/bb/newest.bin", 10}, {"dups/c/m.bin", 1000}};
    for (const auto& [rel, age_s] : copies) {
      const fs::path p = write_file(rel, 100);
      fs::last_write_time(p, now - std::chrono::seconds(age_s));
    }
    drive_ = service().register_path((data_ / "dups").string()).value();
    ASSERT_EQ(post("/api/scan/start", {{"drive_id", drive_}}).body, json({{"started", true}}));
    wait_for_job();
    ASSERT_EQ(post("/api/dupes/detect", {{"drive_ids", {drive_}}}).body, json({{"started", true}}));
    const services::JobState done = wait_for_job();
    ASSERT_FALSE(done.error.has_value()) << *done.error;
  }

  // file name -> whether the page marks it keep, under the rule in `query`.
  std::map<std::string, bool> keep_marks(std::multimap<std::string, std::string> query) {
    query.emplace("tier", "exact");
    const ApiResponse r = get("/api/dupes/page", query);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    std::map<std::string, bool> out;
    for (const json& m : r.body["groups"][0]["members"]) out[m["name"]] = m["keep"];
    return out;
  }

  std::int64_t group_id() {
    return get("/api/dupes/page", {{"tier", "exact"}}).body["groups"][0]["id"].get<std::int64_t>();
  }

  std::int64_t drive_ = 0;
};

TEST_F(DupesRoutesTest, TheKeeperRuleMarksTheKeepCopyAndDrivesTheDefaultTicks) {
  struct Case {
    const char* strategy;
    const char* keeper;
  };
  for (const Case& c : {Case{"newest", "newest.bin"}, Case{"oldest", "old.bin"},
                        Case{"shortest_path", "m.bin"}}) {
    const auto marks = keep_marks({{"strategy", c.strategy}, {"basis", "modified"}});
    ASSERT_EQ(marks.size(), 3u) << c.strategy;
    for (const auto& [name, keep] : marks) EXPECT_EQ(keep, name == c.keeper) << c.strategy << name;

    // A group never on screen takes the rule's defaults: two copies, the keeper stays.
    const ApiResponse plan = post(
        "/api/dupes/plan", {{"tier", "exact"}, {"strategy", c.strategy}, {"basis", "modified"}});
    ASSERT_EQ(plan.status, 200) << plan.body.dump();
    EXPECT_EQ(plan.body["victims"], 2) << c.strategy;
    EXPECT_EQ(plan.body["bytes"], 200) << c.strategy;
  }
  // Without capture times (no photo here) the capture basis compares modification times.
  EXPECT_TRUE(keep_marks({{"strategy", "newest"}, {"basis", "capture"}})["newest.bin"]);

  // A group the user changed keeps the user's ticks whatever the rule; a group only seen
  // ("seen") follows the rule as it is now.
  const std::int64_t group = group_id();
  const ApiResponse page = get("/api/dupes/page", {{"tier", "exact"}});
  std::int64_t newest_id = 0;
  for (const json& m : page.body["groups"][0]["members"]) {
    if (m["name"] == "newest.bin") newest_id = m["file_id"];
  }
  json ticks = {{std::to_string(group), {newest_id}}};
  ApiResponse plan =
      post("/api/dupes/plan", {{"tier", "exact"}, {"strategy", "newest"}, {"ticks", ticks}});
  EXPECT_EQ(plan.body["victims"], 1) << "the user's own tick, even on the rule's keeper";
  plan = post("/api/dupes/plan", {{"tier", "similar"}, {"strategy", "newest"}, {"seen", {group}}});
  EXPECT_EQ(plan.body["victims"], 0) << "an exact group is not part of the similar view";
}

TEST_F(DupesRoutesTest, BadRulesAndDestinationsAreRefusedWithTheReason) {
  fs::create_directories(root_ / "review");
  std::ofstream(root_ / "a-file.txt") << "x";
  const json base = {{"tier", "exact"}, {"strategy", "newest"}};
  auto with = [&base](json extra) {
    json b = base;
    b.update(extra);
    return b;
  };
  struct Refused {
    RequestCase request;
    const char* says;
  };
  // clang-format off
  const std::vector<Refused> cases = {
      {{"unknown strategy", "GET", "/api/dupes/page", nullptr, {{"strategy", "largest"}}, 400}, "strategy"},
      {{"drive rule not offered", "GET", "/api/dupes/page", nullptr, {{"strategy", "on_drive"}}, 400}, "strategy"},
      {{"unknown basis", "GET", "/api/dupes/page", nullptr, {{"basis", "created"}}, 400}, "basis"},
      {{"plan, unknown basis", "POST", "/api/dupes/plan", with({{"basis", "exif"}}), {}, 400}, "basis"},
      {{"strategy not text", "POST", "/api/dupes/plan", with({{"strategy", 3}}), {}, 400}, "strategy"},
      {{"seen not ids", "POST", "/api/dupes/plan", with({{"seen", {"x"}}}), {}, 400}, "seen"},
      {{"move without folder", "POST", "/api/dupes/cleanup", with({{"mode", "move"}}), {}, 400}, "dest"},
      {{"move to a relative folder", "POST", "/api/dupes/cleanup", with({{"mode", "move"}, {"dest", "review"}}), {}, 400}, "absolute"},
      {{"folder with another mode", "POST", "/api/dupes/cleanup", with({{"mode", "quarantine"}, {"dest", (root_ / "review").string()}}), {}, 400}, "only used"},
      {{"move to a missing folder", "POST", "/api/dupes/cleanup", with({{"mode", "move"}, {"dest", (root_ / "nowhere").string()}}), {}, 400}, "does not exist"},
      {{"move to a file", "POST", "/api/dupes/cleanup", with({{"mode", "move"}, {"dest", (root_ / "a-file.txt").string()}}), {}, 400}, "not a folder"},
      {{"move into the scanned folder", "POST", "/api/dupes/cleanup", with({{"mode", "move"}, {"dest", (data_ / "dups" / "a").string()}}), {}, 400}, "outside every scanned location"},
      {{"move above the scanned folder", "POST", "/api/dupes/cleanup", with({{"mode", "move"}, {"dest", data_.string()}}), {}, 400}, "outside every scanned location"},
      {{"move of nothing", "POST", "/api/dupes/cleanup", with({{"mode", "move"}, {"dest", (root_ / "review").string()}, {"ticks", {{std::to_string(group_id()), json::array()}}}}), {}, 400}, "Nothing ticked"},
  };
  // clang-format on

  for (const Refused& c : cases) {
    const ApiResponse r = send(c.request);
    EXPECT_EQ(r.status, c.request.status) << c.request.what << ": " << r.body.dump();
    EXPECT_NE(r.body.value("error", "").find(c.says), std::string::npos)
        << c.request.what << ": " << r.body.dump();
  }
  EXPECT_FALSE(service().jobs().is_busy());
  EXPECT_TRUE(fs::is_empty(root_ / "review"));
  std::int64_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(data_ / "dups"))
    left += e.is_regular_file();
  EXPECT_EQ(left, 3);
}

TEST_F(DupesRoutesTest, MoveToAFolderKeepsTheRulesCopyAndAuditsEveryMove) {
  const fs::path review = root_ / "review";
  fs::create_directories(review / "dups" / "a");
  // Something already sits where the oldest copy would land: it is kept, never overwritten.
  std::ofstream(review / "dups" / "a" / "old.bin") << "mine";
  const ApiResponse r = post("/api/dupes/cleanup", {{"tier", "exact"},
                                                    {"strategy", "newest"},
                                                    {"basis", "modified"},
                                                    {"mode", "move"},
                                                    {"dest", review.string()}});
  ASSERT_EQ(r.body, json({{"started", true}})) << r.body.dump();
  const services::JobState end = wait_for_job();
  ASSERT_FALSE(end.error.has_value()) << *end.error;
  EXPECT_EQ(end.message.substr(0, 7), "2 moved");

  EXPECT_TRUE(fs::exists(data_ / "dups" / "bb" / "newest.bin"));
  EXPECT_FALSE(fs::exists(data_ / "dups" / "a" / "old.bin"));
  EXPECT_FALSE(fs::exists(data_ / "dups" / "c" / "m.bin"));
  std::ifstream mine(review / "dups" / "a" / "old.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
  EXPECT_TRUE(fs::exists(review / "dups" / "a" / "old (1).bin"));
  EXPECT_TRUE(fs::exists(review / "dups" / "c" / "m.bin"));

  const json actions = get("/api/file_actions", {{"limit", "10"}}).body["actions"];
  int moved = 0;
  for (const json& a : actions) {
    if (a["action"] == "move" && a["status"] == "done") {
      ++moved;
      EXPECT_EQ(
          fs::path(a["dst_path"].get<std::string>()).parent_path().parent_path().parent_path(),
          review);
    }
  }
  EXPECT_EQ(moved, 2) << actions.dump();
  EXPECT_EQ(get("/api/dupes/summary").body["exact"]["groups"], 0);
}

}  // namespace
}  // namespace pilvar::ui
