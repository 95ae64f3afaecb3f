#include "pilvar/ui/commands/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "pilvar/platform/volumes.h"
#include "pilvar/services/service_test_fixture.h"

namespace pilvar::commands {
namespace {

namespace fs = std::filesystem;
using services::test::ServiceTest;

const std::string FINAL_PAD(20, ' ');

class CommandTest : public ServiceTest {
 protected:
  cli::CliIo io() { return cli::CliIo{in_, out_, err_, -1}; }
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class FixedVolumes : public platform::Volumes {
 public:
  std::vector<fs::path> roots;
  std::vector<fs::path> volume_roots() const override { return roots; }
  std::optional<platform::VolumeSpace> space(const fs::path& p) const override {
    if (p == "/") return platform::VolumeSpace{500LL << 30, 1};
    return platform::VolumeSpace{2048, 1};
  }
  std::optional<std::string> volume_uuid(const fs::path& p) const override {
    return p.filename().string();
  }
  bool is_removable(const fs::path& p) const override { return p != "/"; }
  std::string boot_volume_label() const override { return "Computer"; }
};

TEST_F(CommandTest, ScanRegistersTheFolderAndPrintsTheJobsFinalLine) {
  write_file("Photos/a.jpg", 10);
  write_file("Photos/b.jpg", 20);
  cli::CliIo cio = io();
  EXPECT_EQ(cmd_scan(service(), cli::ScanArgs{(data_ / "Photos").string(), false, {}}, cio), 0);
  const std::string out = out_.str();
  const std::string path = fs::canonical(data_ / "Photos").string();
  EXPECT_EQ(out.rfind("Scanning Photos (" + path + ")\u2026\n", 0), 0u) << out;
  EXPECT_TRUE(ends_with(out, "\r  Scan complete" + FINAL_PAD + "\n")) << out;
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
}

TEST_F(CommandTest, ScanExpandsTheTildeAndScansOnlyTheGivenFolders) {
  write_file("Vol/A/a.txt", 1);
  write_file("Vol/B/b.txt", 1);
  write_file("Vol/C/c.txt", 1);
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", data_.c_str(), 1);
  const std::string vol = fs::canonical(data_ / "Vol").string();
  cli::CliIo cio = io();
  const int status =
      cmd_scan(service(), cli::ScanArgs{"~/Vol", false, {vol + "/A", vol + "/B"}}, cio);
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out_.str().rfind("Scanning 2 folder(s) under Vol\u2026\n", 0), 0u) << out_.str();
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_sessions WHERE scan_type = 'partial'"), 1);
}

TEST_F(CommandTest, ScanRefusesMissingPathsAndFiles) {
  const fs::path file = write_file("notes.txt", 3);
  struct Case {
    std::string arg;
    std::string err;
  } cases[] = {
      {file.string(), "Could not register that path.\n"},
      {(data_ / "gone" / ".." / "missing").string(),
       "Path not found: " + (fs::canonical(data_) / "missing").string() + "\n"},
  };
  for (const Case& c : cases) {
    out_.str("");
    err_.str("");
    cli::CliIo cio = io();
    EXPECT_EQ(cmd_scan(service(), cli::ScanArgs{c.arg, false, {}}, cio), 2) << c.arg;
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives"), 0);
}

TEST_F(CommandTest, RunAndWaitRedrawsTheLineThenPrintsTheFinalMessage) {
  std::ostringstream out;
  _run_and_wait(false, service(), out);
  EXPECT_EQ(out.str(), "A job is already running.\n");

  std::atomic<bool> release{false};
  const bool started = service().jobs().start(
      "wipe", "Test", [&](db::Database&, services::SharedJobState& st, const services::StopTest&) {
        st.set_message("working");
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        st.set_error("not shown");
        st.set_message("All done");
      });
  // Let the job show its first message, then release it from another thread.
  while (service().job_state().message != "working") std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  std::ostringstream progress;
  _run_and_wait(started, service(), progress, std::chrono::milliseconds(5));
  releaser.join();
  const std::string text = progress.str();
  EXPECT_EQ(text.rfind("\r  wipe: working     ", 0), 0u) << text;
  EXPECT_TRUE(ends_with(text, "\r  All done" + FINAL_PAD + "\n")) << text;
  EXPECT_EQ(text.find("not shown"), std::string::npos);
}

TEST_F(CommandTest, ReportPrintsTheSummaryCategoriesAndRecommendations) {
  service().with_repos([](db::RepositoryBundle& repos) {
    db::Drive d;
    d.identity_hash = "h";
    d.label = "Disk";
    d.mount_path = "/nowhere";
    const std::int64_t id = repos.drives.upsert(d).id.value();
    auto row = [id](const char* rel, std::optional<std::string> cat, std::int64_t size) {
      db::FileRow r;
      r.drive_id = id;
      r.relative_path = rel;
      r.name = rel;
      r.category = std::move(cat);
      r.size_bytes = size;
      return r;
    };
    repos.files.bulk_insert({row("a.jpg", "image", 3000), row("b.txt", "document", 1234567),
                             row("c.xyz", std::nullopt, 10)});
    repos.db.commit();
    db::Recommendation rec;
    rec.kind = "backup";
    rec.severity = "warning";
    rec.title = "Back up Photos";
    rec.created_at = "2024-01-01T00:00:00+00:00";
    repos.recommendations.upsert(rec);
  });
  cli::CliIo cio = io();
  EXPECT_EQ(cmd_report(service(), cli::ReportArgs{}, cio), 0);
  EXPECT_EQ(out_.str(),
            "\n"
            "Pilvar report\n"
            "  Drives .............. 1\n"
            "  Files ............... 3\n"
            "  Total size .......... 1.2 MB\n"
            "  Media files ......... 1\n"
            "  Duplicate groups .... 0\n"
            "  Reclaimable ......... 0 B\n"
            "  Open recommendations  1\n"
            "\n"
            "  By category:\n"
            "    document            1      1.2 MB\n"
            "    image               1      2.9 KB\n"
            "    other               1        10 B\n"
            "\n"
            "  Recommendations:\n"
            "    [warning] Back up Photos\n");
}

TEST_F(CommandTest, DiscoverListsVolumesWithPaddedLabels) {
  FixedVolumes volumes;
  volumes.roots = {data_ / "M\u00fcsik"};
  fs::create_directories(volumes.roots[0]);
  service(services::ServiceEnvironment{&volumes, {}});
  cli::CliIo cio = io();
  EXPECT_EQ(cmd_discover(service(), cli::DiscoverArgs{}, cio), 0);
  EXPECT_EQ(out_.str(), "  Computer" + std::string(17, ' ') + "/  (500.0 GB)\n" + "  M\u00fcsik" +
                            std::string(20, ' ') + (data_ / "M\u00fcsik").string() +
                            "  (2.0 KB)\n");
}

TEST(CommandRegistry, RegistersTheCommandsOfThisModule) {
  cli::CommandHandlers handlers;
  register_commands(handlers);
  EXPECT_TRUE(handlers.discover);
  EXPECT_TRUE(handlers.scan);
  EXPECT_TRUE(handlers.report);
  EXPECT_TRUE(handlers.dedupe);
  EXPECT_TRUE(handlers.media);
  EXPECT_TRUE(handlers.dupes);
  EXPECT_TRUE(handlers.clutter);
  EXPECT_FALSE(handlers.compare);
}

}  // namespace
}  // namespace pilvar::commands
