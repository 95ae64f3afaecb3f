// Keeper selection: which copy of a duplicate group stays when the others are acted on.
// The keeper is chosen at action time from what the inventory recorded (no file or
// database access), so the user can change the rule without detecting again.
//
//   select_members      exact and similar_asset groups, by a KeeperStrategy and DateBasis;
//   visual_keeper       the copy kept when acting on a group of visually similar images;
//   suggested_keeper    the copy the review views propose for similar groups.
//
// Failure: select_members throws std::invalid_argument for fewer than two members and for
// an unknown strategy or basis text; nothing else here throws.
// Thread-safety: pure functions over values; any thread may call them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pilvar::duplicates {

enum class KeeperStrategy { newest, oldest, shortest_path, on_drive };
enum class DateBasis { modified, capture };

// The texts the command line, clean-up settings and plans carry ("newest", "capture", ...).
std::string to_string(KeeperStrategy strategy);
std::string to_string(DateBasis basis);
// Throws std::invalid_argument "unknown strategy: {text}" / "unknown basis: {text}".
KeeperStrategy parse_keeper_strategy(std::string_view text);
DateBasis parse_date_basis(std::string_view text);

// Seconds since the epoch of a capture-time text, or nullopt when it does not parse. The
// EXIF form "2021:07:14 09:30:00" and the forms "YYYY-MM-DDTHH:MM:SS" and
// "YYYY-MM-DD HH:MM:SS" are read as UTC; any other ISO-8601 date or date-time is read as
// the instant its offset names, or as local time of this machine without an offset.
std::optional<double> parse_capture_time(const std::optional<std::string>& taken_at);

// One copy as the inventory recorded it.
struct Member {
  std::int64_t file_id = 0;
  std::int64_t drive_id = 0;
  std::string drive_label;
  std::string relative_path;
  std::int64_t size_bytes = 0;
  std::optional<double> mtime;
  std::optional<std::string> taken_at;

  // The capture time when the basis is capture and it parses; else mtime; else 0.0, so a
  // copy without any time counts as the oldest possible.
  double timestamp(DateBasis basis) const;
  bool operator==(const Member&) const = default;
};

struct Selection {
  Member keeper;
  std::vector<Member> victims;  // input order; never contains the keeper

  std::int64_t reclaimable_bytes() const;
};

// Chooses the keeper; ties go to the shorter relative path (in characters), then to the
// lower file id. prefer_drive_id is read by on_drive only.
Selection select_members(const std::vector<Member>& members, KeeperStrategy strategy,
                         DateBasis basis = DateBasis::modified,
                         std::optional<std::int64_t> prefer_drive_id = std::nullopt);
// The same with the strategy and basis given as their texts.
Selection select_members(const std::vector<Member>& members, std::string_view strategy,
                         std::string_view basis = "modified",
                         std::optional<std::int64_t> prefer_drive_id = std::nullopt);

// What the visual rules look at. Missing dimensions count as 0 pixels, a missing size as 0.
struct VisualMember {
  std::int64_t file_id = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> size_bytes;

  std::int64_t pixels() const;
  std::int64_t size() const { return size_bytes.value_or(0); }
  // From a member row with `file_id`, `width`, `height`, `size_bytes` (any may be null).
  static VisualMember from_row(const nlohmann::ordered_json& row);
};

// Index of the copy kept when acting on a similar group: the largest pixel count, then the
// largest size, then the lowest file id. nullopt for an empty list.
std::optional<std::size_t> visual_keeper(const std::vector<VisualMember>& members);
// Index of the copy the review views suggest: walking in the given order, the first with
// the largest (pixels, size) pair; a later copy wins only when its pair is strictly larger.
std::optional<std::size_t> suggested_keeper(const std::vector<VisualMember>& members);

}  // namespace pilvar::duplicates
