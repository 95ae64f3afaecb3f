/*
 * Drives the JSON API through its router against a real service and checks statuses, bodies and
 * side effects. Most tests follow one path: write files under data_, register their folder, start
 * a job, wait for it, then read the results back through GET routes. Jobs run on a worker, so a
 * result may be read only after wait_for_job or a bounded poll. Launches of the system opener are
 * recorded in launched_, which is read under launched_mu_. The busy answer and the job JSON are
 * also checked by direct calls, without a request.
 */
#include "pilvar/ui/api/api_routes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "pilvar/config/constants.h"
#include "pilvar/database/sqlite.h"
#include "pilvar/platform/volumes.h"
#include "pilvar/services/service_test_fixture.h"
#include "pilvar/ui/api/api_test_fixture.h"

namespace pilvar::ui {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The routes over a real service; a test adds external volumes to `volumes_.roots`.
class ApiRoutesTest : public test::ApiTest {
 protected:
  // Registers data/<rel> through the API and returns the drive id.
  std::int64_t register_folder(const std::string& rel) {
    // Uses EXPECT because ASSERT macros return without a value and so need a void function. If the
    // registration failed, at() throws on the missing drive and ends the test anyway.
    const ApiResponse r = post("/api/drives/register", {{"path", (data_ / rel).string()}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.at("drive").at("id").get<std::int64_t>();
  }

  // Starts a job that holds the runner until cancelled, calling the stop test meanwhile.
  void start_blocking_job() {
    // A failed ASSERT leaves only this helper, not the calling test. Progress of 1 out of 4 gives
    // callers a fraction of 0.25 to recognise, and the last message shows that the job left its
    // loop through the stop test instead of being abandoned.
    ASSERT_TRUE(service().jobs().start(
        "test", "Holding",
        [](db::Database&, services::SharedJobState& st, const services::StopTest& stop) {
          st.set_progress(1, 4);
          while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          st.set_message("held job stopped");
        }));
  }
};

// Passing the time in makes the derived values exact, with no dependence on the real clock.
TEST(JobJson, CarriesEveryFieldAndDerivesAtTheGivenTime) {
  services::JobState job;
  job.kind = "scan";
  job.running = true;
  job.label = "Scanning Photos";
  job.phase = "scanning";
  job.done_units = 50;
  job.total_units = 200;
  job.started_at = 100.0;
  // Started at 100 and read at 110, the job has run for 10 seconds. 50 units in 10 seconds is a
  // rate of 5, the remaining 150 units at that rate give an estimate of 30 seconds, and 50 of 200
  // is a fraction of 0.25.
  json j = job_json(job, true, false, 110.0);
  const std::vector<std::string> keys = {
      "kind",        "running",         "paused", "label",       "phase",      "done_units",
      "total_units", "message",         "error",  "finished",    "started_at", "determinate",
      "fraction",    "elapsed_seconds", "rate",   "eta_seconds", "busy",       "needs_restart"};
  // The equal size together with the lookups below pins the exact set of keys: an added field
  // fails here, a renamed one fails in the loop.
  EXPECT_EQ(j.size(), keys.size());
  for (const std::string& k : keys) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_TRUE(j["determinate"].get<bool>());
  EXPECT_DOUBLE_EQ(j["fraction"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(j["elapsed_seconds"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(j["rate"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(j["eta_seconds"].get<double>(), 30.0);
  EXPECT_TRUE(j["busy"].get<bool>());

  // The progress figures stay as they were, so the missing estimate below comes from the pause
  // alone.
  job.paused = true;
  job.error = "disk gone";
  j = job_json(job, true, true, 110.0);
  EXPECT_TRUE(j["eta_seconds"].is_null());
  EXPECT_EQ(j["error"], "disk gone");
  EXPECT_TRUE(j["needs_restart"].get<bool>());
}

// A database still busy after its wait is a 503 the page may retry, not a 500; every
// other database failure stays a 500.
TEST_F(ApiRoutesTest, BusyDatabaseIsA503WithRetryAfter) {
  // The handler captures this variable by reference, so one registered route can throw a different
  // code for each case.
  int code = 0;
  // Throwing from a handler sends the error through the router, so the cases cover the registered
  // translator as well as the function behind it.
  router_.get("/api/test/db", [&code](const ApiRequest&) -> ApiResponse {
    throw db::DatabaseError(code, "database is locked");
  });
  // The extended codes show that only the low byte counts: SQLITE_LOCKED_SHAREDCACHE is 262, and
  // 262 & 0xff gives 6, SQLITE_LOCKED. The constraint and I/O codes have other primaries and must
  // not invite a retry.
  const struct {
    int code;
    int status;
  } cases[] = {{SQLITE_BUSY, 503},          {SQLITE_LOCKED, 503},
               {SQLITE_BUSY_SNAPSHOT, 503}, {SQLITE_LOCKED_SHAREDCACHE, 503},
               {SQLITE_CONSTRAINT, 500},    {SQLITE_IOERR, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    code = c.code;
    const ApiResponse r = get("/api/test/db");
    EXPECT_EQ(r.status, c.status);
    const bool retry =
        std::find(r.headers.begin(), r.headers.end(),
                  std::pair<std::string, std::string>{"Retry-After", "2"}) != r.headers.end();
    // Checks both directions: the header is present on a 503 and absent on a 500.
    EXPECT_EQ(retry, c.status == 503);
  }
  // The text is the same as in the route above but the type is not DatabaseError, so the type
  // decides and the message does not.
  EXPECT_FALSE(database_busy_answer(std::runtime_error("database is locked")));
}

// With no job started yet, the answer still has its normal shape, with the kind "idle" and zero or
// null figures, so the page needs no special case.
TEST_F(ApiRoutesTest, IdleJobBeforeTheFirstJob) {
  const ApiResponse r = get("/api/job");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["kind"], "idle");
  EXPECT_FALSE(r.body["running"].get<bool>());
  EXPECT_FALSE(r.body["busy"].get<bool>());
  EXPECT_TRUE(r.body["eta_seconds"].is_null());
  EXPECT_DOUBLE_EQ(r.body["elapsed_seconds"].get<double>(), 0.0);
}

// Sends malformed or impossible requests to many routes in one table, then checks that none of
// them had an effect.
TEST_F(ApiRoutesTest, BadInputIsA4xxJsonError) {
  // One real file in one registered folder lets cases fail for the reason they name: the drive id
  // is valid where only the include path is wrong, and a.jpg exists where a file is browsed as a
  // folder.
  write_file("photos/a.jpg", 10);
  const std::int64_t id = register_folder("photos");
  const std::string inside = (data_ / "photos").string();
  // Each row gives a description, the method, the path, the JSON body, the query and the expected
  // status. In general 400 means the request is wrong in itself, 404 that it names something not
  // on record or on disk, and 409 that it needs a comparison result that does not exist yet. The
  // prefix case appends "x" to the folder, giving ".../photosx": it starts with the same text but
  // is a sibling, so containment has to be judged by whole path components. The page of twenty
  // digits does not fit in 64 bits and must be refused, not wrapped.
  const std::vector<RequestCase> cases = {
      {"reveal without path", "POST", "/api/reveal", json::object(), {}, 400},
      {"reveal relative path", "POST", "/api/reveal", {{"path", "photos"}}, {}, 400},
      {"reveal path not text", "POST", "/api/reveal", {{"path", 5}}, {}, 400},
      {"register empty path", "POST", "/api/drives/register", {{"path", ""}}, {}, 400},
      {"scan drive id not a number", "POST", "/api/scan/start", {{"drive_id", "x"}}, {}, 400},
      {"scan unknown drive", "POST", "/api/scan/start", {{"drive_id", 999}}, {}, 404},
      {"scan include outside the drive",
       "POST",
       "/api/scan/start",
       {{"drive_id", id}, {"include_paths", {(data_ / "elsewhere").string()}}},
       {},
       400},
      {"scan include climbing out",
       "POST",
       "/api/scan/start",
       {{"drive_id", id}, {"include_paths", {inside + "/../x"}}},
       {},
       400},
      {"scan include prefix only",
       "POST",
       "/api/scan/start",
       {{"drive_id", id}, {"include_paths", {inside + "x"}}},
       {},
       400},
      {"scan include relative",
       "POST",
       "/api/scan/start",
       {{"drive_id", id}, {"include_paths", {"photos"}}},
       {},
       400},
      {"scan many without list", "POST", "/api/scan/start_many", {{"targets", 3}}, {}, 400},
      {"scan many unknown drive",
       "POST",
       "/api/scan/start_many",
       {{"targets", {{{"drive_id", 999}}}}},
       {},
       404},
      {"delete unknown drive", "POST", "/api/drives/delete", {{"drive_id", 999}}, {}, 404},
      {"unknown drive", "GET", "/api/drives/999", nullptr, {}, 404},
      {"files bad sort", "GET", "/api/files", nullptr, {{"sort", "name"}}, 400},
      {"files bad scope", "GET", "/api/files", nullptr, {{"scan_scope", "some"}}, 400},
      {"files bad category", "GET", "/api/files", nullptr, {{"category", "bogus"}}, 400},
      {"files page size 0", "GET", "/api/files", nullptr, {{"page_size", "0"}}, 400},
      {"files negative page", "GET", "/api/files", nullptr, {{"page", "-1"}}, 400},
      {"files drive ids", "GET", "/api/files", nullptr, {{"drive_ids", "1x"}}, 400},
      {"files page not a number", "GET", "/api/files", nullptr, {{"page", "1e3"}}, 400},
      {"files page beyond 64 bits", "GET", "/api/files", nullptr, {{"page", "99999999999999999999"}}, 400},
      {"files page size huge", "GET", "/api/files", nullptr, {{"page_size", "1001"}}, 400},
      {"browse relative", "GET", "/api/folders/browse", nullptr, {{"path", "photos"}}, 400},
      {"browse without path", "GET", "/api/folders/browse", nullptr, {}, 400},
      {"browse climbing", "GET", "/api/folders/browse", nullptr, {{"path", inside + "/../photos"}}, 400},
      {"browse missing", "GET", "/api/folders/browse", nullptr, {{"path", inside + "/absent"}}, 404},
      {"browse a file", "GET", "/api/folders/browse", nullptr, {{"path", inside + "/a.jpg"}}, 400},
      {"cleanup no ids", "POST", "/api/files/cleanup", {{"file_ids", json::array()}, {"mode", "trash"}}, {}, 400},
      {"cleanup bad mode", "POST", "/api/files/cleanup", {{"file_ids", {1}}, {"mode", "shred"}}, {}, 400},
      {"cleanup move mode", "POST", "/api/files/cleanup", {{"file_ids", {1}}, {"mode", "similar"}}, {}, 400},
      {"cleanup ids not numbers", "POST", "/api/files/cleanup", {{"file_ids", {"1"}}, {"mode", "trash"}}, {}, 400},
      {"cleanup negative id", "POST", "/api/files/cleanup", {{"file_ids", {-4}}, {"mode", "trash"}}, {}, 400},
      {"summary without ids", "POST", "/api/files/cleanup_summary", json::object(), {}, 400},
      {"summary bad category",
       "POST",
       "/api/files/cleanup_summary",
       {{"file_ids", {1}}, {"view", {{"category", "bogus"}}}},
       {},
       400},
      {"detect unknown drive", "POST", "/api/dupes/detect", {{"drive_ids", {999}}}, {}, 404},
      {"open unknown location", "POST", "/api/locations/open", {{"key", "etc"}}, {}, 400},
      {"open a file link", "POST", "/api/open_url", {{"url", "file:///etc/passwd"}}, {}, 400},
      {"open a link with a space", "POST", "/api/open_url", {{"url", "https://a b"}}, {}, 400},
      {"open an option", "POST", "/api/open_url", {{"url", "--help"}}, {}, 400},
      {"recent scans limit", "GET", "/api/scans/recent", nullptr, {{"limit", "0"}}, 400},
      {"discover auto not a flag", "POST", "/api/discover", {{"auto", "yes"}}, {}, 400},
      {"compare unknown drive", "POST", "/api/compare/start", {{"a_id", id}, {"b_id", 999}}, {}, 404},
      {"compare one folder twice", "POST", "/api/compare/start", {{"a_id", id}, {"b_id", id}}, {}, 400},
      {"compare files bad side", "GET", "/api/compare/files", nullptr, {{"side", "c"}}, 400},
      {"compare files bad show", "GET", "/api/compare/files", nullptr, {{"side", "a"}, {"show", "x"}}, 400},
      {"compare files huge page", "GET", "/api/compare/files", nullptr, {{"side", "a"}, {"page_size", "501"}}, 400},
      {"compare plan without result", "GET", "/api/compare/plan", nullptr, {{"mode", "both"}, {"generation", "0"}}, 409},
      {"compare reconcile bad mode", "POST", "/api/compare/reconcile", {{"mode", "one_off"}, {"generation", 0}}, {}, 400},
      {"compare reconcile without result", "POST", "/api/compare/reconcile", {{"mode", "both"}, {"generation", 0}}, {}, 409},
      {"compare copy no ids", "POST", "/api/compare/copy", {{"side", "a"}, {"file_ids", json::array()}, {"generation", 0}}, {}, 400},
      {"compare copy without result", "POST", "/api/compare/copy", {{"side", "b"}, {"file_ids", {1}}, {"generation", 0}}, {}, 409},
  };
  for (const RequestCase& c : cases) {
    const ApiResponse r = send(c);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.dump();
    // The page shows this text to the user, so a bare status is not enough.
    EXPECT_TRUE(r.body.contains("error") && r.body["error"].is_string()) << c.what;
  }
  // Checked once after the loop: a job started by mistake could still be holding the runner here.
  EXPECT_FALSE(service().jobs().is_busy()) << "no refused request may start a job";
  // Other threads may append to the launch record, so it is read under its mutex.
  std::lock_guard<std::mutex> lock(launched_mu_);
  EXPECT_TRUE(launched_.empty()) << "no refused reveal may start the opener";
}

// Follows a scan from start to readable results, then narrows it to a subfolder, then queues two
// drives in one job.
TEST_F(ApiRoutesTest, StartedScanRunsAndItsResultsAreReadable) {
  write_file("photos/a.jpg", 100);
  write_file("photos/sub/b.png", 200);
  write_file("photos/c.txt", 300);
  const std::int64_t id = register_folder("photos");

  ApiResponse r = post("/api/scan/start", {{"drive_id", id}});
  ASSERT_EQ(r.status, 200);
  // Comparing the whole body also catches extra fields.
  EXPECT_EQ(r.body, json({{"started", true}}));
  const services::JobState end = wait_for_job();
  EXPECT_EQ(end.kind, "scan");
  // The message dereferences the error only when the check fails, which is exactly when it holds a
  // value.
  EXPECT_FALSE(end.error.has_value()) << *end.error;

  r = get("/api/job");
  EXPECT_EQ(r.body["kind"], "scan");
  EXPECT_EQ(r.body["label"], "Scanning photos");
  EXPECT_TRUE(r.body["finished"].get<bool>());
  EXPECT_FALSE(r.body["busy"].get<bool>());
  EXPECT_EQ(r.body["message"], "Scan complete");

  // Three files at two per page make two pages. Sorting by size puts the largest first, so the
  // 300-byte c.txt leads the first page.
  r = get("/api/files", {{"sort", "size"}, {"page_size", "2"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["total"], 3);
  EXPECT_EQ(r.body["pages"], 2);
  ASSERT_EQ(r.body["rows"].size(), 2u);
  EXPECT_EQ(r.body["rows"][0]["abs_path"], (data_ / "photos" / "c.txt").string());

  r = get("/api/drives/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["latest_scan"]["status"], "completed");
  EXPECT_EQ(r.body["latest_scan"]["files_seen"], 3);
  // Only one scan has run up to this point, so the later scans must stay below this line.
  EXPECT_EQ(get("/api/scans/recent").body["scans"].size(), 1u);
  EXPECT_EQ(get("/api/database/stats").body["files"], 3);

  // A scan narrowed to a folder inside the drive, and several drives back to back.
  r = post("/api/scan/start",
           {{"drive_id", id}, {"include_paths", {(data_ / "photos/sub").string()}}});
  EXPECT_EQ(r.body, json({{"started", true}}));
  // The label tells the narrowed scan from the full one above, which had no folder count.
  EXPECT_EQ(wait_for_job().label, "Scanning photos (1 folders)");
  write_file("music/d.mp3", 50);
  const std::int64_t id2 = register_folder("music");
  r = post("/api/scan/start_many", {{"targets", {{{"drive_id", id}}, {{"drive_id", id2}}}}});
  EXPECT_EQ(r.body, json({{"started", true}}));
  EXPECT_EQ(wait_for_job().message, "Scanned 2 folders");
  // Three photos and one music file. The narrowed scan and the second full scan have neither
  // dropped nor doubled the photos recorded earlier.
  EXPECT_EQ(get("/api/files").body["total"], 4);
}

// Walks one held job through busy, pause, resume and cancel. The order matters: each step relies
// on the state the previous one left.
TEST_F(ApiRoutesTest, JobControlWhileAJobHoldsTheRunner) {
  write_file("photos/a.jpg", 10);
  const std::int64_t id = register_folder("photos");
  start_blocking_job();

  // Starting a job returns before its worker has reported progress, so the test polls until
  // done_units leaves 0. The five-second limit turns a worker that never runs into a failed check
  // instead of a hang.
  ApiResponse r = get("/api/job");
  const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (r.body["done_units"] == 0 && std::chrono::steady_clock::now() < started_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r = get("/api/job");
  }
  EXPECT_TRUE(r.body["busy"].get<bool>());
  EXPECT_TRUE(r.body["running"].get<bool>());
  EXPECT_DOUBLE_EQ(r.body["fraction"].get<double>(), 0.25);
  // A start while busy is not an error: it answers started false and changes nothing.
  r = post("/api/scan/start", {{"drive_id", id}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"started", false}}));
  // Wiping goes through the same runner, so it is refused in the same way while the job is held.
  EXPECT_EQ(post("/api/database/wipe").body, json({{"started", false}}));
  // The refused starts must not have replaced the state of the running job.
  EXPECT_EQ(get("/api/job").body["kind"], "test");

  // Pausing is a request to the job, so the answer to this call need not show it yet; the loop
  // below waits for it with a time limit.
  post("/api/job/pause");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!get("/api/job").body["paused"].get<bool>() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r = get("/api/job");
  EXPECT_TRUE(r.body["paused"].get<bool>());
  // Progress still stands at 1 of 4, but a paused job has no meaningful finish time.
  EXPECT_TRUE(r.body["eta_seconds"].is_null());
  r = post("/api/job/resume");
  // Asked of the service directly, because resuming has to take effect before the answer is sent.
  EXPECT_FALSE(service().is_paused());

  // Cancelling asks the job to stop and does not wait for it, so only the kind is checked here;
  // the end state is read after wait_for_job.
  r = post("/api/job/cancel");
  EXPECT_EQ(r.body["kind"], "test");
  const services::JobState end = wait_for_job();
  // This is the last line of the job's own body, so the job ended by itself after seeing the stop
  // request. A cancelled job is not a failed one, hence no error.
  EXPECT_EQ(end.message, "held job stopped");
  EXPECT_FALSE(end.error.has_value());
}

// Unlike cancel, this route waits for the worker, so its own answer already describes the stopped
// job and no further wait is needed.
TEST_F(ApiRoutesTest, ForceStopReturnsTheStoppedJob) {
  start_blocking_job();
  const ApiResponse r = post("/api/job/force_stop");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["stopped"].get<bool>());
  EXPECT_FALSE(r.body["job"]["running"].get<bool>());
  // The worker ended within the wait, so no restart is called for.
  EXPECT_FALSE(r.body["job"]["needs_restart"].get<bool>());
  // Differs from the "held job stopped" that the job writes itself: after a forced stop, the
  // general message is the one that remains.
  EXPECT_EQ(r.body["job"]["message"], "Operation stopped");
}

// The first automatic call has to come before the others, since it is the one that uses up the
// single automatic run.
TEST_F(ApiRoutesTest, AutomaticDiscoveryRunsOncePerProcess) {
  const fs::path volume = root_ / "media" / "Backup";
  fs::create_directories(volume);
  // The fake volume must be in place before the first call; otherwise that call would register
  // nothing and the second would be skipped all the same.
  volumes_.roots = {volume};

  EXPECT_EQ(post("/api/discover", {{"auto", true}}).body,
            json({{"registered", 1}, {"skipped", false}}));
  EXPECT_EQ(post("/api/discover", {{"auto", true}}).body,
            json({{"registered", 0}, {"skipped", true}}));
  // Asked for explicitly it always runs (and finds nothing new).
  EXPECT_EQ(post("/api/discover").body, json({{"registered", 0}, {"skipped", false}}));

  // Three discovery calls leave a single drive, so the explicit repeat did not register the volume
  // twice.
  const json drives = get("/api/drives").body["drives"];
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0]["mount_path"], volume.string());
  const json devices = get("/api/devices").body["devices"];
  ASSERT_EQ(devices.size(), 2u);  // the fake volume and the boot volume, by name
  EXPECT_EQ(devices[0]["name"], "Backup");
  EXPECT_EQ(devices[1]["name"], "Computer");
  EXPECT_EQ(devices[0]["used"], 600);
  // The percentage follows from the used amount: 600 is 60 percent of a capacity of 1000.
  EXPECT_EQ(devices[0]["percent"], 60);
}

// Reveals a file, a folder and a missing path, then checks what was actually handed to the opener.
TEST_F(ApiRoutesTest, RevealOpensOnlyFoldersOfExistingPaths) {
  const fs::path file = write_file("docs/report.pdf", 10);
  EXPECT_EQ(post("/api/reveal", {{"path", file.string()}}).body, json({{"ok", true}}));
  EXPECT_EQ(post("/api/reveal", {{"path", file.parent_path().string()}}).body,
            json({{"ok", true}}));
  // A path that has gone is not bad input: the request succeeds and ok is false. A relative or
  // missing path field is a 400 instead.
  EXPECT_EQ(post("/api/reveal", {{"path", (data_ / "gone.pdf").string()}}).body,
            json({{"ok", false}}));
  std::lock_guard<std::mutex> lock(launched_mu_);
  // Two launches for three requests: the missing path must not reach the opener.
  ASSERT_EQ(launched_.size(), 2u);
  // The file itself is never handed to the opener, only its folder.
  EXPECT_EQ(launched_[0].back(), file.parent_path().string());
  // A folder is opened itself, not its parent, so both launches name the same folder.
  EXPECT_EQ(launched_[1].back(), file.parent_path().string());
}

TEST_F(ApiRoutesTest, RegisterRemoveAndSubfolders) {
  write_file("photos/2023/a.jpg", 10);
  write_file("photos/2024/b.jpg", 10);
  // A folder that does not exist gives a null drive with no error, so the caller has to look at
  // the value and not only at the status.
  EXPECT_EQ(post("/api/drives/register", {{"path", (data_ / "nope").string()}}).body,
            json({{"drive", nullptr}}));
  const std::int64_t id = register_folder("photos");
  // Registering the same path again returns the existing drive, so repeating the request is
  // harmless.
  EXPECT_EQ(register_folder("photos"), id);

  const json folders = get("/api/drives/" + std::to_string(id) + "/subfolders").body["folders"];
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]["name"], "2023");
  // A parent that climbs out of the drive lists nothing, so this route cannot be used to walk the
  // rest of the disk.
  EXPECT_EQ(get("/api/drives/" + std::to_string(id) + "/subfolders", {{"parent", "../.."}})
                .body["folders"]
                .size(),
            0u);

  EXPECT_EQ(post("/api/drives/delete", {{"drive_id", id}}).body, json({{"started", true}}));
  // Deletion is a job as well; without this wait the drive could still be listed below.
  wait_for_job();
  EXPECT_TRUE(get("/api/drives").body["drives"].empty());
}

// Files can disappear between two requests, so a page past the end has to show the last page
// instead of an empty one.
TEST_F(ApiRoutesTest, AHugePageIsClampedToTheLastPage) {
  for (int i = 0; i < 3; ++i) write_file("photos/f" + std::to_string(i) + ".txt", 10 + i);
  const std::int64_t id = register_folder("photos");
  ASSERT_EQ(post("/api/scan/start", {{"drive_id", id}}).status, 200);
  wait_for_job();
  // Three files at two per page have pages 0 and 1, so page 1 is valid and the others are cut back
  // to it, with offset 1 * 2 = 2 and one row left. The last value is the largest 64-bit integer:
  // multiplying it by the page size would overflow, so the cut has to come before the offset is
  // worked out.
  for (const char* page : {"1", "5", "9223372036854775807"}) {
    const ApiResponse r = get("/api/files", {{"page", page}, {"page_size", "2"}});
    ASSERT_EQ(r.status, 200) << page << r.body.dump();
    EXPECT_EQ(r.body["page"], 1) << page;
    EXPECT_EQ(r.body["offset"], 2) << page;
    EXPECT_EQ(r.body["rows"].size(), 1u) << page;
  }
}

// Compares a scanned folder that exists with one that was registered and then removed from disk.
TEST_F(ApiRoutesTest, ScanFoldersCarryTheirLatestScanAndLocationFacts) {
  write_file("photos/a.jpg", 10);
  const std::int64_t id = register_folder("photos");
  write_file("gone/b.jpg", 10);
  register_folder("gone");
  // Removed after registration, since a missing folder cannot be registered. The entry must stay
  // listed, marked offline.
  std::filesystem::remove_all(data_ / "gone");
  ASSERT_EQ(post("/api/scan/start", {{"drive_id", id}}).status, 200);
  wait_for_job();

  const ApiResponse r = get("/api/scan/folders");
  ASSERT_EQ(r.status, 200);
  std::map<std::string, json> by_label;
  // Keyed by label so that the checks do not depend on the order of the list. The size check below
  // also notices a lost or extra label.
  for (const json& f : r.body["folders"]) by_label[f["drive"]["label"].get<std::string>()] = f;
  ASSERT_EQ(by_label.size(), 2u);
  EXPECT_TRUE(by_label["photos"]["online"].get<bool>());
  EXPECT_EQ(by_label["photos"]["latest_scan"]["files_seen"], 1);
  EXPECT_FALSE(by_label["photos"]["is_boot_volume"].get<bool>());
  EXPECT_FALSE(by_label["photos"]["is_home_dir"].get<bool>());
  EXPECT_FALSE(by_label["gone"]["online"].get<bool>());
  // The folder was never scanned, which shows as null and not as an empty scan.
  EXPECT_TRUE(by_label["gone"]["latest_scan"].is_null());
}

// Browsing works on the disk itself: nothing is registered or scanned in this test.
TEST_F(ApiRoutesTest, FolderBrowserListsSubfoldersAndFlagsHugeRoots) {
  std::filesystem::create_directories(data_ / "tree/b");
  // Created after "b" but expected first, so the order of creation does not show through.
  std::filesystem::create_directories(data_ / "tree/A");
  write_file("tree/not-a-folder.txt", 3);
  ApiResponse r = get("/api/folders/browse", {{"path", (data_ / "tree").string()}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["path"], (data_ / "tree").string());
  EXPECT_EQ(r.body["parent"], data_.string());
  // Two entries for three items on disk: the text file is left out.
  ASSERT_EQ(r.body["folders"].size(), 2u);
  EXPECT_EQ(r.body["folders"][0], json({{"name", "A"}, {"path", (data_ / "tree/A").string()}}));
  EXPECT_FALSE(r.body["is_boot_volume"].get<bool>());

  r = get("/api/folders/browse", {{"path", "/"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["is_boot_volume"].get<bool>());
  // The root has no parent, and null tells the page that there is nowhere further up to go.
  EXPECT_TRUE(r.body["parent"].is_null());
}

// Checks the totals shown before a clean-up, and how many of the selected files the current view
// does not show.
TEST_F(ApiRoutesTest, CleanupSummaryCountsTheTickedFilesTheViewHides) {
  write_file("photos/a.jpg", 100);
  write_file("photos/b.txt", 20);
  write_file("music/c.mp3", 5);
  const std::int64_t photos = register_folder("photos");
  const std::int64_t music = register_folder("music");
  ASSERT_EQ(post("/api/scan/start_many", {{"targets", {{{"drive_id", photos}}, {{"drive_id", music}}}}}).status, 200);
  wait_for_job();
  std::vector<std::int64_t> ids;
  // Kept in a named variable because the loop refers to a part of it; looping over a part of a
  // temporary answer would leave that reference dangling.
  const ApiResponse listed = get("/api/files");
  for (const json& row : listed.body["rows"]) ids.push_back(row["file_id"].get<std::int64_t>());
  ASSERT_EQ(ids.size(), 3u);
  ids.push_back(424242);  // no longer on record: neither counted nor hidden

  ApiResponse r = post("/api/files/cleanup_summary", {{"file_ids", ids}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The bytes are 100 + 20 + 5 = 125. Without a view there is no filter, so nothing counts as
  // hidden.
  EXPECT_EQ(r.body, json({{"count", 3}, {"total_bytes", 125}, {"hidden", 0}}));

  // The view shows only images in the photos folder, which is a.jpg. A null search has to act like
  // a missing one.
  r = post("/api/files/cleanup_summary",
           {{"file_ids", ids}, {"view", {{"category", "image"}, {"drive_ids", {photos}}, {"search", nullptr}}}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["hidden"], 2) << "the text file and the other folder's file are not shown";

  // Only c.mp3 contains "c.mp", so the two photos-folder files are hidden. No drive or category is
  // given, and the missing fields must not filter.
  r = post("/api/files/cleanup_summary", {{"file_ids", ids}, {"view", {{"search", "c.mp"}}}});
  EXPECT_EQ(r.body["hidden"], 2);
}

TEST_F(ApiRoutesTest, AboutGivesTheVersionAndTheFourLocationsInOrder) {
  const ApiResponse r = get("/api/about");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["version"], std::string(APP_VERSION));
  std::vector<std::string> keys;
  for (const json& l : r.body["locations"]) keys.push_back(l["key"].get<std::string>());
  // The order is part of the answer, so the vectors are compared without sorting.
  EXPECT_EQ(keys, (std::vector<std::string>{"support", "assets", "reports", "library"}));
  EXPECT_EQ(r.body["support_dir"], service().ctx().paths.support_dir.string());

  // The request sends a key and the server looks up the folder, so no path comes from the page.
  ASSERT_EQ(post("/api/locations/open", {{"key", "reports"}}).status, 200);
  std::lock_guard<std::mutex> lock(launched_mu_);
  ASSERT_EQ(launched_.size(), 1u);
  // The last argument of the launched command is the folder to open.
  EXPECT_EQ(launched_[0].back(), service().ctx().paths.reports_dir.string());
}

// The Dedupe screen's routes: figures, a page with one keeper per group, and a clean-up
// whose selection covers every matching group: ticks where the user had the group on
// screen (only its own members count), the defaults elsewhere, nothing for a group the user
// unticked completely.
TEST_F(ApiRoutesTest, DedupePagesPlansAndCleansUpTheTickedCopies) {
  // Sets up three groups of 3, 2 and 2 equal files; the single file has a size of its own and
  // belongs to no group. That makes 7 grouped files out of 8. Keeping one per group frees 2 * 100
  // + 200 + 300 = 700 bytes, the figure the summary below expects.
  for (const char* name : {"a1", "a2", "a3"}) write_file(std::string("dups/") + name + ".bin", 100);
  for (const char* name : {"b1", "b2"}) write_file(std::string("dups/") + name + ".bin", 200);
  for (const char* name : {"c1", "c2"}) write_file(std::string("dups/") + name + ".bin", 300);
  write_file("dups/single.bin", 400);
  const std::int64_t drive = register_folder("dups");
  ASSERT_EQ(post("/api/dupes/scope", {{"drive_ids", {drive}}}).status, 200);
  ASSERT_EQ(post("/api/scan/start", {{"drive_id", drive}}).body, json({{"started", true}}));
  wait_for_job();
  // Detection works on the scanned records, so the scan has to be finished first.
  ASSERT_EQ(post("/api/dupes/detect", {{"drive_ids", {drive}}}).body, json({{"started", true}}));
  const services::JobState detected = wait_for_job();
  ASSERT_FALSE(detected.error.has_value()) << *detected.error;

  EXPECT_EQ(get("/api/dupes/summary").body,
            json::parse(R"({"exact": {"groups": 3, "files": 7, "reclaimable": 700},
                            "similar": {"groups": 0, "files": 0}})"));
  // With three groups and two per page, one group stays off screen, which the selection rules
  // below depend on.
  ApiResponse r = get("/api/dupes/page", {{"tier", "exact"}, {"per_page", "2"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["total"], 3);
  EXPECT_EQ(r.body["pages"], 2);
  ASSERT_EQ(r.body["groups"].size(), 2u);
  std::map<std::int64_t, std::vector<std::int64_t>> members;
  std::map<std::int64_t, std::int64_t> keeper;
  for (const json& g : r.body["groups"]) {
    int keeps = 0;
    for (const json& m : g["members"]) {
      members[g["id"].get<std::int64_t>()].push_back(m["file_id"].get<std::int64_t>());
      if (m["keep"].get<bool>()) {
        ++keeps;
        keeper[g["id"].get<std::int64_t>()] = m["file_id"].get<std::int64_t>();
      }
    }
    // Exactly one keeper: none would let a default clean-up remove every copy, and two would leave
    // a duplicate behind.
    EXPECT_EQ(keeps, 1) << g.dump();
  }
  const std::int64_t first = r.body["groups"][0]["id"].get<std::int64_t>();
  const std::int64_t second = r.body["groups"][1]["id"].get<std::int64_t>();

  // The first group: every copy ticked (so the plan leaves it alone, with a warning); the
  // second: nothing ticked, and an id of the first group that must not count; the third,
  // never on screen, takes its defaults.
  json ticks = {{std::to_string(first), members[first]},
                {std::to_string(second), {members[first].front()}}};
  // Planning only counts and moves nothing, so the same ticks can be used for the real clean-up
  // further down. The single victim requires the off-screen group to be a pair, so the group of
  // three has to be on the first page.
  r = post("/api/dupes/plan", {{"tier", "exact"}, {"ticks", ticks}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["groups"], 1);
  EXPECT_EQ(r.body["victims"], 1);
  // The one warning belongs to the first group, where following the ticks would have left no copy
  // at all.
  EXPECT_EQ(r.body["warnings"].size(), 1u);

  // The similar tier never acts on groups the user did not see.
  EXPECT_EQ(post("/api/dupes/plan", {{"tier", "similar"}}).body["victims"], 0);
  // With no ticks there is nothing to act on, and the clean-up says so with a 400 instead of
  // starting an empty job.
  EXPECT_EQ(post("/api/dupes/cleanup", {{"tier", "similar"}, {"mode", "quarantine"}}).status, 400);

  // Each body has one fault: a mode that does not fit the tier, a tier that does not exist, or
  // ticks of the wrong shape. They run before the real clean-up, so one accepted by mistake would
  // also upset the counts that follow.
  for (const auto& [what, body] : std::vector<std::pair<std::string, json>>{
           {"trash for similar", {{"tier", "similar"}, {"mode", "trash"}}},
           {"similar move for exact", {{"tier", "exact"}, {"mode", "similar"}}},
           {"unknown tier", {{"tier", "both"}, {"mode", "trash"}}},
           {"ticks not an object", {{"tier", "exact"}, {"mode", "trash"}, {"ticks", {1, 2}}}},
           {"group id not a number",
            {{"tier", "exact"}, {"mode", "trash"}, {"ticks", {{"x", json::array()}}}}},
           {"file id not a number",
            {{"tier", "exact"}, {"mode", "trash"}, {"ticks", {{"1", {"a"}}}}}},
       }) {
    EXPECT_EQ(post("/api/dupes/cleanup", body).status, 400) << what;
  }
  EXPECT_EQ(get("/api/dupes/page", {{"per_page", "1000"}}).status, 400);
  EXPECT_EQ(get("/api/dupes/page", {{"category", "nonsense"}}).status, 400);

  // Sends the ticks that were planned above, so the job has to act on exactly the one file the
  // plan counted.
  r = post("/api/dupes/cleanup", {{"tier", "exact"}, {"mode", "quarantine"}, {"ticks", ticks}});
  ASSERT_EQ(r.body, json({{"started", true}})) << r.body.dump();
  const services::JobState end = wait_for_job();
  EXPECT_FALSE(end.error.has_value()) << *end.error;
  // One copy left the folder: the third group's non-keeper.
  std::int64_t left = 0;
  // Adds 1 for each regular file, since the bool converts to an integer.
  for (const auto& e : fs::directory_iterator(data_ / "dups")) left += e.is_regular_file();
  // Eight files were written and one was moved out.
  EXPECT_EQ(left, 7);
  // The third group is down to one file and is no longer a duplicate; the two groups that were
  // left alone remain.
  EXPECT_EQ(get("/api/dupes/summary").body["exact"]["groups"], 2);
}

// Covers refused input first, then the answers for an inventory that has one tagged folder and no
// scanned files.
TEST_F(ApiRoutesTest, BackupRoutesValidateAndAnswer) {
  fs::create_directories(data_ / "b");
  const std::int64_t id = register_folder("b");
  struct Case {
    const char* path;
    json body;
    int status;
  };
  // An unknown role or a missing drive id is a 400, an unknown drive a 404. The role is valid in
  // the 404 row, so only the drive can be the cause.
  for (const Case& c : std::vector<Case>{
           {"/api/backup/role", {{"drive_id", id}, {"role", "cloud"}}, 400},
           {"/api/backup/role", {{"drive_id", 999}, {"role", "offsite"}}, 404},
           {"/api/backup/role", {{"role", "offsite"}}, 400},
           {"/api/integrity/verify", {{"drive_ids", {999}}}, 404},
           {"/api/backup/sync", {{"dry_run", "yes"}}, 400},
       }) {
    const ApiResponse r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " " << r.body.dump();
    EXPECT_TRUE(r.body.contains("error")) << c.path;
  }
  EXPECT_EQ(get("/api/integrity/issues", {{"kind", "weird"}}).status, 400);

  const ApiResponse set = post("/api/backup/role", {{"drive_id", id}, {"role", "onsite_backup"}});
  EXPECT_EQ(set.status, 200);
  const json roles = get("/api/backup/roles").body.at("folders");
  // One entry for the one registered folder, and its role is the one just set, so the refused
  // requests above left no other role behind.
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].at("role"), "onsite_backup");
  // Nothing has been scanned, so there is no coverage to report; null keeps that apart from a
  // coverage of zero.
  EXPECT_TRUE(get("/api/backup/coverage").body.at("coverage").is_null());
  EXPECT_EQ(get("/api/backup/gaps").body.at("total"), 0);
  const json plan = get("/api/backup/plan").body;
  // A backup target alone gives nothing to copy from, so the plan is empty and the warning
  // explains why.
  EXPECT_TRUE(plan.at("onsite").empty());
  EXPECT_EQ(plan.at("warnings").at(0), "No folders tagged Master — nothing to mirror.");
}

// Takes a library through creation, estimate, build and browsing after a table of refused
// requests.
TEST_F(ApiRoutesTest, LibraryRoutesValidateAndRun) {
  write_file("photos/a.jpg", 10);
  const std::int64_t drive = register_folder("photos");
  // Starts the scan on the service directly, since the scan route is not what is tested here. The
  // library needs a file on record to copy.
  ASSERT_TRUE(service().start_scan(drive, (data_ / "photos").string(), "photos"));
  wait_for_job();
  struct Case {
    const char* what;
    std::string method, path;
    json body;
    int status;
  } cases[] = {
      {"unknown strategy", "POST", "/api/libraries", {{"strategy", "sideways"}}, 400},
      {"legacy strategy", "POST", "/api/libraries", {{"strategy", "smart"}}, 400},
      {"relative location", "POST", "/api/libraries", {{"location", "rel/dir"}}, 400},
      {"missing location", "POST", "/api/libraries", {{"location", "/no/such/drive"}}, 409},
      {"unknown library", "GET", "/api/libraries/99/estimate", json(), 404},
      {"unknown build", "POST", "/api/libraries/99/build", json::object(), 404},
      {"merge without sources", "POST", "/api/library_merge", {{"target_id", 1}, {"source_ids", json::array()}}, 400},
      {"merge into nothing", "POST", "/api/library_merge", {{"target_id", 42}, {"source_ids", {1}}}, 409},
  };
  // The missing location is absolute, so it passes the path check, and it is the creation that
  // refuses it with 409. The merge without sources names a target that does not exist either, yet
  // gets 400, because the empty list is tested before the preflight.
  for (const Case& c : cases) {
    const ApiResponse r = c.method == "GET" ? get(c.path) : post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body.dump();
    EXPECT_TRUE(r.body.contains("error")) << c.what;
  }
  // Comes after the refused requests, and its id is read from the answer, so the rest does not
  // assume a particular number.
  ApiResponse r = post("/api/libraries", {{"name", "Main"}, {"strategy", "flat"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::string id = std::to_string(r.body["id"].get<std::int64_t>());
  // The one scanned photo is not in the library yet, so it is the one file to copy.
  EXPECT_EQ(get("/api/libraries/" + id + "/estimate").body["to_copy"], 1);
  // Refused before a job starts, so the runner is still free for the valid build on the next line.
  EXPECT_EQ(post("/api/libraries/" + id + "/build", {{"strategy", "bogus"}}).status, 400);
  // Sent without a strategy, so the library keeps the layout it was created with.
  EXPECT_EQ(post("/api/libraries/" + id + "/build").body, json({{"started", true}}));
  wait_for_job();
  r = get("/api/libraries/" + id + "/browse", {{"page_size", "5"}});
  ASSERT_EQ(r.body["rows"].size(), 1u);
  // The file keeps its own name in the library under this strategy.
  EXPECT_EQ(r.body["rows"][0]["name"], "a.jpg");
  EXPECT_EQ(get("/api/libraries").body["libraries"][0]["label"], "PVL" + id + "_Main");
  EXPECT_EQ(get("/api/library_events").body["events"][0]["kind"], "build");
}

}  // namespace
}  // namespace pilvar::ui
