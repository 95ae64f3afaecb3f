// Small helpers shared by the repositories: a guard that rewinds a (cached) statement
// when a read is done or fails, row collection, and placeholder lists for bound IN (...)
// filters.
//
// Thread-safety: stateless; statements are used on their connection's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "pilvar/database/sqlite.h"

namespace pilvar::db::detail {

// Rewinds the statement when the scope ends, so a half-read cached statement never keeps
// a read snapshot open on the connection (which would pin the WAL and hide later commits).
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& st) : st_(st) {}
  ~ResetOnExit() { st_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& st_;
};

// Steps the (already bound) statement to the end, handing each row to fn.
inline void each_row(Statement& st, const std::function<void(const Row&)>& fn) {
  ResetOnExit guard(st);
  while (st.step()) fn(st.row());
}

inline std::vector<Row> all_rows(Statement& st) {
  std::vector<Row> out;
  each_row(st, [&](const Row& r) { out.push_back(r); });
  return out;
}

// The single integer of a one-row, one-column query (0 when the value is null).
inline std::int64_t single_int(Statement& st) {
  ResetOnExit guard(st);
  if (!st.step()) return 0;
  return st.is_null(0) ? 0 : st.get_int(0);
}

// "?, ?, ?" for n values (n > 0).
inline std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Parameter values collected while a query with optional conditions is assembled, bound
// in order once the SQL text is final.
class Params {
 public:
  void add(std::int64_t v) { values_.emplace_back(v); }
  void add(std::string v) { values_.emplace_back(std::move(v)); }
  void add_all(const std::vector<std::string>& vs) {
    for (const auto& v : vs) add(v);
  }
  std::size_t size() const { return values_.size(); }
  void bind(Statement& st) const {
    int i = 0;
    for (const auto& v : values_) {
      ++i;
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        st.bind(i, *n);
      } else {
        st.bind(i, std::get<std::string>(v));
      }
    }
  }

 private:
  std::vector<std::variant<std::int64_t, std::string>> values_;
};

}  // namespace pilvar::db::detail
