#include <algorithm>
#include <ostream>
#include <thread>

#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/terminal_text.h"

namespace pilvar::commands {

namespace {

std::string progress_text(const services::JobState& s) {
  return terminal_safe((s.phase.empty() ? s.kind : s.phase) + ": " + s.message);
}

}  // namespace

ProgressOutput progress_for(const cli::CliIo& io) {
  ProgressOutput p;
  p.terminal = io.out_is_terminal;
  return p;
}

std::optional<services::JobState> _run_and_wait(bool started, PilvarService& service,
                                                std::ostream& out, const ProgressOutput& progress) {
  if (!started) {
    out << "A job is already running." << std::endl;
    return std::nullopt;
  }
  using Clock = std::chrono::steady_clock;
  const auto now = [&progress] { return progress.now ? progress.now() : Clock::now(); };
  // A job that has nothing to do ends within moments: the first second is watched closely,
  // so such a command returns at once instead of after a whole poll interval.
  const auto started_at = now();
  const auto sleep = [&progress, &now, started_at] {
    const auto wait = now() - started_at < QUICK_POLL_SPAN ? std::min(progress.poll, QUICK_POLL) : progress.poll;
    if (progress.sleep) {
      progress.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  };
  std::string last_plain;
  std::optional<Clock::time_point> last_plain_at;
  while (service.jobs().is_busy()) {
    const std::string text = progress_text(service.job_state());
    if (progress.terminal) {
      // The carriage return redraws the line in place.
      out << "\r  " << text << "     " << std::flush;
    } else if (text != last_plain &&
               (!last_plain_at || now() - *last_plain_at >= progress.plain_every)) {
      // A file or a pipe keeps every line, so only a changed line, now and then.
      out << "  " << text << std::endl;
      last_plain = text;
      last_plain_at = now();
    }
    sleep();
  }
  services::JobState end = service.job_state();
  const std::string final_text = terminal_safe(end.message);
  if (progress.terminal) {
    out << "\r  " << final_text << std::string(20, ' ') << std::endl;
  } else {
    out << "  " << final_text << std::endl;
  }
  return end;
}

int job_exit_status(const std::optional<services::JobState>& end) {
  if (!end || end->error || end->failed_items > 0) return EXIT_FAILED;
  return EXIT_OK;
}

}  // namespace pilvar::commands
