// Duplicates: the detection scope and settings, the detection jobs (optionally after an
// incremental rescan and an image analysis), media extraction, and the paged review of
// duplicate groups.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "pilvar/duplicates/engine.h"
#include "pilvar/duplicates/selection.h"
#include "pilvar/inventory/scanner.h"
#include "pilvar/media/extractor.h"
#include "pilvar/media/thumbnails.h"
#include "pilvar/recommendations/engine.h"
#include "pilvar/services/app_service.h"
#include "pilvar/services/row_values.h"
#include "pilvar/util/log.h"

namespace pilvar::services {

namespace fs = std::filesystem;

namespace {

// Final message of a job that ends before detection starts. Both detection jobs share it, and the
// tests compare the text literally.
constexpr const char* STOPPED = "Stopped";

const Logger& logger() {
  return get_logger("services.app");
}

// Review tiers: what each tab of the Duplicates screen lists.
std::vector<std::string> dedupe_tier_levels(const std::string& tier) {
  // The exact tier stands for itself, while the similar tier covers two stored match levels: media
  // that look alike and asset groups.
  if (tier == duplicates::MATCH_EXACT) return {duplicates::MATCH_EXACT};
  if (tier == duplicates::MATCH_SIMILAR) {
    return {duplicates::MATCH_SIMILAR, duplicates::MATCH_SIMILAR_ASSET};
  }
  // Any other name yields an empty list, the level name for similar assets included, since those
  // groups are reached through the similar tier. dedupe_levels relies on the empty list to skip
  // unknown names.
  return {};
}

// Turns the requested tiers into the match levels of the group filter, without repeats and in the
// order asked. {"exact", "bogus", "exact"} gives just the exact level. No tiers at all means exact
// plus similar, which expands to three levels.
std::vector<std::string> dedupe_levels(const std::vector<std::string>& tiers) {
  const std::vector<std::string> requested =
      tiers.empty() ? std::vector<std::string>{duplicates::MATCH_EXACT, duplicates::MATCH_SIMILAR}
                    : tiers;
  std::vector<std::string> levels;
  for (const std::string& tier : requested) {
    for (std::string& level : dedupe_tier_levels(tier)) {
      // A tier named twice must not put its levels into the filter twice.
      if (std::find(levels.begin(), levels.end(), level) == levels.end()) {
        levels.push_back(std::move(level));
      }
    }
  }
  // Reached when each requested name was unknown, as with {"bogus"}. The filter then widens to the
  // three levels instead of matching nothing, so a misspelt tier shows more groups, not fewer.
  if (levels.empty()) {
    levels = {duplicates::MATCH_EXACT, duplicates::MATCH_SIMILAR, duplicates::MATCH_SIMILAR_ASSET};
  }
  return levels;
}

// Builds the closing line of a detection job from the report's counters. Two exact groups and
// nothing else give "2 exact · 0 similar media · 0 similar assets"; with two unread files, " · 2
// files could not be read and were left out (see the log)" is appended.
std::string detection_message(const duplicates::DuplicateReport& r) {
  const bool none = r.exact_groups == 0 && r.similar_groups == 0 && r.similar_asset_groups == 0;
  std::string text = none ? std::string("No duplicates found")
                          : fmt::format("{} exact \u00b7 {} similar media \u00b7 {} similar assets",
                                        r.exact_groups, r.similar_groups, r.similar_asset_groups);
  // Files that could not be read (a stalled read, a file that is not a regular file any
  // more) may hide copies: say so rather than let "no duplicates" stand alone.
  if (r.files_unread > 0) {
    text += fmt::format(
        " \u00b7 {} could not be read and {} left out (see the log)",
        r.files_unread == 1 ? std::string("1 file") : fmt::format("{} files", r.files_unread),
        r.files_unread == 1 ? "was" : "were");
  } else if (none) {
    // The full stop belongs to the bare "No duplicates found" sentence. With an unread note behind
    // it, or with group counts, the text ends without one.
    text += ".";
  }
  return text;
}

// Image analysis progress into the job state: the units and "{label}: {done}/{total}".
auto media_progress(SharedJobState& state, std::string label) {
  // The returned callback holds the job state by reference but owns its label, so it must not be
  // called after the state is gone. Both users hand it straight to extract_all, within the job
  // body that received the state.
  return [&state, label = std::move(label)](std::int64_t done, std::int64_t total) {
    // The counters and the message change in one update, so that they describe the same step.
    state.update([&](JobState& s) {
      s.done_units = done;
      s.total_units = total;
      s.message = fmt::format("{}: {}/{}", label, done, total);
    });
  };
}

// The job body shared by both detection operations.
void analysis_pipeline(const AppContext& ctx, db::RepositoryBundle& repos, SharedJobState& state,
                       const StopTest& stop, const std::vector<std::int64_t>& scope,
                       bool include_media) {
  // Without an image decoder the analysis is skipped even when it was asked for, and detection
  // goes on with the media data already stored.
  if (include_media && media::MediaEngine::dependencies_available().image_decoder) {
    state.set_phase("media");
    media::MediaEngine(repos).extract_all(media::MEDIA_RUN_LIMIT,
                                          media_progress(state, "Analyzing images"), stop);
    // extract_all gets the same stop test and may come back early, so the test is repeated here. A
    // job cancelled at this point leaves duplicate groups, recommendations and the clutter report
    // as they were, unlike one cancelled during detection.
    if (stop()) {
      state.set_message(STOPPED);
      return;
    }
  }

  state.set_phase("duplicates");
  const duplicates::DuplicateReport report =
      duplicates::DuplicateEngine(repos, ctx.settings->snapshot())
          .detect(
              scope,
              [&state](const std::string& phase, std::int64_t done, std::int64_t total) {
                // The engine names its own phases, which replace the "duplicates" phase set above
                // as soon as it first reports progress.
                state.update([&](JobState& s) {
                  s.phase = phase;
                  s.done_units = done;
                  s.total_units = total;
                  s.message = fmt::format("{}: {}/{} size-groups", phase, done, total);
                });
              },
              stop);
  // A cancelled detection still reports what it found and refreshes what depends on it.
  state.set_message(detection_message(report));
  // Runs after detection so that the recommendations are generated from the new groups. An
  // exception from here leaves the pipeline, whereas a failing report below does not.
  recommendations::RecommendationEngine(repos).generate();
  // The report is an extra at the end of the job: by now the groups and the message are in place,
  // so a failure to write it is logged and the job still ends normally.
  try {
    PilvarService::_write_clutter_report(repos, ctx);
  } catch (const std::exception& e) {
    logger().exception("detect dupes clutter report failed", e);
  }
}

// The fields a review row shows beside the stored member data.
void decorate_member(db::Row& m, bool with_thumbs, const fs::path& thumbs) {
  // Adds its fields to the row in place. The path, category, size and other stored values are read
  // through the helpers first, and the keys set below are then present whatever the row lacked.
  const std::string rel = detail::text_of(m, "relative_path");
  const std::string abs = detail::abs_path_of(m);
  const std::string category = detail::text_of(m, "category");
  const std::optional<std::int64_t> width = detail::opt_int(m, "width");
  const std::optional<std::int64_t> height = detail::opt_int(m, "height");
  m["abs_path"] = abs;
  // Needs both dimensions: 160 by 120 gives 19200, while a row with one of them missing, such as a
  // text file, gets 0.
  m["pixels"] = width && height ? *width * *height : 0;
  // Null is the answer for non-images, for pages requested without thumbnails and for images whose
  // thumbnail could not be made, so readers can rely on the key being there.
  m["thumb"] = nullptr;
  if (with_thumbs && category == "image") {
    const std::optional<std::string> name = media::ensure_thumbnail(
        abs, thumbs, detail::opt_double(m, "mtime"), detail::opt_int(m, "size_bytes"));
    if (name) m["thumb"] = *name;
  }
  // The folder is relative to the location: "docs/a.txt" gives "docs", and "c.jpg", which has no
  // parent, gives "(root)".
  const std::string parent = fs::path(rel).parent_path().generic_string();
  m["folder"] = parent.empty() || parent == "." ? std::string("(root)") : parent;
  std::string ext = detail::text_of(m, "extension");
  // Leading dots are dropped before the upper-casing, so ".jpg" becomes "JPG". An extension that
  // is empty or made up of dots ends as an empty string and falls through to the category below.
  const std::size_t start = ext.find_first_not_of('.');
  ext = start == std::string::npos ? std::string() : ext.substr(start);
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char from a non-ASCII extension can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  m["filetype"] = !ext.empty() ? ext : !category.empty() ? category : std::string("other");
}

// `keep`: the primary copy of an exact group (else its first member); the suggested
// keeper for the other tiers.
// The copy the rule keeps, among members read with `members_media`.
std::optional<std::size_t> rule_keeper(const std::vector<db::Row>& members,
                                       const PilvarService::KeeperRule& rule) {
  // With fewer than two members there is nothing to choose: an empty list has no keeper and a
  // single member keeps its place at index 0, without the rule being consulted.
  if (members.size() < 2) return members.empty() ? std::nullopt : std::optional<std::size_t>(0);
  std::vector<duplicates::Member> copies;
  copies.reserve(members.size());
  for (const db::Row& m : members) {
    duplicates::Member c;
    c.file_id = detail::opt_int(m, "file_id").value_or(0);
    c.drive_id = detail::opt_int(m, "drive_id").value_or(0);
    c.relative_path = detail::text_of(m, "relative_path");
    c.size_bytes = detail::opt_int(m, "size_bytes").value_or(0);
    c.mtime = detail::opt_double(m, "mtime");
    // An empty text leaves taken_at unset, so a missing capture date is passed on as absent and
    // not as a blank date.
    const std::string taken = detail::text_of(m, "taken_at");
    if (!taken.empty()) c.taken_at = taken;
    copies.push_back(std::move(c));
  }
  const duplicates::Selection chosen =
      duplicates::select_members(copies, rule.strategy, rule.basis);
  // select_members answers with a member rather than a position, so the chosen copy is traced back
  // through its file id. The copies were built in member order, which makes the index valid for
  // both lists.
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].file_id == chosen.keeper.file_id) return i;
  }
  return std::nullopt;
}

// Sets "keep" on the members, true on at most one. A rule decides for exact and similar-asset
// groups; similar media ignore it and take the suggested keeper. Without a rule, an exact group
// keeps its primary copy and the two similar levels use the suggestion.
void mark_keeper(std::vector<db::Row>& members, const std::string& level,
                 const std::optional<PilvarService::KeeperRule>& rule) {
  std::optional<std::size_t> keep;
  if (rule && level != duplicates::MATCH_SIMILAR) {
    keep = rule_keeper(members, *rule);
  } else if (level == duplicates::MATCH_EXACT) {
    for (std::size_t i = 0; i < members.size() && !keep; ++i) {
      const auto it = members[i].find("is_primary");
      // The flag may arrive in the row as a JSON boolean or as a number. nlohmann does not count
      // booleans as numbers, so both forms are tested; a missing or null flag counts as not
      // primary.
      if (it != members[i].end() && ((it->is_boolean() && it->get<bool>()) ||
                                     (it->is_number() && it->get<std::int64_t>() != 0))) {
        keep = i;
      }
    }
    // An exact group without a marked primary falls back to its first member, so a non-empty group
    // still has a copy to keep.
    if (!keep && !members.empty()) keep = 0;
  } else {
    std::vector<duplicates::VisualMember> visual;
    visual.reserve(members.size());
    for (const db::Row& m : members) visual.push_back(duplicates::VisualMember::from_row(m));
    keep = duplicates::suggested_keeper(visual);
  }
  // The field is written on the other members too, as false. With keep at 1 in a group of three,
  // the rows read false, true, false.
  for (std::size_t i = 0; i < members.size(); ++i) members[i]["keep"] = keep && *keep == i;
}

}  // namespace

// Saves the scope as a setting. The two start methods below do not fall back on it: they pass on
// the drive ids they are given, even an empty list.
void PilvarService::set_duplicate_scope(const std::vector<std::int64_t>& drive_ids) {
  settings().set_duplicate_scope_drive_ids(drive_ids);
}

void PilvarService::set_duplicate_include_media(bool value) {
  settings().set_duplicate_include_media(value);
}

// Reports what this build can do with images. The decoder flag is the same one that
// analysis_pipeline tests before its image step.
nlohmann::ordered_json PilvarService::media_dependencies() const {
  const media::MediaDependencies deps = media::MediaEngine::dependencies_available();
  return {{"decoder", deps.image_decoder}, {"phash", deps.perceptual_hash}};
}

bool PilvarService::start_duplicate_detection(std::vector<std::int64_t> drive_ids,
                                              std::optional<bool> include_media) {
  // The saved setting is read here, when the job is requested, and the result is captured by
  // value. Changing the setting later does not affect a job already started.
  const bool media = include_media.value_or(settings().duplicate_include_media());
  return jobs_->start("duplicates", "Analyzing for duplicates",
                      [ctx = ctx_, scope = std::move(drive_ids), media](
                          db::Database& database, SharedJobState& state, const StopTest& stop) {
                        db::RepositoryBundle repos(database);
                        analysis_pipeline(ctx, repos, state, stop, scope, media);
                      });
}

// Rescans the suitable locations incrementally, then runs the shared pipeline. The targets limit
// just the rescan; detection receives the original scope, so files of a location that was skipped
// here can still take part.
bool PilvarService::start_detect_dupes(std::vector<std::int64_t> drive_ids,
                                       std::optional<bool> include_media) {
  const bool media = include_media.value_or(settings().duplicate_include_media());
  // Only locations that can be walked again quickly: present, scanned before, and not the
  // whole system volume.
  std::vector<ScanTarget> targets = with_repos([&drive_ids](db::RepositoryBundle& repos) {
    std::vector<ScanTarget> out;
    for (const db::Drive& d : repos.drives.list_all()) {
      if (!d.id) continue;
      // An empty list puts no restriction on the drives; otherwise a drive must be named in it.
      if (!drive_ids.empty() &&
          std::find(drive_ids.begin(), drive_ids.end(), *d.id) == drive_ids.end()) {
        continue;
      }
      if (!d.mount_path || d.mount_path->empty() || is_boot_volume(*d.mount_path)) continue;
      // The overload with an error code makes an unreadable mount path count as absent instead of
      // throwing and stopping the job from being started.
      std::error_code ec;
      if (!fs::exists(*d.mount_path, ec)) continue;
      if (!repos.scans.latest_for_drive(*d.id)) continue;
      out.push_back({*d.id, *d.mount_path, d.label, true});
    }
    return out;
  });
  return jobs_->start("duplicates", "Rescanning + detecting duplicates",
                      [ctx = ctx_, targets = std::move(targets), scope = std::move(drive_ids),
                       media](db::Database& database, SharedJobState& state, const StopTest& stop) {
                        db::RepositoryBundle repos(database);
                        inventory::Scanner scanner(repos, *ctx.settings);
                        const std::size_t n = targets.size();
                        // With no targets the loop does nothing and the job goes straight to the
                        // analysis.
                        for (std::size_t i = 0; i < n; ++i) {
                          if (stop()) {
                            state.set_message(STOPPED);
                            return;
                          }
                          const ScanTarget& t = targets[i];
                          // The counter appears when there are several targets: the second of
                          // three reads "[2/3] label: ", a lone one just "label: ". The progress
                          // callback refers to this string, which lives until the scan of this
                          // target has returned.
                          const std::string prefix =
                              n > 1 ? fmt::format("[{}/{}] {}: ", i + 1, n, t.label)
                                    : t.label + ": ";
                          state.set_phase("scanning");
                          inventory::ScanOptions options;
                          options.incremental = true;
                          options.progress = [&state, &prefix](const inventory::ScanProgress& p) {
                            _apply_scan_progress(state, p, prefix);
                          };
                          options.cancel = stop;
                          scanner.scan(t.root, t.drive_id, t.label, options);
                        }
                        // The test at the top of the loop cannot see a stop that arrives during
                        // the last scan, so it is repeated before the pipeline begins.
                        if (stop()) {
                          state.set_message(STOPPED);
                          return;
                        }
                        analysis_pipeline(ctx, repos, state, stop, scope, media);
                      });
}

nlohmann::ordered_json PilvarService::dedupe_page(const std::vector<std::string>& tiers,
                                                  const std::vector<std::string>& categories,
                                                  const std::optional<std::string>& search,
                                                  std::int64_t page, std::int64_t page_size,
                                                  bool with_thumbs,
                                                  const std::optional<KeeperRule>& keeper) const {
  if (keeper) {
    // Refused before any reading, so a bad rule never yields a half-marked page.
    duplicates::parse_keeper_strategy(keeper->strategy);
    duplicates::parse_date_basis(keeper->basis);
  }
  db::GroupFilter filter;
  filter.match_levels = dedupe_levels(tiers);
  filter.categories = categories;
  filter.search = search.value_or("");
  const fs::path thumbs = thumbnails_dir();
  return _read([&](db::RepositoryBundle& repos) {
    // The count uses the same filter as the listing and comes first, because the window needs the
    // total to bring the requested page into range.
    const std::int64_t total = repos.duplicates.count_groups(filter);
    const detail::PageWindow window = detail::page_window(total, page, page_size);
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (const db::Row& g : repos.duplicates.list_groups(filter, window.size, window.offset())) {
      const std::int64_t group_id = g.at("id").get<std::int64_t>();
      const std::string level = detail::text_of(g, "match_level");
      // Every present member, also those outside the category filter: the user sees the
      // whole group before choosing what to remove.
      std::vector<db::Row> members = repos.duplicates.members_media(group_id);
      for (db::Row& m : members) decorate_member(m, with_thumbs, thumbs);
      mark_keeper(members, level, keeper);
      nlohmann::ordered_json group;
      group["id"] = group_id;
      group["match_level"] = level;
      // The two figures come from the filtered listing, not from the members array. Under a
      // category filter file_count can therefore be smaller than the number of members shown.
      group["file_count"] = g.at("file_count");
      group["reclaimable_bytes"] = g.at("reclaimable_bytes");
      group["members"] = std::move(members);
      groups.push_back(std::move(group));
    }
    nlohmann::ordered_json out;
    out["groups"] = std::move(groups);
    out["total"] = total;
    out["pages"] = window.pages;
    out["page"] = window.page;
    return out;
  });
}

nlohmann::ordered_json PilvarService::duplicate_tier_summary() const {
  return _read([](db::RepositoryBundle& repos) {
    // A figure that is missing or not a number reads as 0, so an empty summary still gives
    // complete output.
    auto figure = [](const db::Row& row, const char* name) {
      const auto it = row.find(name);
      return it != row.end() && it->is_number() ? it->get<std::int64_t>() : std::int64_t{0};
    };
    const db::Row exact = repos.duplicates.summary(std::string(duplicates::MATCH_EXACT));
    std::int64_t similar_groups = 0, similar_files = 0;
    // The similar tab covers two match levels, so their figures are added up. Reclaimable bytes
    // are given for the exact tier alone.
    for (const char* level : {duplicates::MATCH_SIMILAR, duplicates::MATCH_SIMILAR_ASSET}) {
      const db::Row row = repos.duplicates.summary(std::string(level));
      similar_groups += figure(row, "groups");
      similar_files += figure(row, "files");
    }
    nlohmann::ordered_json out;
    out["exact"] = {{"groups", figure(exact, "groups")},
                    {"files", figure(exact, "files")},
                    {"reclaimable", figure(exact, "reclaimable")}};
    out["similar"] = {{"groups", similar_groups}, {"files", similar_files}};
    return out;
  });
}

std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> PilvarService::dedupe_selection(
    const std::string& tier, const std::vector<std::string>& categories,
    const std::optional<std::string>& search, const Ticks& ticks, bool defaults_for_unseen,
    const std::vector<std::int64_t>& defaults, const std::optional<KeeperRule>& keeper) const {
  constexpr std::int64_t EVERY_GROUP = 10'000'000;
  // Builds on the review page so that the selection sees the same groups, members and "keep" marks
  // as the user. Page 0 with a huge page size asks for the whole filtered list at once, and
  // thumbnails are left out as they play no part.
  const nlohmann::ordered_json page =
      dedupe_page({tier}, categories, search, 0, EVERY_GROUP, false, keeper);
  const std::set<std::int64_t> by_default_ids(defaults.begin(), defaults.end());
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> selection;
  for (const auto& group : page["groups"]) {
    const std::int64_t id = group["id"].get<std::int64_t>();
    std::vector<std::int64_t> chosen;
    // An entry in ticks replaces the defaults, even an empty one: a group whose ticks were all
    // cleared selects nothing. Ticks of {1, 99} on a group with members 1, 2 and 3 select just
    // file 1.
    const auto seen = ticks.find(id);
    const bool by_default = defaults_for_unseen || by_default_ids.count(id) > 0;
    for (const auto& m : group["members"]) {
      const std::int64_t file_id = m["file_id"].get<std::int64_t>();
      if (seen != ticks.end()) {
        // Only the group's own present members: an id from elsewhere is never acted on.
        if (std::find(seen->second.begin(), seen->second.end(), file_id) != seen->second.end()) {
          chosen.push_back(file_id);
        }
      } else if (by_default && !m.value("keep", false)) {
        chosen.push_back(file_id);
      }
    }
    // Groups with nothing chosen are dropped, so the file list beside a group id in the result is
    // not empty.
    if (!chosen.empty()) selection.emplace_back(id, std::move(chosen));
  }
  return selection;
}

bool PilvarService::start_media_extraction() {
  return jobs_->start(
      "media", "Extracting media metadata",
      [](db::Database& database, SharedJobState& state, const StopTest& stop) {
        db::RepositoryBundle repos(database);
        state.set_phase("media");
        const media::MediaReport report = media::MediaEngine(repos).extract_all(
            media::MEDIA_RUN_LIMIT, media_progress(state, "Extracting metadata"), stop);
        // The first warning takes the place of the count in the message; the others are not shown
        // here.
        state.set_message(!report.warnings.empty()
                              ? report.warnings.front()
                              : fmt::format("Processed {} media files", report.processed));
      });
}

}  // namespace pilvar::services
