/*
 * Turns log calls into records and writes them as JSON lines to a file and, if switched on, as
 * short lines to standard error. The settings live in one process-wide state, which
 * configure_logging fills once and Logger::log consults on each call. Lines are formatted before
 * the mutex is taken and written while it is held. Until the set-up is done, records from WARNING
 * upwards go to standard error as bare text.
 */
#include "pilvar/util/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include "pilvar/util/log_internal.h"

namespace pilvar {
namespace log_internal {
namespace {

using ordered_json = nlohmann::ordered_json;

// The flags are atomic so that log() can drop a record without taking the mutex; fd is used only
// with the mutex held, since a reset may close it.
struct LogState {
  std::mutex mu;  // guards fd and serialises whole lines
  std::atomic<bool> configured{false};
  std::atomic<int> level{static_cast<int>(LogLevel::INFO)};
  std::atomic<bool> console{false};
  int fd = -1;
};

// Never destroyed: threads may still log while static destructors run at exit.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

std::string dump_scalar(const ordered_json& v) {
  // Invalid UTF-8 is replaced instead of raising an exception, so a file name with odd bytes can
  // still be logged.
  return v.dump(-1, ' ', /*ensure_ascii=*/true, ordered_json::error_handler_t::replace);
}

// Walks the value recursively because dump() on one line puts no spaces after its separators:
// {"a":[1,2]} becomes {"a": [1, 2]}.
void append_spaced(const ordered_json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      if (!first) out += ", ";
      first = false;
      // The key is wrapped as a JSON string to get its quotes and escapes.
      out += dump_scalar(ordered_json(key));
      out += ": ";
      append_spaced(member, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      append_spaced(item, out);
    }
    out += ']';
  } else {
    out += dump_scalar(v);
  }
}

// Names that json_line sets itself. A field with such a name is dropped, as assigning it would
// overwrite the real value; "exception" is reserved even when the record has none.
bool is_fixed_member(const std::string& name) {
  return name == "ts" || name == "level" || name == "logger" || name == "message" ||
         name == "exception";
}

// One write(2) per line keeps lines whole even when other processes append too.
void write_all(int fd, const std::string& text) {
  // Counts the bytes already accepted, so a short write goes on where it stopped.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written must not break the caller
    done += static_cast<size_t>(n);
  }
}

std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter. If it fails, the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::CRITICAL:
      return "CRITICAL";
  }
  // Reached by values outside the enumerators, such as 25, which gives "Level 25".
  return fmt::format("Level {}", static_cast<int>(level));
}

std::string dump_spaced(const ordered_json& value) {
  std::string out;
  append_spaced(value, out);
  return out;
}

std::string json_line(const Record& r) {
  // An ordered object keeps insertion order, so the order of these assignments is the order in the
  // line.
  ordered_json obj = ordered_json::object();
  obj["ts"] = iso_utc(r.time);
  obj["level"] = level_name(r.level);
  obj["logger"] = r.logger;
  obj["message"] = r.message;
  if (!r.exception.empty()) obj["exception"] = r.exception;
  // Fields that are null, the default, or not an object add nothing.
  if (r.fields.is_object()) {
    for (const auto& [name, value] : r.fields.items()) {
      if (name.empty() || name[0] == '_' || is_fixed_member(name)) continue;
      obj[name] = value;
    }
  }
  return dump_spaced(obj);
}

std::string console_line(const Record& r) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(r.time);
  std::tm tm{};
  // localtime_r fills the caller's own struct, where localtime would share one between threads.
  localtime_r(&tt, &tm);
  std::string line = fmt::format("{:02}:{:02}:{:02} {:<7} {}: {}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 level_name(r.level), r.logger, r.message);
  if (!r.exception.empty()) {
    line += '\n';
    line += r.exception;
  }
  return line;
}

void reset_logging_for_testing() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.console = false;
  s.level = static_cast<int>(LogLevel::INFO);
  s.configured = false;
}

}  // namespace log_internal

using log_internal::state;

void Logger::log(LogLevel level, std::string_view message, const LogFields& fields,
                 std::string_view exception_text) const {
  log_internal::LogState& s = state();
  const auto now = std::chrono::system_clock::now();
  // Read without the mutex; configure_logging sets this flag after the level and console switch,
  // so a true value means both are in place.
  if (!s.configured) {
    // Before set-up only problems are shown, as bare messages, so that they are not lost.
    if (level < LogLevel::WARNING) return;
    std::string line(message);
    line += '\n';
    std::lock_guard<std::mutex> lock(s.mu);
    log_internal::write_all(STDERR_FILENO, line);
    return;
  }
  if (static_cast<int>(level) < s.level) return;
  log_internal::Record r{now,   level, name_, std::string(message), std::string(exception_text),
                         fields};
  // Formatting is done before locking, so other threads wait only for the writes.
  const std::string json = log_internal::json_line(r) + '\n';
  const std::string console = s.console ? log_internal::console_line(r) + '\n' : std::string();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.fd >= 0) log_internal::write_all(s.fd, json);
  if (!console.empty()) log_internal::write_all(STDERR_FILENO, console);
}

void Logger::exception(std::string_view m, const std::exception& e, const LogFields& f) const {
  // Through the reference, typeid yields the dynamic type: a std::runtime_error is named as such,
  // not as std::exception.
  log(LogLevel::ERROR, m, f, log_internal::demangled(typeid(e).name()) + ": " + e.what());
}

const Logger& get_logger(std::string_view name) {
  static std::mutex mu;
  // Never freed, so loggers remain usable while static objects are destroyed at exit.
  static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>;
  const std::string full =
      name.substr(0, 6) == "pilvar" ? std::string(name) : "pilvar." + std::string(name);
  std::lock_guard<std::mutex> lock(mu);
  auto it = loggers->find(full);
  if (it == loggers->end()) it = loggers->emplace(full, std::make_unique<Logger>(full)).first;
  return *it->second;
}

void configure_logging(const std::filesystem::path& log_dir, LogLevel level, bool console) {
  log_internal::LogState& s = state();
  // Kept until the mutex is released: log() takes the same non-recursive mutex, so warning from
  // inside the block would deadlock.
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.configured) return;
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    const std::filesystem::path file = log_dir / "pilvar.jsonl";
    int fd = -1;
    if (ec) {
      failure = "cannot create " + log_dir.string() + ": " + ec.message();
    } else {
      // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the
      // descriptor out of programs started later.
      fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) failure = "cannot open " + file.string() + ": " + std::strerror(errno);
    }
    s.fd = fd;
    s.level = static_cast<int>(level);
    // Without a log file the console is all there is: a log that cannot be written must
    // not stop the program, nor hide its problems.
    s.console = console || fd < 0;
    s.configured = true;
  }
  if (!failure.empty()) {
    get_logger("log").warning(
        "log file unavailable (" + failure + "); logging to standard error only",
        {{"reason", failure}});
  }
}

}  // namespace pilvar
