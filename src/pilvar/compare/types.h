// The values of the A~B comparison and of its reconciliation: the files of each side, the
// four buckets, the reconcile modes, plans and outcomes. Plain values, owned by the caller;
// JSON forms live at the API edge.
//
// Thread-safety: plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilvar/database/models.h"

namespace pilvar::compare {

// One file of either side.
struct ABFile {
  std::optional<std::int64_t> file_id{};
  std::int64_t drive_id = 0;
  std::string relative_path{};  // "/"-separated, relative to the location's root
  std::string name{};
  std::int64_t size_bytes = 0;
  std::optional<std::string> category{};
  // What the comparison saw, so that a copy can tell a source changed since then.
  std::optional<double> mtime{};
  std::optional<std::string> full_hash{};

  static ABFile of(const db::FileRecord& record);
  bool operator==(const ABFile&) const = default;
};

struct ABConflict {
  std::string relative_path{};
  ABFile a{};
  ABFile b{};
  bool operator==(const ABConflict&) const = default;
};

struct ABResult {
  std::vector<std::int64_t> a_ids{}, b_ids{};
  std::string a_label{}, b_label{};
  std::vector<ABFile> a_only{}, b_only{};
  std::vector<ABConflict> conflicts{};  // by relative path, code-point order
  std::int64_t matched_count = 0;       // matched A files
  std::int64_t matched_bytes = 0;
  std::vector<std::int64_t> matched_a_ids{}, matched_b_ids{};
  std::int64_t a_total = 0, b_total = 0;
  std::int64_t exact_dupes = 0;
  std::int64_t exact_dupe_bytes = 0;
  bool cancelled = false;
  // Files of a shared size whose content could not be read (time-out, read error, location
  // gone). They are in no bucket: without their content nobody can say whether the other
  // side has them, so reconciliation never copies them as missing.
  std::vector<ABFile> a_unreadable{}, b_unreadable{};

  std::int64_t a_only_bytes() const;
  std::int64_t b_only_bytes() const;
  std::int64_t conflict_bytes() const;
  std::int64_t unreadable_bytes() const;
  bool identical() const;
};

// "—" for no known location, the label for one, "{first} +{n}" for more.
std::string side_label(const std::vector<std::string>& known_labels);

enum class ReconcileMode { fill_a, fill_b, both, one_off };

// "fill_a", "fill_b", "both", "one_off".
std::string_view to_string(ReconcileMode mode);
// The three modes a user picks (not one_off); throws std::invalid_argument
// "unknown reconcile mode: {text}" for anything else.
ReconcileMode parse_reconcile_mode(std::string_view text);

inline constexpr const char* TAG_FROM_A = "~fromA";
inline constexpr const char* TAG_FROM_B = "~fromB";
inline constexpr const char* DIRECTION_B_TO_A = "B\u2192A";
inline constexpr const char* DIRECTION_A_TO_B = "A\u2192B";

// One copy.
struct ReconcileOp {
  ABFile src{};
  std::int64_t dest_drive_id = 0;
  std::string rel_path{};
  std::string tag{};        // empty, "~fromA" or "~fromB"
  std::string direction{};  // "B→A", "A→B" or "copy"
  bool operator==(const ReconcileOp&) const = default;
};

struct ReconcilePlan {
  ReconcileMode mode = ReconcileMode::both;
  std::vector<ReconcileOp> ops{};

  std::int64_t total() const { return static_cast<std::int64_t>(ops.size()); }
  std::int64_t total_bytes() const;
  std::int64_t conflict_ops() const;
  // Bytes the plan writes onto one destination.
  std::int64_t bytes_into(std::int64_t drive_id) const;
};

// One source that was not copied because it changed or vanished since the comparison, or
// one copy that failed, for the job's message and the report.
struct ReconcileIssue {
  std::string path{};
  std::string reason{};
};

struct ReconcileResult {
  std::int64_t copied = 0;
  std::int64_t copied_bytes = 0;
  std::int64_t skipped = 0;  // source gone or changed since the comparison
  std::int64_t failed = 0;
  std::optional<std::string> report_path{};
  bool cancelled = false;
  // Set when the run stopped before the end for a reason the user must act on (the
  // destination filled up or went away).
  std::optional<std::string> stopped_reason{};
  std::vector<ReconcileIssue> changed_sources{};  // skipped because they changed
  // Partial copies an earlier, interrupted run left in the plan's destination folders,
  // removed before this run copied anything (absolute paths).
  std::vector<std::string> stale_parts_removed{};
};

}  // namespace pilvar::compare
