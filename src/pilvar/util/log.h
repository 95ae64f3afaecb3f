// Named loggers writing one JSON object per line to logs/pilvar.jsonl and a short
// line to standard error.
//
// Thread-safety: get_logger and every Logger method may be called from any thread;
// each record is written as one whole line. configure_logging is meant to be called
// once, before worker threads start; later calls return at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pilvar {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// Structured fields attached to a record: a JSON object; members written in order.
// Names beginning with "_" are not written.
using LogFields = nlohmann::ordered_json;

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(LogLevel level, std::string_view message, const LogFields& fields = LogFields(),
           std::string_view exception_text = {}) const;
  void debug(std::string_view m, const LogFields& f = LogFields()) const { log(LogLevel::DEBUG, m, f); }
  void info(std::string_view m, const LogFields& f = LogFields()) const { log(LogLevel::INFO, m, f); }
  void warning(std::string_view m, const LogFields& f = LogFields()) const { log(LogLevel::WARNING, m, f); }
  void error(std::string_view m, const LogFields& f = LogFields()) const { log(LogLevel::ERROR, m, f); }
  void critical(std::string_view m, const LogFields& f = LogFields()) const { log(LogLevel::CRITICAL, m, f); }
  // Logs at ERROR with the exception's type and text as the `exception` member.
  void exception(std::string_view m, const std::exception& e, const LogFields& f = LogFields()) const;

 private:
  std::string name_;
};

// The logger "pilvar.<name>", or <name> itself when it already begins with "pilvar".
// The returned reference stays valid for the life of the process.
const Logger& get_logger(std::string_view name);

// Installs the JSON-lines file handler (log_dir/pilvar.jsonl) and, when `console` is on,
// the standard-error handler. Only the first call in a process has an effect.
void configure_logging(const std::filesystem::path& log_dir, LogLevel level = LogLevel::INFO,
                       bool console = true);

}  // namespace pilvar
