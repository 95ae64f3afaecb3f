// The Activity screen's routes over a real service: reports named only by file name from the
// reports folder, the quarantine batch checks, retention that says what it would delete, and
// the recommendation and report-option round trips.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "pilvar/ui/api/api_test_fixture.h"

namespace pilvar::ui {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Fixture for the Activity tests. The base class builds the service; this layer adds the reports
// folder and a helper that fills it with files of a chosen age. Tests send requests through get,
// post or send, then check the answer together with its side effects: the files on disk, the
// stored settings, the jobs and the commands recorded in launched().
class ActivityRoutesTest : public test::ApiTest {
 protected:
  // The base SetUp has to run first, because service() is used right after it. Creating the folder
  // here lets add_report write at once; create_directories accepts a folder that already exists.
  void SetUp() override {
    ApiTest::SetUp();
    reports_ = service().reports_dir();
    fs::create_directories(reports_);
  }

  // A saved report `age_s` seconds old.
  fs::path add_report(const std::string& name, int age_s, const std::string& text = "report") {
    const fs::path p = reports_ / name;
    std::ofstream(p, std::ios::binary) << text;
    // The temporary stream above is closed at the end of its statement, so no later write can
    // reset the time set here. Listing and pruning go by age, and files written in quick
    // succession could otherwise tie.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    return p;
  }

  fs::path reports_;
};

// The files set up first make each refusal mean something: the name or the link has to be the
// reason, not an empty folder.
TEST_F(ActivityRoutesTest, BadInputIsRefusedBeforeAnythingHappens) {
  add_report("clutter-1.html", 10);
  std::ofstream(root_ / "secret.html") << "not a report";
  // This file does exist in the reports folder, so its 400 must come from the kind of name and not
  // from a failed lookup.
  std::ofstream(reports_ / "notes.txt") << "not a report kind";
  // The link has an acceptable report name and a target that exists, so the 404 shows that links
  // leading out are not followed, not that the link dangles.
  fs::create_symlink(root_ / "secret.html", reports_ / "link.html");
  // Each row gives a label, method, route, JSON body, query and expected status. A request wrong
  // in its form gets 400, a well-formed one that finds nothing gets 404: notes.txt is present yet
  // gives 400, while clutter-2.html is a valid name without a file and gives 404.
  const std::vector<RequestCase> cases = {
      {"download without name", "GET", "/api/reports/download", nullptr, {}, 400},
      {"download climbing", "GET", "/api/reports/download", nullptr, {{"name", "../secret.html"}}, 400},
      {"download dots", "GET", "/api/reports/download", nullptr, {{"name", ".."}}, 400},
      {"download a path", "GET", "/api/reports/download", nullptr, {{"name", (reports_ / "clutter-1.html").string()}}, 400},
      {"download sub-path", "GET", "/api/reports/download", nullptr, {{"name", "x/clutter-1.html"}}, 400},
      {"download backslash", "GET", "/api/reports/download", nullptr, {{"name", "..\\secret.html"}}, 400},
      {"download hidden", "GET", "/api/reports/download", nullptr, {{"name", ".clutter.html"}}, 400},
      {"download option-like", "GET", "/api/reports/download", nullptr, {{"name", "--x.html"}}, 400},
      {"download another kind", "GET", "/api/reports/download", nullptr, {{"name", "notes.txt"}}, 400},
      {"download the database", "GET", "/api/reports/download", nullptr, {{"name", "pilvar.db"}}, 400},
      {"download missing", "GET", "/api/reports/download", nullptr, {{"name", "clutter-2.html"}}, 404},
      {"download a link out", "GET", "/api/reports/download", nullptr, {{"name", "link.html"}}, 404},
      {"open climbing", "POST", "/api/reports/open", {{"name", "../secret.html"}}, {}, 400},
      {"open a path", "POST", "/api/reports/open", {{"name", (reports_ / "clutter-1.html").string()}}, {}, 400},
      {"open a link out", "POST", "/api/reports/open", {{"name", "link.html"}}, {}, 404},
      {"open without name", "POST", "/api/reports/open", json::object(), {}, 400},
      {"restore without batch", "POST", "/api/quarantine/restore", json::object(), {}, 400},
      {"restore a path", "POST", "/api/quarantine/restore", {{"batch", "../Reports"}}, {}, 400},
      {"restore unknown batch", "POST", "/api/quarantine/restore", {{"batch", "20240101-000000"}}, {}, 404},
      {"purge unknown batch", "POST", "/api/quarantine/purge", {{"batch", "20240101-000000"}}, {}, 404},
      {"purge batch not text", "POST", "/api/quarantine/purge", {{"batch", 5}}, {}, 400},
      {"retention negative", "POST", "/api/retention", {{"limit", -1}}, {}, 400},
      {"retention huge", "POST", "/api/retention", {{"limit", 2000000}}, {}, 400},
      {"retention text", "POST", "/api/retention", {{"limit", "20"}}, {}, 400},
      {"preview without limit", "GET", "/api/retention/preview", nullptr, {}, 400},
      {"preview negative", "GET", "/api/retention/preview", nullptr, {{"limit", "-5"}}, 400},
      {"options empty", "POST", "/api/reports/options", json::object(), {}, 400},
      {"options not a flag", "POST", "/api/reports/options", {{"auto_clutter_report", "yes"}}, {}, 400},
      {"dismiss zero", "POST", "/api/recommendations/dismiss", {{"id", 0}}, {}, 400},
      {"dismiss unknown", "POST", "/api/recommendations/dismiss", {{"id", 999}}, {}, 404},
      {"actions limit", "GET", "/api/file_actions", nullptr, {{"limit", "0"}}, 400},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the label tells
  // which row it was.
  for (const RequestCase& c : cases) {
    const ApiResponse r = send(c);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.dump();
    EXPECT_FALSE(r.file.has_value()) << c.what << " must not send a file";
    EXPECT_TRUE(r.body.contains("error") && r.body["error"].is_string()) << c.what;
  }
  // Checked once after the whole table, so a side effect left by any row shows up here.
  EXPECT_FALSE(service().jobs().is_busy()) << "no refused request may start a job";
  EXPECT_TRUE(launched().empty()) << "no refused request may start the opener";
  // No row carries an acceptable limit, so the value from setup must survive -1, 2000000 and the
  // text "20".
  EXPECT_EQ(service().settings().retention_limit(), 50) << "the retention limit is unchanged";
  EXPECT_TRUE(fs::exists(reports_ / "clutter-1.html"));
}

TEST_F(ActivityRoutesTest, ReportsAreListedOpenedDownloadedByNameAndCleared) {
  add_report("duplicate-cleanup-1.csv", 300);
  add_report("clutter-2.html", 200);
  add_report("compare-reconcile-3.csv", 100);

  ApiResponse r = get("/api/reports");
  ASSERT_EQ(r.status, 200);
  // ASSERT stops the test here, since the next line indexes into the array.
  ASSERT_EQ(r.body["reports"].size(), 3u);
  // Newest first: the ages are 300, 200 and 100 seconds, so the file added last leads. Sorting by
  // name would put clutter-2.html here instead.
  EXPECT_EQ(r.body["reports"][0]["name"], "compare-reconcile-3.csv");

  r = get("/api/reports/download", {{"name", "clutter-2.html"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_TRUE(r.file.has_value());
  // The answer names the file to send by path, with a download name and content type beside it,
  // rather than carrying the contents in the JSON body.
  EXPECT_EQ(r.file->path, reports_ / "clutter-2.html");
  EXPECT_EQ(r.file->download_name, "clutter-2.html");
  EXPECT_EQ(r.file->content_type, "text/html; charset=utf-8");
  // The content type follows the extension, so one .html and one .csv report cover both kinds.
  EXPECT_EQ(get("/api/reports/download", {{"name", "duplicate-cleanup-1.csv"}}).file->content_type,
            "text/csv; charset=utf-8");

  EXPECT_EQ(post("/api/reports/open", {{"name", "clutter-2.html"}}).body, json({{"ok", true}}));
  ASSERT_EQ(launched().size(), 1u);
  // Only the last argument is compared, so the check holds whichever opener command comes before
  // the file path.
  EXPECT_EQ(launched()[0].back(), (reports_ / "clutter-2.html").string());

  // A new Clutter Report is written into the folder and named in the answer.
  r = post("/api/reports/clutter");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::string name = r.body["name"];
  EXPECT_TRUE(name.ends_with(".html")) << name;
  EXPECT_TRUE(fs::is_regular_file(reports_ / name));
  // Just written, the new report is younger than the 100-second-old one and takes the first place.
  EXPECT_EQ(get("/api/reports").body["reports"][0]["name"], name);

  // Three reports added by hand plus the generated one make four.
  EXPECT_EQ(post("/api/reports/clear").body, json({{"deleted", 4}}));
  EXPECT_TRUE(get("/api/reports").body["reports"].empty());
}

TEST_F(ActivityRoutesTest, RetentionSaysWhatItWouldDeleteThenPrunes) {
  // Ages run from 100 seconds for clutter-0 down to 96 for clutter-4, so a higher number means a
  // newer report and the pruning order is fixed.
  for (int i = 0; i < 5; ++i) add_report("clutter-" + std::to_string(i) + ".html", 100 - i);
  const struct {
    std::int64_t limit;
    std::int64_t to_delete;
  } previews[] = {{0, 0}, {2, 3}, {5, 0}, {10, 0}, {1, 4}};
  // With five reports, a limit of 2 would delete 5 - 2 = 3 and a limit of 1 would delete 4. Limits
  // of 5 and 10 leave nothing over, and 0 means no limit, not "keep none".
  for (const auto& p : previews) {
    const ApiResponse r = get("/api/retention/preview", {{"limit", std::to_string(p.limit)}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["reports"], 5);
    EXPECT_EQ(r.body["reports_to_delete"], p.to_delete) << p.limit;
  }
  EXPECT_EQ(get("/api/reports").body["reports"].size(), 5u) << "a preview deletes nothing";

  // One call stores the limit and prunes at once. The two newest, clutter-4 and clutter-3, remain.
  ApiResponse r = post("/api/retention", {{"limit", 2}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body, json({{"limit", 2}, {"reports_deleted", 3}}));
  const json kept = get("/api/reports").body["reports"];
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["name"], "clutter-4.html");
  EXPECT_EQ(kept[1]["name"], "clutter-3.html");
  // Read back through another route, to show that the limit was stored and not merely echoed.
  EXPECT_EQ(get("/api/activity/settings").body["retention_limit"], 2);

  // Two reports are left, and switching the limit off with 0 must not delete them.
  EXPECT_EQ(post("/api/retention", {{"limit", 0}}).body, json({{"limit", 0}, {"reports_deleted", 0}}));

  // A body may name just one option; the answer still holds the full set, so the untouched one can
  // be checked as well.
  r = post("/api/reports/options", {{"auto_clutter_report", true}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["auto_clutter_report"].get<bool>());
  EXPECT_TRUE(r.body["auto_cleanup_report"].get<bool>()) << "the other option is left alone";
  EXPECT_EQ(r.body["database_path"], service().ctx().paths.database_path.string());
  EXPECT_TRUE(service().settings().auto_clutter_report());
}

// One file goes through quarantine, restore, quarantine again and purge. Each step relies on the
// state left by the one before, so the order matters.
TEST_F(ActivityRoutesTest, QuarantineBatchesRestoreAndPurgeThroughTheRoutes) {
  write_file("Box/a.txt", 10);
  write_file("Box/b.txt", 20);
  const std::int64_t drive = scan_folder("Box", "Box");
  const json files = router_.dispatch("GET", "/api/files", "", "", {{"drive_id", std::to_string(drive)}})
                         .body["rows"];
  ASSERT_EQ(files.size(), 2u);
  // The id comes from the listing after the scan. In the request below, the inner braces around it
  // build a one-element JSON array.
  const std::int64_t first = files[0]["file_id"];
  ASSERT_EQ(post("/api/files/cleanup", {{"file_ids", {first}}, {"mode", "quarantine"}}).body,
            json({{"started", true}}));
  // The answer only says that the job started; the batch list and action log can be read reliably
  // once it has finished.
  wait_for_job();

  json batches = get("/api/quarantine/batches").body["batches"];
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["files"], 1);
  const std::string batch = batches[0]["batch"];
  json actions = get("/api/file_actions", {{"limit", "5"}}).body;
  ASSERT_EQ(actions["actions"].size(), 1u);
  EXPECT_EQ(actions["actions"][0]["action"], "quarantine");
  // One quarantined file gives one finished action.
  EXPECT_EQ(actions["summary"]["done"], 1);

  EXPECT_EQ(post("/api/quarantine/restore", {{"batch", batch}}).body, json({{"started", true}}));
  wait_for_job();
  EXPECT_TRUE(get("/api/quarantine/batches").body["batches"].empty());
  EXPECT_EQ(post("/api/quarantine/restore", {{"batch", batch}}).status, 404)
      << "a restored batch has nothing left";
  // The restore is logged as a second finished action beside the quarantine; the refused repeat
  // adds none.
  EXPECT_EQ(get("/api/file_actions").body["summary"]["done"], 2);

  // Purge of every batch when none is named.
  post("/api/files/cleanup", {{"file_ids", {first}}, {"mode", "quarantine"}});
  wait_for_job();
  // Shows that the same file id could be quarantined again after the restore. Without this check,
  // the empty list after the purge would prove nothing.
  ASSERT_EQ(get("/api/quarantine/batches").body["batches"].size(), 1u);
  // An explicit null counts as no batch named, whereas a number such as 5 is refused with 400.
  EXPECT_EQ(post("/api/quarantine/purge", {{"batch", nullptr}}).body, json({{"started", true}}));
  wait_for_job();
  EXPECT_TRUE(get("/api/quarantine/batches").body["batches"].empty());
}

TEST_F(ActivityRoutesTest, RecommendationsRegenerateAndDismiss) {
  fs::create_directories(data_ / "Never");
  // The folder is registered but not scanned, which is what gives the generator something to
  // recommend.
  ASSERT_TRUE(service().register_path((data_ / "Never").string()));
  ApiResponse r = post("/api/recommendations/regenerate");
  ASSERT_EQ(r.status, 200);
  // Must hold before the first entry is read for its id.
  ASSERT_FALSE(r.body["recommendations"].empty()) << "a folder never scanned is worth a word";
  const std::int64_t id = r.body["recommendations"][0]["id"];
  r = post("/api/recommendations/dismiss", {{"id", id}});
  ASSERT_EQ(r.status, 200);
  // Dismissing answers with the remaining list, so the caller needs no second request.
  for (const json& rec : r.body["recommendations"]) EXPECT_NE(rec["id"], id);
  // A dismissed id is treated like an unknown one.
  EXPECT_EQ(post("/api/recommendations/dismiss", {{"id", id}}).status, 404);
}

// The server form is reached from other machines: it never opens a file on the host, even a
// saved report the desktop form opens (ReportsAreListedOpenedDownloadedByNameAndCleared); the
// download still works.
class ServerFormActivityTest : public ActivityRoutesTest {
 protected:
  // The form is chosen before the inherited SetUp runs, because that is where the service and
  // routes under test are put together.
  void SetUp() override {
    form_ = ServedForm::server;
    ActivityRoutesTest::SetUp();
  }
};

TEST_F(ServerFormActivityTest, OpeningAReportOnTheHostIsRefused) {
  // The report exists under a valid name, so neither the 400 nor the 404 check can be the cause of
  // the refusal below.
  add_report("clutter-1.html", 10);
  const ApiResponse r = post("/api/reports/open", {{"name", "clutter-1.html"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.value("error", "").find("desktop app"), std::string::npos) << r.body.dump();
  EXPECT_TRUE(launched().empty());
  EXPECT_EQ(get("/api/reports/download", {{"name", "clutter-1.html"}}).status, 200);
}

}  // namespace
}  // namespace pilvar::ui
