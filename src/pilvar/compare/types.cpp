/*
 * Derives totals, labels and mode names from the comparison and reconciliation values. The sums
 * are worked out anew on each call, so they follow later edits to the vectors, and an empty vector
 * gives zero. Modes turn into text through to_string and back through parse_reconcile_mode, except
 * one_off, which can be written but is rejected when parsed.
 */
#include "pilvar/compare/types.h"

#include <fmt/format.h>

#include <stdexcept>

namespace pilvar::compare {

namespace {
std::int64_t sum_sizes(const std::vector<ABFile>& files) {
  std::int64_t total = 0;
  for (const ABFile& f : files) total += f.size_bytes;
  return total;
}
}  // namespace

ABFile ABFile::of(const db::FileRecord& r) {
  return ABFile{r.id, r.drive_id, r.relative_path, r.name, r.size_bytes, r.category,
                r.mtime, r.full_hash};
}

std::int64_t ABResult::a_only_bytes() const { return sum_sizes(a_only); }
std::int64_t ABResult::b_only_bytes() const { return sum_sizes(b_only); }
std::int64_t ABResult::unreadable_bytes() const {
  return sum_sizes(a_unreadable) + sum_sizes(b_unreadable);
}

std::int64_t ABResult::conflict_bytes() const {
  std::int64_t total = 0;
  // Both versions count: a conflict of 10 and 12 bytes adds 22.
  for (const ABConflict& c : conflicts) total += c.a.size_bytes + c.b.size_bytes;
  return total;
}

bool ABResult::identical() const { return a_only.empty() && b_only.empty() && conflicts.empty(); }

std::string side_label(const std::vector<std::string>& known) {
  if (known.empty()) return "\u2014";
  if (known.size() == 1) return known.front();
  // Only the first label is shown, so the order of the list matters: X, Y, Z gives "X +2".
  return fmt::format("{} +{}", known.front(), known.size() - 1);
}

std::string_view to_string(ReconcileMode mode) {
  switch (mode) {
    case ReconcileMode::fill_a:
      return "fill_a";
    case ReconcileMode::fill_b:
      return "fill_b";
    case ReconcileMode::both:
      return "both";
    case ReconcileMode::one_off:
      return "one_off";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new mode is left out.
  return "both";
}

ReconcileMode parse_reconcile_mode(std::string_view text) {
  if (text == "fill_a") return ReconcileMode::fill_a;
  if (text == "fill_b") return ReconcileMode::fill_b;
  if (text == "both") return ReconcileMode::both;
  throw std::invalid_argument(fmt::format("unknown reconcile mode: {}", text));
}

std::int64_t ReconcilePlan::total_bytes() const {
  std::int64_t total = 0;
  for (const ReconcileOp& op : ops) total += op.src.size_bytes;
  return total;
}

std::int64_t ReconcilePlan::conflict_ops() const {
  std::int64_t n = 0;
  for (const ReconcileOp& op : ops) n += op.tag.empty() ? 0 : 1;
  return n;
}

std::int64_t ReconcilePlan::bytes_into(std::int64_t drive_id) const {
  std::int64_t total = 0;
  for (const ReconcileOp& op : ops) {
    // With 5 bytes bound for drive 1 and 7 for drive 2, drive 1 gets 5 while total_bytes() gives
    // 12.
    if (op.dest_drive_id == drive_id) total += op.src.size_bytes;
  }
  return total;
}

}  // namespace pilvar::compare
