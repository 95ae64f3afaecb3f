// Timestamps as the application stores and logs them.
// ISO-8601 UTC: "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" (fraction left out when exactly zero).
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <string>

namespace pilvar {

using SystemTime = std::chrono::system_clock::time_point;

// The given instant (microsecond precision) in the stored form.
std::string iso_utc(SystemTime t);
// Now, in the stored form.
std::string utc_now_iso();
// Local time as YYYYMMDD-HHMMSS, used in generated file names.
std::string local_stamp(SystemTime t);
std::string local_stamp_now();

}  // namespace pilvar
