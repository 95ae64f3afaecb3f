// Planning: turning the live duplicate groups (or the user's ticks) into keepers, victims
// and warnings. Nothing here changes a file or the database.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "pilvar/duplicates/actions.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Every group is needed when planning, so the listing limit is far above any real count.
constexpr std::int64_t ALL_GROUPS = 1000000;

// A missing key, a NULL and a value that is not text all come back as "", so a caller cannot tell
// these cases apart; use opt_text where the difference matters.
std::string text_or_empty(const db::Row& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<std::string> opt_text(const db::Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Numbers stored as reals pass the check too and lose their fraction (12.7 gives 12), which is why
// mtime and ctime are read through opt_double instead.
std::optional<std::int64_t> opt_int(const db::Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}
std::optional<double> opt_double(const db::Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The gate for plan(), and through it for plan_multi(). plan_from_selection() does not consult it
// and takes the level from the stored group.
bool actionable_tier(const std::string& level) {
  return level == "exact" || level == "similar_asset" || level == "similar";
}

// The query must fit the way the keeper is chosen: "similar" rows feed VisualMember::from_row,
// while the other tiers need the mtime and taken_at columns that plan_group copies into each
// Member.
std::vector<db::Row> group_members(db::RepositoryBundle& repos, std::int64_t group_id,
                                   const std::string& level) {
  return level == "similar" ? repos.duplicates.members_media(group_id)
                            : repos.duplicates.members_with_times(group_id);
}

// An empty optional is written as null rather than left out, so the key is present in the JSON
// either way.
Json opt_json(const auto& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Counts planned victims whether or not they still exist on disk, because add_planned warns about
// a missing one but keeps it. Groups with 2 and 3 victims give 5.
std::int64_t ActionPlan::total_victims() const {
  std::int64_t n = 0;
  for (const auto& g : groups) n += static_cast<std::int64_t>(g.victims.size());
  return n;
}

// Adds up the sizes recorded in the database, leaving keepers out: three copies of 10 bytes give
// 20. Victims already gone from disk are included, so the space really freed can be smaller.
std::int64_t ActionPlan::total_bytes() const {
  std::int64_t n = 0;
  for (const auto& g : groups) {
    for (const auto& v : g.victims) n += v.size_bytes;
  }
  return n;
}

void to_json(Json& j, const PlannedFile& f) {
  j = Json{{"file_id", f.file_id},
           {"drive_id", f.drive_id},
           {"drive_label", f.drive_label},
           {"relative_path", f.relative_path},
           {"abs_path", f.abs_path},
           {"size_bytes", f.size_bytes},
           {"full_hash", opt_json(f.full_hash)},
           {"exists", f.exists},
           {"name", f.name},
           {"extension", f.extension},
           {"category", f.category},
           {"mtime", opt_json(f.mtime)},
           {"ctime", opt_json(f.ctime)}};
}

// The keeper and the victims are converted by the PlannedFile overload above, and the ActionPlan
// overload below relies on this one in the same way, so a key renamed here changes the JSON of a
// whole plan.
void to_json(Json& j, const PlannedGroup& g) {
  j = Json{{"group_id", opt_json(g.group_id)},
           {"hash_value", opt_json(g.hash_value)},
           {"keeper", g.keeper},
           {"victims", g.victims},
           {"match_level", g.match_level}};
}

void to_json(Json& j, const ActionPlan& p) {
  j = Json{{"strategy", p.strategy},         {"basis", p.basis},
           {"match_level", p.match_level},   {"groups", p.groups},
           {"warnings", p.warnings},         {"total_victims", p.total_victims()},
           {"total_bytes", p.total_bytes()}, {"group_count", p.group_count()}};
}

void to_json(Json& j, const ActionResult& r) {
  j = Json{{"mode", r.mode},
           {"done", r.done},
           {"skipped", r.skipped},
           {"failed", r.failed},
           {"bytes_reclaimed", r.bytes_reclaimed},
           {"messages", r.messages},
           {"report_path", opt_json(r.report_path)}};
}

void to_json(Json& j, const RestoreResult& r) {
  j = Json{{"batch", r.batch},     {"restored", r.restored}, {"deleted", r.deleted},
           {"skipped", r.skipped}, {"failed", r.failed},     {"messages", r.messages}};
}

// A read size of zero or less falls back to 1048576 bytes; cast directly to size_t, a negative
// setting would turn into an enormous one. The clock starts as the system clock and can be
// replaced later, as tests do to get a fixed batch time.
DuplicateActionService::DuplicateActionService(db::RepositoryBundle& repos,
                                               const SettingsData& settings,
                                               std::optional<fs::path> report_dir,
                                               std::optional<fs::path> quarantine_root,
                                               platform::FileSystem& fs)
    : repos_(repos),
      hash_read_size_(settings.hash_read_size > 0
                          ? static_cast<std::size_t>(settings.hash_read_size)
                          : std::size_t{1048576}),
      report_dir_(std::move(report_dir)),
      quarantine_root_(std::move(quarantine_root)),
      fs_(fs),
      clock_([] { return std::chrono::system_clock::now(); }) {}

// Builds the entry from one database row plus one look at the disk. Absent ids and sizes become 0
// and absent texts become "", while hash and times stay empty optionals, so an unknown time is not
// mistaken for time zero.
PlannedFile DuplicateActionService::planned_file(const db::Row& row) {
  PlannedFile f;
  f.file_id = opt_int(row, "file_id").value_or(0);
  f.drive_id = opt_int(row, "drive_id").value_or(0);
  f.drive_label = text_or_empty(row, "drive_label");
  f.relative_path = text_or_empty(row, "relative_path");
  const std::string mount = text_or_empty(row, "mount_path");
  f.abs_path = mount.empty() ? f.relative_path : (fs::path(mount) / f.relative_path).string();
  f.size_bytes = opt_int(row, "size_bytes").value_or(0);
  f.full_hash = opt_text(row, "full_hash");
  platform::FileStat st;
  // stat returns an error that tests true on failure, hence the negation. Whatever the cause of
  // the failure, the file counts as not existing, and the plan then warns about it.
  f.exists = !fs_.stat(f.abs_path, st);
  f.name = text_or_empty(row, "name");
  // Rows without a stored name take the last part of the path: "dir/a.txt" gives "a.txt".
  if (f.name.empty()) f.name = fs::path(f.relative_path).filename().string();
  f.extension = text_or_empty(row, "extension");
  f.category = text_or_empty(row, "category");
  f.mtime = opt_double(row, "mtime");
  f.ctime = opt_double(row, "ctime");
  return f;
}

// Keeps the order and the number of the rows, and costs one stat call per row.
std::vector<PlannedFile> DuplicateActionService::files_from_rows(const std::vector<db::Row>& rows) {
  std::vector<PlannedFile> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(planned_file(row));
  return out;
}

// Problems found on disk become warnings and do not remove anything from the plan: a group with a
// missing keeper is still appended. Callers must therefore look at the exists flags before acting.
// The group is moved last, after the warnings have read it.
void DuplicateActionService::add_planned(PlannedGroup group, ActionPlan& out) {
  if (!group.keeper.exists) {
    out.warnings.push_back(fmt::format("Keeper missing on disk — group {} will be skipped.",
                                       group.group_id.value_or(0)));
  }
  for (const auto& v : group.victims) {
    if (!v.exists) out.warnings.push_back("Already gone (will skip): " + v.relative_path);
  }
  out.groups.push_back(std::move(group));
}

// Plans one listed group. The "similar" tier is decided by visual_keeper alone, which ignores
// strategy, basis and preferred drive; the other tiers go through select_members, which receives
// all three.
void DuplicateActionService::plan_group(const db::Row& group, KeeperStrategy strategy,
                                        DateBasis basis,
                                        std::optional<std::int64_t> prefer_drive_id,
                                        ActionPlan& out) {
  const std::int64_t group_id = group.at("id").get<std::int64_t>();
  const std::string level = group.at("match_level").get<std::string>();
  const std::vector<db::Row> rows = group_members(repos_, group_id, level);
  // With fewer than two members there is nothing to remove, so the group is dropped without a
  // warning. The check also guarantees that the selection below gets a non-empty list.
  if (rows.size() < 2) return;

  PlannedGroup planned;
  planned.group_id = group_id;
  planned.hash_value = opt_text(group, "hash_value");
  planned.match_level = level;
  if (level == "similar") {
    std::vector<VisualMember> visual;
    for (const auto& r : rows) visual.push_back(VisualMember::from_row(r));
    // The result is an index into visual, and it can be used on rows as well because the loop
    // above adds exactly one entry per row in the same order. Skipping rows there would pick the
    // wrong keeper.
    const std::size_t keep = *visual_keeper(visual);
    planned.keeper = planned_file(rows[keep]);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i != keep) planned.victims.push_back(planned_file(rows[i]));
    }
  } else {
    std::vector<Member> members;
    // Member carries just the fields needed for choosing, so this map leads from a chosen file id
    // back to its full row. The pointers refer into rows, which must not be changed or destroyed
    // while they are in use.
    std::map<std::int64_t, const db::Row*> by_id;
    for (const auto& r : rows) {
      Member m;
      m.file_id = opt_int(r, "file_id").value_or(0);
      m.drive_id = opt_int(r, "drive_id").value_or(0);
      m.drive_label = text_or_empty(r, "drive_label");
      m.relative_path = text_or_empty(r, "relative_path");
      m.size_bytes = opt_int(r, "size_bytes").value_or(0);
      m.mtime = opt_double(r, "mtime");
      m.taken_at = opt_text(r, "taken_at");
      by_id[m.file_id] = &r;
      members.push_back(std::move(m));
    }
    const Selection sel = select_members(members, strategy, basis, prefer_drive_id);
    planned.keeper = planned_file(*by_id.at(sel.keeper.file_id));
    for (const auto& v : sel.victims) planned.victims.push_back(planned_file(*by_id.at(v.file_id)));
  }
  add_planned(std::move(planned), out);
}

// The tier is checked before any query runs. For group_ids, no value means every listed group,
// whereas an empty vector means none at all. Unknown ids in it match nothing and raise no error.
ActionPlan DuplicateActionService::plan(KeeperStrategy strategy, DateBasis basis,
                                        std::optional<std::int64_t> prefer_drive_id,
                                        const std::string& match_level,
                                        const std::optional<std::vector<std::int64_t>>& group_ids) {
  if (!actionable_tier(match_level)) {
    throw std::invalid_argument("only exact, similar_asset or similar groups can be actioned");
  }
  ActionPlan out;
  out.strategy = to_string(strategy);
  out.basis = to_string(basis);
  out.match_level = match_level;

  db::GroupFilter filter;
  filter.match_level = match_level;
  std::vector<db::Row> groups = repos_.duplicates.list_groups(filter, ALL_GROUPS);
  if (group_ids) {
    const std::set<std::int64_t> wanted(group_ids->begin(), group_ids->end());
    // Erasing from the listing, rather than looking up each wanted id, keeps the listing order:
    // with g2 and g1 listed and only g1 wanted, g1 remains.
    std::erase_if(groups,
                  [&](const db::Row& g) { return !wanted.count(g.at("id").get<std::int64_t>()); });
  }
  for (const auto& g : groups) plan_group(g, strategy, basis, prefer_drive_id, out);
  return out;
}

// Runs plan() once per level, in the order given, and appends the results. Groups are not merged,
// so a file that belongs to an exact and a similar group shows up in both. A level that plan()
// rejects throws, and the groups gathered so far are lost with it.
ActionPlan DuplicateActionService::plan_multi(const std::vector<std::string>& match_levels,
                                              KeeperStrategy strategy, DateBasis basis,
                                              std::optional<std::int64_t> prefer_drive_id) {
  ActionPlan out;
  out.strategy = to_string(strategy);
  out.basis = to_string(basis);
  for (const auto& level : match_levels) {
    ActionPlan one = plan(strategy, basis, prefer_drive_id, level);
    // The separator goes in before every level but the first, giving for example "exact+similar".
    if (!out.match_level.empty()) out.match_level += "+";
    out.match_level += level;
    std::move(one.groups.begin(), one.groups.end(), std::back_inserter(out.groups));
    std::move(one.warnings.begin(), one.warnings.end(), std::back_inserter(out.warnings));
  }
  return out;
}

// The user's ticks decide the victims here, so no strategy or basis applies. The rule it keeps is
// that each planned group retains at least one unticked copy as keeper.
ActionPlan DuplicateActionService::plan_from_selection(const GroupSelection& selection) {
  ActionPlan out;
  out.strategy = "selected";
  out.basis = "";
  out.match_level = "selected";

  std::map<std::int64_t, db::Row> listed;
  // Reads all tiers once with an empty filter, so each selected id can be looked up without a
  // query of its own. The rows are copied into the map because they are needed after the callback
  // has returned.
  repos_.duplicates.for_each_group({}, ALL_GROUPS, 0, [&](const db::Row& g) {
    listed.emplace(g.at("id").get<std::int64_t>(), g);
  });

  for (const auto& [group_id, file_ids] : selection) {
    auto it = listed.find(group_id);
    // Nothing ticked, or a group that is no longer listed: both are passed over without a warning.
    if (file_ids.empty() || it == listed.end()) continue;
    const db::Row& group = it->second;
    const std::string level = group.at("match_level").get<std::string>();
    const std::set<std::int64_t> ticked(file_ids.begin(), file_ids.end());

    PlannedGroup planned;
    planned.group_id = group_id;
    planned.hash_value = opt_text(group, "hash_value");
    planned.match_level = level;
    std::vector<PlannedFile> kept;
    // Walking the members rather than the ticks means that a ticked id which does not belong to
    // this group has no effect.
    for (const auto& row : group_members(repos_, group_id, level)) {
      PlannedFile f = planned_file(row);
      (ticked.count(f.file_id) ? planned.victims : kept).push_back(std::move(f));
    }
    if (planned.victims.empty()) continue;
    if (kept.empty()) {
      out.warnings.push_back(fmt::format(
          "Group {}: every copy was selected — skipped so the last one isn't removed.", group_id));
      continue;
    }
    // The lowest file id among the kept copies that are still on disk, so that a vanished
    // unticked copy does not needlessly skip the group.
    auto keeper = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      // False sorts before true, so existing copies come first and the id decides among them: a
      // missing copy with id 1 gives (true, 1) and loses to a present one with id 3, (false, 3).
      // If all are missing, the lowest id wins and add_planned warns.
      return std::pair(!a.exists, a.file_id) < std::pair(!b.exists, b.file_id);
    });
    // Other unticked copies appear nowhere in the plan; they are neither keeper nor victim and
    // stay untouched.
    planned.keeper = *keeper;
    add_planned(std::move(planned), out);
  }
  return out;
}

}  // namespace pilvar::duplicates
