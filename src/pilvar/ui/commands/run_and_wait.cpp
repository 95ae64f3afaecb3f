#include <ostream>
#include <thread>

#include "pilvar/ui/commands/commands.h"

namespace pilvar::commands {

void _run_and_wait(bool started, PilvarService& service, std::ostream& out,
                   std::chrono::milliseconds poll) {
  if (!started) {
    out << "A job is already running." << std::endl;
    return;
  }
  // The carriage return redraws the line in place on a terminal.
  while (service.jobs().is_busy()) {
    const services::JobState s = service.job_state();
    out << "\r  " << (s.phase.empty() ? s.kind : s.phase) << ": " << s.message << "     "
        << std::flush;
    std::this_thread::sleep_for(poll);
  }
  out << "\r  " << service.job_state().message << std::string(20, ' ') << std::endl;
}

}  // namespace pilvar::commands
