// The record formats of the log (JSON line, console line) and a reset for tests.
// Only log.cpp and its tests include this header.
//
// Thread-safety: the format functions are pure; reset_logging_for_testing must not run
// while other threads log.
#pragma once

#include <string>
#include <string_view>

#include "pilvar/util/clock.h"
#include "pilvar/util/log.h"

namespace pilvar::log_internal {

struct Record {
  SystemTime time;
  LogLevel level = LogLevel::INFO;
  std::string logger;
  std::string message;
  std::string exception;  // empty: none
  LogFields fields;       // an object, or null for none
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (or "Level <n>").
std::string level_name(LogLevel level);

// One JSON object, without the line end: ts, level, logger, message, [exception], then
// the fields whose names do not begin with "_" (nor repeat a member above). Members are
// separated by ", " and keys followed by ": " at every depth; non-ASCII is \u-escaped.
std::string json_line(const Record& r);

// "HH:MM:SS LEVEL   logger: message" (local time, level padded to 7), then "\n" and the
// exception text when there is one. Without the final line end.
std::string console_line(const Record& r);

// JSON text of `value` with ", " and ": " separators, ASCII only.
std::string dump_spaced(const nlohmann::ordered_json& value);

// Closes the log file and forgets the configuration, so a test can configure again.
void reset_logging_for_testing();

}  // namespace pilvar::log_internal
