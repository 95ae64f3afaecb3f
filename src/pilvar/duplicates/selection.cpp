/*
 * Chooses which member of a group of duplicates to keep. For exact duplicates a strategy names one
 * keeper and the remaining members become victims; for similar images the keeper is the one with
 * the most pixels, then the greatest size. The choices are pure comparisons over the given
 * members, without disk or database access. Invalid strategy or basis names and groups of fewer
 * than two members are reported by std::invalid_argument, while an empty list of images just gives
 * nullopt.
 */
#include "pilvar/duplicates/selection.h"

#include <stdexcept>
#include <tuple>
#include <utility>

namespace pilvar::duplicates {
namespace {

// Length in characters (code points), not bytes, so names in any script compare alike.
std::size_t char_length(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9, where C3
  // counts and A9 does not, so its length is 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Shorter path first, then the lower file id. As long as ids are distinct no two keys are equal,
// so the keeper does not depend on the order of the members.
std::pair<std::size_t, std::int64_t> tie_key(const Member& m) {
  return {char_length(m.relative_path), m.file_id};
}

// Index of the member that `better` prefers over every other; the first wins on equality.
template <class Better>
std::size_t best_index(const std::vector<Member>& pool, const std::vector<std::size_t>& idx,
                       Better better) {
  // The index list must not be empty; select_members ensures that by its size check and by falling
  // back to the whole pool.
  std::size_t best = idx.front();
  for (std::size_t i : idx) {
    if (better(pool[i], pool[best])) best = i;
  }
  return best;
}

std::optional<std::int64_t> opt_int(const nlohmann::ordered_json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

std::string to_string(KeeperStrategy strategy) {
  switch (strategy) {
    case KeeperStrategy::newest:
      return "newest";
    case KeeperStrategy::oldest:
      return "oldest";
    case KeeperStrategy::shortest_path:
      return "shortest_path";
    case KeeperStrategy::on_drive:
      return "on_drive";
  }
  throw std::invalid_argument("unknown strategy");
}

std::string to_string(DateBasis basis) {
  return basis == DateBasis::capture ? "capture" : "modified";
}

KeeperStrategy parse_keeper_strategy(std::string_view text) {
  // Matching against to_string keeps one spelling for both directions. A new strategy must be
  // added to this list as well, or its name can be written but not read back.
  for (auto s : {KeeperStrategy::newest, KeeperStrategy::oldest, KeeperStrategy::shortest_path,
                 KeeperStrategy::on_drive}) {
    if (text == to_string(s)) return s;
  }
  throw std::invalid_argument("unknown strategy: " + std::string(text));
}

DateBasis parse_date_basis(std::string_view text) {
  if (text == "modified") return DateBasis::modified;
  if (text == "capture") return DateBasis::capture;
  throw std::invalid_argument("unknown basis: " + std::string(text));
}

double Member::timestamp(DateBasis basis) const {
  if (basis == DateBasis::capture) {
    // A missing or unreadable capture time falls back to the modification time, so one group can
    // compare times of both kinds; with neither the result is 0.0.
    if (auto t = parse_capture_time(taken_at)) return *t;
  }
  return mtime.value_or(0.0);
}

std::int64_t Selection::reclaimable_bytes() const {
  std::int64_t total = 0;
  for (const auto& v : victims) total += v.size_bytes;
  return total;
}

Selection select_members(const std::vector<Member>& members, KeeperStrategy strategy,
                         DateBasis basis, std::optional<std::int64_t> prefer_drive_id) {
  if (members.size() < 2) {
    throw std::invalid_argument("a duplicate group needs at least two members");
  }
  std::vector<std::size_t> pool;
  for (std::size_t i = 0; i < members.size(); ++i) pool.push_back(i);

  auto shorter = [](const Member& a, const Member& b) { return tie_key(a) < tie_key(b); };
  std::size_t keeper = 0;
  switch (strategy) {
    case KeeperStrategy::newest:
      keeper = best_index(members, pool, [&](const Member& a, const Member& b) {
        const double ta = a.timestamp(basis), tb = b.timestamp(basis);
        // Copies often share one timestamp, so equal times are decided by the path length and id.
        return ta > tb || (ta == tb && shorter(a, b));
      });
      break;
    case KeeperStrategy::oldest:
      keeper = best_index(members, pool, [&](const Member& a, const Member& b) {
        const double ta = a.timestamp(basis), tb = b.timestamp(basis);
        return ta < tb || (ta == tb && shorter(a, b));
      });
      break;
    case KeeperStrategy::shortest_path:
      keeper = best_index(members, pool, shorter);
      break;
    case KeeperStrategy::on_drive: {
      // Without a preferred drive, or with no member on it, this list stays empty and the shortest
      // path of the whole group decides instead.
      std::vector<std::size_t> on_drive;
      if (prefer_drive_id) {
        for (std::size_t i : pool) {
          if (members[i].drive_id == *prefer_drive_id) on_drive.push_back(i);
        }
      }
      keeper = best_index(members, on_drive.empty() ? pool : on_drive, shorter);
      break;
    }
  }

  Selection out{members[keeper], {}};
  for (const auto& m : members) {
    // Victims are told apart by file id, not by position, so a keeper listed twice never becomes
    // its own victim. They keep the order of the input.
    if (m.file_id != out.keeper.file_id) out.victims.push_back(m);
  }
  return out;
}

Selection select_members(const std::vector<Member>& members, std::string_view strategy,
                         std::string_view basis, std::optional<std::int64_t> prefer_drive_id) {
  // Checked before the names are parsed, so a group that is too small is reported as such even
  // when the strategy name is wrong too.
  if (members.size() < 2) {
    throw std::invalid_argument("a duplicate group needs at least two members");
  }
  return select_members(members, parse_keeper_strategy(strategy), parse_date_basis(basis),
                        prefer_drive_id);
}

std::int64_t VisualMember::pixels() const {
  // An unknown dimension gives 0 pixels, which ranks the image behind any with known, positive
  // dimensions.
  if (!width || !height) return 0;
  return *width * *height;
}

VisualMember VisualMember::from_row(const nlohmann::ordered_json& row) {
  VisualMember m;
  m.file_id = opt_int(row, "file_id").value_or(0);
  m.width = opt_int(row, "width");
  m.height = opt_int(row, "height");
  m.size_bytes = opt_int(row, "size_bytes");
  return m;
}

// Returns an index into the list, not a file id. Pixels decide first: 4000 x 3000 (12,000,000)
// beats 1920 x 1080 (2,073,600) whatever their sizes in bytes.
std::optional<std::size_t> visual_keeper(const std::vector<VisualMember>& members) {
  if (members.empty()) return std::nullopt;
  auto key = [](const VisualMember& m) {
    // Larger pixels and size win, then the lower id: negate the id so "larger" is better.
    return std::make_tuple(m.pixels(), m.size(), -m.file_id);
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (key(members[i]) > key(members[best])) best = i;
  }
  return best;
}

// Ranks like visual_keeper but without the id: on a full tie the first in the list stays. For ids
// 7 and 3 with equal pixels and size this gives index 0, visual_keeper index 1.
std::optional<std::size_t> suggested_keeper(const std::vector<VisualMember>& members) {
  if (members.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (std::pair(members[i].pixels(), members[i].size()) >
        std::pair(members[best].pixels(), members[best].size())) {
      best = i;
    }
  }
  return best;
}

}  // namespace pilvar::duplicates
