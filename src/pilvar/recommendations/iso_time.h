// Reading stored ISO-8601 timestamps back into instants, for age comparisons such as "last
// scanned N days ago".
//
// Thread-safety: pure function.
#pragma once

#include <optional>
#include <string_view>

#include "pilvar/util/clock.h"

namespace pilvar::recommendations {

// Accepts YYYY-MM-DD, optionally followed by 'T' or a blank and HH:MM[:SS[.fraction]], and
// an optional offset "Z", "+HH:MM", "-HH:MM" (or without the colon). A time without offset
// is taken as UTC, the zone the application stores. Returns nullopt for anything else,
// including out-of-range fields.
std::optional<SystemTime> parse_iso_time(std::string_view text);

}  // namespace pilvar::recommendations
