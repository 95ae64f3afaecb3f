// The comparison the Compare screen shows: which two locations, whether a comparison is
// running and how far it got, its result, and whether files were copied since (then the
// result is stale and no copy may start from it until the sides are compared again).
// Every start bumps a generation number; a copy request names the generation it saw, so a
// request made from an older screen is refused.
//
// Thread-safety: every method may be called from any thread (one mutex); the result is
// shared read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pilvar/compare/types.h"

namespace pilvar::services {

struct CompareSnapshot {
  bool running = false;
  std::string message{};
  std::int64_t done = 0, total = 0;
  std::optional<std::string> error{};
  std::shared_ptr<const compare::ABResult> result{};
  bool dirty = false;
  std::int64_t generation = 0;
  std::optional<std::int64_t> a_id{}, b_id{};
};

class CompareSession {
 public:
  // Starts a comparison of a and b and returns its generation; nothing, changing nothing,
  // when one is running. The calls below change the state only while that generation is
  // current (a cleared or newer comparison ignores an older one's end).
  std::optional<std::int64_t> begin(std::int64_t a_id, std::int64_t b_id, bool keep_result);
  void progress(std::int64_t generation, std::string message, std::int64_t done,
                std::int64_t total);
  void finish(std::int64_t generation, std::shared_ptr<const compare::ABResult> result);
  void fail(std::int64_t generation, std::string error);
  // Drops the result (a running comparison is asked to stop).
  void clear();
  // Files were copied from this generation's result.
  void mark_dirty();
  CompareSnapshot snapshot() const;

  void request_cancel() { cancel_.store(true); }
  // The comparison of that generation should stop: cancelled, cleared or replaced.
  bool should_stop(std::int64_t generation) const;

 private:
  mutable std::mutex mu_;
  CompareSnapshot state_;
  std::atomic<bool> cancel_{false};
};

}  // namespace pilvar::services
