// Test support for whole commands: `pilvar <args>` run as the program runs it (parser,
// registered handlers, a service of its own per command) over the temporary PILVAR_HOME of
// ServiceTest. The fixture's own service is closed before each command, so the command
// takes the inventory lock as a lone process would.
// Thread-safety: single-threaded test use only.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "pilvar/services/service_test_fixture.h"
#include "pilvar/ui/cli/main_dispatch.h"
#include "pilvar/ui/commands/commands.h"

namespace pilvar::commands::test {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

class CliTest : public services::test::ServiceTest {
 protected:
  CliRun cli(const std::vector<std::string>& args) {
    service_.reset();
    cli::CommandHandlers handlers;
    register_commands(handlers);
    std::istringstream in;
    std::ostringstream out, err;
    cli::CliIo io{in, out, err, -1};
    CliRun run;
    run.status = cli::dispatch("pilvar", args, handlers, io);
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  // The canonical text of data/<rel>, as the commands print it.
  std::string at(const std::string& rel) const {
    return std::filesystem::weakly_canonical(data_ / rel).string();
  }

  // One command line, what it must answer, and texts its streams must hold.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_has = {};
    std::vector<std::string> err_has = {};
  };

  void expect(const Case& c) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << line << "\nout:\n" << r.out << "\nerr:\n" << r.err;
    for (const std::string& s : c.out_has) {
      EXPECT_NE(r.out.find(s), std::string::npos) << line << ": no «" << s << "» in\n" << r.out;
    }
    for (const std::string& s : c.err_has) {
      EXPECT_NE(r.err.find(s), std::string::npos) << line << ": no «" << s << "» in\n" << r.err;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << line;
    }
  }

  void expect_all(const std::vector<Case>& cases) {
    for (const Case& c : cases) expect(c);
  }
};

}  // namespace pilvar::commands::test
