/*
 * Drives dispatch and _set_password in-process, with recording handlers and string streams in
 * place of real commands and a terminal. Recorder notes which handler ran, Streams supplies the
 * typed input and captures the output, and tables of cases compare status, calls and text.
 * SetPasswordTest adds a temporary directory and an in-memory password store, so a test can see
 * both what was stored and what was created on disk.
 */
#include "pilvar/ui/cli/main_dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

namespace pilvar::cli {
namespace {
namespace fs = std::filesystem;

// Handlers that record which one ran and with what.
struct Recorder {
  // The lambdas below append here through a captured `this`, so a Recorder must stay in place and
  // outlive the handlers it gives out.
  std::vector<std::string> calls;
  // Leaves discover, dedupe, media, dupes, clutter and store_password empty; a table row using one
  // of them would get status 1.
  CommandHandlers handlers() {
    CommandHandlers h;
    h.gui = [this] {
      calls.push_back("gui");
      return 0;
    };
    h.serve = [this](const ServeArgs& a, CliIo&) {
      calls.push_back("serve " + a.host + ":" + std::to_string(a.port));
      return 0;
    };
    // Returns 3, which neither a missing handler (1) nor a usage error (2) gives, so the table can
    // show that a handler's status comes back unchanged.
    h.scan = [this](const ScanArgs& a, CliIo& io) {
      calls.push_back("scan " + a.path);
      io.out << "scanning\n";
      return 3;
    };
    h.report = [this](const ReportArgs&, CliIo&) {
      calls.push_back("report");
      return 0;
    };
    h.compare = [this](const CompareArgs& a, CliIo&) {
      calls.push_back("compare " + a.a + " " + a.b);
      return 0;
    };
    h.verify = [this](const VerifyArgs&, CliIo&) {
      calls.push_back("verify");
      return 0;
    };
    h.coverage = [this](const CoverageArgs&, CliIo&) {
      calls.push_back("coverage");
      return 0;
    };
    h.role = [this](const RoleArgs& a, CliIo&) {
      // Records the path only, which is why `role /x onsite` is expected as "role /x".
      calls.push_back("role " + a.path.value_or(""));
      return 0;
    };
    h.sync = [this](const SyncArgs&, CliIo&) {
      calls.push_back("sync");
      return 0;
    };
    h.library = [this](const LibraryArgs&, CliIo&) {
      calls.push_back("library");
      return 0;
    };
    return h;
  }
};

// `io` binds references to the three streams, so they are declared before it. The descriptor -1
// marks the input as not being a terminal, so passwords are read from the string.
struct Streams {
  std::istringstream in;
  std::ostringstream out, err;
  CliIo io{in, out, err, -1};
  explicit Streams(const std::string& input = "") : in(input) {}
};

// The rows cover the edges of the choice: `-h` and `--help` as first words open the desktop form,
// a command word in second place does not count, and a bare `library` reaches the parser and fails
// there with 2.
TEST(DispatchTest, FirstWordChoosesTheForm) {
  const struct {
    std::vector<std::string> args;
    std::string call;  // "" = no handler runs
    int status;
  } cases[] = {
      {{}, "gui", 0},
      {{"gui"}, "gui", 0},
      {{"-h"}, "gui", 0},
      {{"--help"}, "gui", 0},
      {{"--verbose"}, "gui", 0},
      {{"photos", "scan"}, "gui", 0},
      {{"Scan"}, "gui", 0},
      {{"scan", "/x"}, "scan /x", 3},
      {{"report"}, "report", 0},
      {{"compare", "/a", "/b"}, "compare /a /b", 0},
      {{"verify"}, "verify", 0},
      {{"coverage"}, "coverage", 0},
      {{"role", "/x", "onsite"}, "role /x", 0},
      {{"sync", "--apply"}, "sync", 0},
      {{"library", "list"}, "library", 0},
      {{"library"}, "", 2},
      {{"Verify"}, "gui", 0},
      {{"serve"}, "serve 0.0.0.0:8765", 0},
      {{"serve", "--port", "9001", "--host", "127.0.0.1"}, "serve 127.0.0.1:9001", 0},
      {{"--version"}, "", 0},
      {{"scan", "--bogus", "/x"}, "", 2},
      {{"serve", "--port", "x"}, "", 2},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Streams s;
    const std::string label = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(dispatch("pilvar", c.args, rec.handlers(), s.io), c.status) << label;
    // Comparing the whole list shows that exactly one handler ran, or none where `call` is empty.
    EXPECT_EQ(rec.calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << label;
  }
}

TEST(DispatchTest, VersionAnswersOnStandardOutput) {
  Recorder rec;
  Streams s;
  EXPECT_EQ(dispatch("pilvar", {"--version"}, rec.handlers(), s.io), 0);
  // The text is built from APP_NAME and APP_VERSION, so a version change needs this literal and
  // the one in the parser test updated.
  EXPECT_EQ(s.out.str(), "Pilvar 1.0.2\n");
  EXPECT_EQ(s.err.str(), "");
}

TEST(DispatchTest, MissingHandlersSayNotAvailable) {
  const CommandHandlers none;
  const struct {
    std::vector<std::string> args;
    const char* word;
  } cases[] = {{{}, "gui"},
               {{"serve"}, "serve"},
               {{"dedupe"}, "dedupe"},
               {{"dupes", "--apply"}, "dupes"},
               {{"verify"}, "verify"},
               {{"library", "list"}, "library"},
               {{"set-password"}, "set-password"}};
  for (const auto& c : cases) {
    Streams s;
    EXPECT_EQ(dispatch("pilvar", c.args, none, s.io), 1) << c.word;
    // An exact match on the error stream also shows that `set-password` stops before its first
    // prompt, since prompts are written to the same stream.
    EXPECT_EQ(s.err.str(), "'" + std::string(c.word) + "' is not available in this build yet.\n");
    EXPECT_EQ(s.out.str(), "");
  }
}

TEST(DispatchTest, HandlerExceptionsPropagate) {
  CommandHandlers h;
  // The explicit `-> int` is needed: a body that only throws would deduce void, which does not
  // convert to a handler returning int.
  h.media = [](const MediaArgs&, CliIo&) -> int { throw std::runtime_error("db locked"); };
  Streams s;
  EXPECT_THROW(dispatch("pilvar", {"media"}, h, s.io), std::runtime_error);
}

class SetPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pilvar-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // A child that does not exist yet, so the tests can tell whether _set_password created it.
    // TearDown removes its parent, the directory mkdtemp made.
    support_ = fs::path(tmpl) / "support";
    handlers_.store_password = [this](const fs::path& dir, const std::string& pw) {
      stored_.emplace_back(dir, pw);
    };
  }
  void TearDown() override { fs::remove_all(support_.parent_path()); }

  int run(Streams& s) { return _set_password("pilvar", support_, handlers_, s.io); }

  fs::path support_;
  CommandHandlers handlers_;
  std::vector<std::pair<fs::path, std::string>> stored_;
};

TEST_F(SetPasswordTest, StoresAMatchingPassword) {
  // The trailing space must survive into the stored password, which shows that answers are not
  // trimmed.
  Streams s("correct horse \ncorrect horse \n");
  EXPECT_EQ(run(s), 0);
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(stored_[0].first, support_);
  EXPECT_EQ(stored_[0].second, "correct horse ");
  EXPECT_TRUE(fs::is_directory(support_));
  EXPECT_EQ(s.out.str(), "Server password set. Start the server with: pilvar serve\n");
  EXPECT_EQ(s.err.str(), "New Pilvar server password: Confirm password: ");
}

// The inputs cover an empty first line, end of input at the first prompt, a difference in case,
// end of input at the second prompt, and a trailing space. The final checks show that no refusal
// stored a password or created the directory.
TEST_F(SetPasswordTest, RefusesEmptyOrDifferentAnswers) {
  const struct {
    const char* input;
    const char* message;
  } cases[] = {
      {"\nsecret\n", "Aborted \u2014 empty password.\n"},
      {"", "Aborted \u2014 empty password.\n"},
      {"secret\nSecret\n", "Passwords did not match.\n"},
      {"secret\n", "Passwords did not match.\n"},
      {"secret\nsecret \n", "Passwords did not match.\n"},
  };
  for (const auto& c : cases) {
    Streams s(c.input);
    EXPECT_EQ(run(s), 1) << c.input;
    EXPECT_EQ(s.out.str(), c.message) << c.input;
  }
  EXPECT_TRUE(stored_.empty());
  EXPECT_FALSE(fs::exists(support_));
}

TEST_F(SetPasswordTest, DispatchIgnoresFurtherArguments) {
  const std::string home = support_.string();
  ASSERT_EQ(setenv("PILVAR_HOME", home.c_str(), 1), 0);
  Streams s("pw\npw\n");
  EXPECT_EQ(dispatch("/opt/bin/pilvar", {"set-password", "--whatever"}, handlers_, s.io), 0);
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("PILVAR_HOME");
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(stored_[0].first, support_);
  EXPECT_EQ(s.out.str(), "Server password set. Start the server with: /opt/bin/pilvar serve\n");
}

}  // namespace
}  // namespace pilvar::cli
