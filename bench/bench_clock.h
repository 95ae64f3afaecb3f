// Wall and CPU time of the benchmark programs.
// Thread-safety: pure functions; cpu_seconds covers every thread of the process.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace pilvar::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// User plus system time of the whole process so far.
inline double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace pilvar::bench
