// Master Libraries: the registry, creation, builds, merges, deletion and browsing.
#include <sys/stat.h>

#include <ctime>
#include <fmt/format.h>
#include <stdexcept>

#include "pilvar/library/builder.h"
#include "pilvar/library/merge.h"
#include "pilvar/library/naming.h"
#include "pilvar/library/reorganize.h"
#include "pilvar/library/teardown.h"
#include "pilvar/media/thumbnails.h"
#include "pilvar/services/app_service.h"
#include "pilvar/services/row_values.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/log.h"
#include "pilvar/util/user_paths.h"

namespace pilvar::services {

namespace fs = std::filesystem;

namespace {

// Keeps the registry of library folders and runs the work on them. Short calls read or change the
// registry directly, while builds, merges and deletions check their arguments, then start a
// background job that opens its own repositories and reads the library again before acting. Builds
// and merges first finish any interrupted re-layout, then re-file if a new strategy was given,
// then copy or move, and last record an event and a status line. The folder from library_dir()
// serves as the fallback where no library is named and can be taken into the registry as the first
// one.
const Logger& logger() { return get_logger("pilvar.services"); }

// stat() follows symbolic links, so a link to a folder counts as one. An empty path or a failed
// stat() gives false, which callers read as a missing folder or a drive that is not connected.
bool is_dir(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Fills gaps in the row with defaults: no strategy becomes "smart", and a missing dedupe value
// counts as on. `online` is not stored but looked up on disk here, so it holds only for the moment
// of the call.
LibraryInfo info_of(const db::Row& r) {
  LibraryInfo i;
  i.id = r.value("id", std::int64_t{0});
  i.name = detail::text_of(r, "name");
  i.path = detail::text_of(r, "path");
  i.strategy = detail::text_of(r, "strategy");
  if (i.strategy.empty()) i.strategy = "smart";
  i.dedupe = detail::opt_int(r, "dedupe").value_or(1) != 0;
  i.created_at = detail::text_of(r, "created_at");
  i.updated_at = detail::text_of(r, "updated_at");
  i.items = detail::opt_int(r, "items").value_or(0);
  i.bytes = detail::opt_int(r, "bytes").value_or(0);
  i.online = is_dir(i.path);
  return i;
}

// The same text as the library's folder name, for instance "PVL3_Trips" for library 3 named Trips,
// so events and messages can be matched to the folder on disk.
std::string label_of(const LibraryInfo& l) { return PilvarService::pvl_folder_name(l.id, l.name); }

// The values are fixed from the given snapshot; a settings change made while a job runs does not
// reach its IO object.
library::LibraryIo make_io(const SettingsData& s) {
  return library::LibraryIo(s.io_timeout_seconds, static_cast<std::size_t>(s.hash_read_size));
}

// The legacy folder comes first and is not checked against the registry, so it appears twice if it
// is also registered. Rows without a path are skipped: create_library() stores such a row until
// its folder exists.
std::vector<fs::path> folders_of(db::RepositoryBundle& repos, const fs::path& legacy) {
  std::vector<fs::path> out{legacy};
  for (const db::Row& r : repos.libraries.list()) {
    const std::string p = detail::text_of(r, "path");
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

// Copied and skipped are shown even when zero, the other counts only when they are not: 12 copied,
// 3 skipped and 1 failed give "12 copied · 3 skipped · 1 failed".
std::string with_counts(const library::LibraryResult& r) {
  std::string d = fmt::format("{} copied · {} skipped", group_digits(r.copied), group_digits(r.skipped));
  if (r.cloud_skipped) d += fmt::format(" · {} cloud-only skipped", group_digits(r.cloud_skipped));
  if (r.failed) d += fmt::format(" · {} failed", group_digits(r.failed));
  return d;
}

// The returned function owns its prefix but only refers to the job state, so it must not be kept
// beyond the job. Both counters and the message change in one update, so a reader does not see
// them out of step.
library::ProgressFn progress_into(SharedJobState& state, std::string prefix) {
  return [&state, prefix = std::move(prefix)](std::int64_t done, std::int64_t total) {
    state.update([&](JobState& s) {
      s.done_units = done;
      s.total_units = total;
      s.message = fmt::format("{}{}/{}", prefix, group_digits(done), group_digits(total));
    });
  };
}

// Files whatever an interrupted re-layout left staged, before any other library work.
void resume_relayout(db::RepositoryBundle& repos, const LibraryInfo& lib, library::LibraryIo& io) {
  // With its drive away there is nothing to resume; the work waits for a later job that finds the
  // folder present.
  if (!lib.online) return;
  library::LibraryReorganizer(repos, lib.id, lib.path, lib.dedupe, io).resume(lib.strategy);
}

// Gives the library with item and byte totals from a stats query of its own, replacing whatever
// info_of() took from the row. Null when the id is unknown, which jobs use to notice a library
// deleted since they were started.
std::optional<LibraryInfo> read_library(db::RepositoryBundle& repos, std::int64_t id) {
  const auto row = repos.libraries.get(id);
  if (!row) return std::nullopt;
  LibraryInfo info = info_of(*row);
  const db::Row st = repos.library.stats(id);
  info.items = st.value("items", std::int64_t{0});
  info.bytes = st.value("bytes", std::int64_t{0});
  return info;
}

}  // namespace

// Works the folder out anew at each call, so a changed override takes effect at once. The override
// may use the home shorthand that expand_user() resolves; the folder need not exist.
fs::path PilvarService::library_dir() const {
  const std::string over = settings().library_dir_override();
  if (!over.empty()) return fs::path(expand_user(over));
  return ctx_.paths.library_dir;
}

// Today's date in local time. tm_year counts from 1900 and tm_mon from 0, hence the two additions;
// localtime_r() writes to this call's own buffer and not to one shared between threads.
std::string PilvarService::default_library_name() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The id keeps two libraries of the same name in separate folders. The "PVL" prefix also matters
// later: start_delete_library() takes it as the sign that the program named the folder and may
// remove it.
std::string PilvarService::pvl_folder_name(std::int64_t library_id, std::string_view name) {
  std::string safe = library::safe_name(name);
  // A name of nothing but separators and spaces names nothing.
  const bool only_separators = name.find_first_not_of("/\\: \t") == std::string_view::npos;
  // "." and ".." would name no folder of their own, so they fall back as well: name "///" with id
  // 4 gives "PVL4_library".
  if (only_separators || safe.empty() || safe == "." || safe == "..") safe = "library";
  return fmt::format("PVL{}_{}", library_id, safe);
}

std::vector<fs::path> PilvarService::_library_folders(db::RepositoryBundle& repos) const {
  return folders_of(repos, library_dir());
}

// Checks each library's folder on disk while building the list, so the call costs one stat() for
// each library that has a path.
std::vector<LibraryInfo> PilvarService::list_libraries() const {
  return _read([](db::RepositoryBundle& repos) {
    std::vector<LibraryInfo> out;
    for (const db::Row& r : repos.libraries.list()) out.push_back(info_of(r));
    return out;
  });
}

std::optional<LibraryInfo> PilvarService::get_library(std::int64_t library_id) {
  return with_repos([library_id](db::RepositoryBundle& repos) { return read_library(repos, library_id); });
}

// Refuses bad input before the registry is touched, and returns the new id. Bad arguments raise
// std::invalid_argument; a missing or unusable folder raises LibraryError.
std::int64_t PilvarService::create_library(const std::string& name, const std::string& location,
                                           const std::string& strategy, bool dedupe) {
  const auto parsed = library::parse_strategy(strategy);
  // "smart" is a known strategy and still valid for existing rows, but a new library cannot be
  // created with it.
  if (!parsed || *parsed == library::Strategy::smart) {
    throw std::invalid_argument("Unknown folder strategy '" + strategy + "'.");
  }
  std::string clean = name;
  while (!clean.empty() && std::isspace(static_cast<unsigned char>(clean.back()))) clean.pop_back();
  while (!clean.empty() && std::isspace(static_cast<unsigned char>(clean.front()))) clean.erase(0, 1);
  // Runs after the trimming, so a name made only of spaces gets the date as well.
  if (clean.empty()) clean = default_library_name();
  fs::path parent;
  // Only the default root is created when missing. A location the user gave has to exist already,
  // since a missing one may mean that its drive is not connected.
  if (location.empty()) {
    parent = libraries_root();
    std::error_code ec;
    fs::create_directories(parent, ec);  // the program's own assets folder
  } else {
    parent = fs::path(expand_user(location)).lexically_normal();
    if (!parent.is_absolute()) throw std::invalid_argument("The location must be an absolute folder path.");
  }
  // Also catches a default root that could not be created, as the error code of that attempt is
  // not looked at.
  if (!is_dir(parent.string())) {
    throw library::LibraryError("The folder " + parent.string() +
                                " does not exist — is its drive connected?");
  }
  return with_repos([&](db::RepositoryBundle& repos) {
    // Nested libraries would put one library's files inside another's folder, so the parent is
    // compared with every known folder, the legacy one included.
    for (const fs::path& lib : _library_folders(repos)) {
      if (library::lies_within(parent, lib)) {
        throw library::LibraryError("A library cannot be created inside another library's folder.");
      }
    }
    // The folder name contains the id, which exists only once the row does, so the row is stored
    // with an empty path first.
    const std::int64_t id = repos.libraries.create(clean, "", strategy, dedupe);
    const fs::path folder = parent / pvl_folder_name(id, clean);
    library::LibraryIo io;
    // A returned error code means failure. The row is taken out again so that no library without a
    // folder stays in the registry.
    if (auto ec = io.make_folders(parent, folder)) {
      repos.libraries.remove(id);
      throw library::LibraryError("Cannot create " + folder.string() + ": " + ec.message());
    }
    // Stored only now, so a path in the registry means that the folder was there at creation.
    repos.libraries.set_path(id, folder.string());
    logger().info("library created", {{"id", id}, {"path", folder.string()}});
    return id;
  });
}

// Without an id the totals are asked for with no library named, and the path and strategy come
// from the settings. An unknown id does not throw: the id is echoed back and the name and path
// keep their defaults.
LibraryStats PilvarService::library_stats(std::optional<std::int64_t> library_id) const {
  const fs::path legacy = library_dir();
  const SettingsData s = settings().snapshot();
  return _read([&](db::RepositoryBundle& repos) {
    LibraryStats out;
    const db::Row st = repos.library.stats(library_id);
    out.items = st.value("items", std::int64_t{0});
    out.bytes = st.value("bytes", std::int64_t{0});
    out.sidecars = s.library_use_sidecars;
    if (library_id) {
      out.id = library_id;
      if (auto row = repos.libraries.get(*library_id)) {
        const LibraryInfo i = info_of(*row);
        out.name = i.name;
        out.path = i.path;
        out.strategy = i.strategy;
        out.dedupe = i.dedupe;
      }
    } else {
      out.path = legacy.string();
      out.strategy = s.library_folder_strategy;
    }
    return out;
  });
}

// Sets the builder up as a build would but asks it only for its plan. Without an id it plans for
// the legacy folder with dedupe on. Unlike library_stats(), an unknown id throws here.
library::LibraryPlan PilvarService::library_estimate(std::optional<std::int64_t> library_id) const {
  const fs::path legacy = library_dir();
  const SettingsData s = settings().snapshot();
  return _read([&](db::RepositoryBundle& repos) {
    library::LibraryIo io;
    fs::path dir = legacy;
    std::string strategy = s.library_folder_strategy;
    bool dedupe = true;
    if (library_id) {
      const auto row = repos.libraries.get(*library_id);
      if (!row) throw std::invalid_argument("No such library.");
      const LibraryInfo i = info_of(*row);
      dir = i.path;
      strategy = i.strategy;
      dedupe = i.dedupe;
    }
    // The builder is told of all library folders, not just its own target, as the build job does
    // too.
    library::MasterLibraryBuilder b(repos, s, dir, library_id, strategy, dedupe, io,
                                    folders_of(repos, legacy));
    return b.plan();
  });
}

// This computes the whole plan to return one number, so it costs as much as library_estimate().
std::int64_t PilvarService::library_new_count(std::optional<std::int64_t> library_id) const {
  return library_estimate(library_id).to_copy;
}

// Returns false for an unknown library, for one without a path, and when the folder can neither be
// found nor made; otherwise the result of the file manager's launch.
bool PilvarService::open_library(std::optional<std::int64_t> library_id) {
  fs::path dir = library_dir();
  if (library_id) {
    const auto lib = get_library(*library_id);
    if (!lib || lib->path.empty()) return false;
    dir = lib->path;
  }
  if (!is_dir(dir.string())) {
    library::LibraryIo io;
    // Only the last folder, and only under a parent that is there (a drive that is not
    // connected must not get a stand-in folder on the system disk).
    if (!is_dir(dir.parent_path().string()) || io.make_folders(dir.parent_path(), dir)) return false;
  }
  return reveal_in_finder(dir.string());
}

// Events carry the library's name as text, so the entry of a deleted library can still be shown by
// name. The library id stays null when the row has none.
std::vector<LibraryEvent> PilvarService::library_events(std::int64_t limit) const {
  return _read([limit](db::RepositoryBundle& repos) {
    std::vector<LibraryEvent> out;
    for (const db::Row& r : repos.libraries.recent_events(limit)) {
      out.push_back({r.value("id", std::int64_t{0}), detail::text_of(r, "at"), detail::text_of(r, "kind"),
                     detail::opt_int(r, "library_id"), detail::text_of(r, "library_name"),
                     detail::text_of(r, "detail")});
    }
    return out;
  });
}

// False means that no job was started, because the library is unknown or the runner refused. The
// label is made here because the job still needs it after the registry row is gone.
bool PilvarService::start_delete_library(std::int64_t library_id, bool remove_files) {
  const auto lib = get_library(library_id);
  if (!lib) return false;
  std::shared_ptr<Settings> shared = ctx_.settings;
  const std::string label = label_of(*lib);
  return jobs_->start(
      "library", "Deleting " + label,
      [shared, library_id, remove_files, label](db::Database& database, SharedJobState& state,
                                                const StopTest&) {
        db::RepositoryBundle repos(database);
        state.set_phase("library");
        // Read again inside the job, since the library may have changed or gone between the start
        // and this point. A library already gone is reported as a message, not raised as an error.
        const auto current = read_library(repos, library_id);
        if (!current) {
          state.set_message("The library no longer exists.");
          return;
        }
        // This text stays when no files were to be removed or the library's folder is offline; in
        // both cases the copies on disk are left and only the records go.
        std::string freed = "records only";
        std::string kept;
        if (remove_files && current->online) {
          // The index tells which files are the library's own copies, so the list has to be read
          // before the records are removed.
          std::vector<library::IndexedCopy> copies;
          for (const db::Row& r : repos.library.items_with_source(library_id)) {
            copies.push_back({detail::text_of(r, "library_path"), r.value("size_bytes", std::int64_t{0})});
          }
          state.set_message(fmt::format("Removing {} copies…", group_digits(static_cast<std::int64_t>(copies.size()))));
          library::LibraryIo io = make_io(shared->snapshot());
          // Only a folder this program named goes; an older library may live in a folder
          // the user chose (library_dir_override), which stays even when emptied.
          const bool own_folder = fs::path(current->path).filename().string().rfind("PVL", 0) == 0;
          const library::TeardownResult t =
              library::remove_library_copies(io, current->path, copies, own_folder);
          freed = human_size(t.freed_bytes) + " freed";
          if (t.kept) {
            kept = fmt::format(" · {} other file(s) kept in {}", group_digits(t.kept), current->path);
          }
        }
        // Comes after the file removal: if that throws, the records survive and the deletion can
        // be started again.
        repos.libraries.remove(library_id);
        const std::string detail_text =
            fmt::format("{} files · {}{}", group_digits(current->items), freed, kept);
        // Recorded after the removal, so the event is written with the saved label and the counts
        // read earlier, for example "12 files · records only".
        repos.libraries.record_event("delete", library_id, label, detail_text);
        logger().info("library deleted", {{"id", library_id}});
        state.set_message("Deleted " + label + ": " + detail_text);
      });
}

// Returns the reason why the merge is not possible, or null when there is none. It lets a screen
// ask beforehand; the merge job repeats the test, because the registry can change in between.
std::optional<std::string> PilvarService::merge_preflight(std::int64_t target_id,
                                                          const std::vector<std::int64_t>& source_ids) {
  return with_repos([&](db::RepositoryBundle& repos) {
    return library::merge_problem(repos.libraries, target_id, source_ids);
  });
}

LibraryPage PilvarService::browse_library(const LibraryBrowseRequest& req) const {
  const fs::path thumbs = thumbnails_dir();
  return _read([&](db::RepositoryBundle& repos) {
    db::LibraryItemFilter f;
    f.search = req.search.value_or("");
    f.category = req.category.value_or("");
    f.drive_id = req.drive_id;
    f.library_id = req.library_id;
    LibraryPage page;
    page.total = repos.library.count(f);
    // The total has to be known first, since the page asked for is fitted to it. The fitted page
    // and its offset go back to the caller in place of the requested ones.
    const detail::PageWindow w = detail::page_window(page.total, req.page, req.page_size);
    page.page = w.page;
    page.pages = w.pages;
    page.offset = w.offset();
    for (const db::Row& r : repos.library.query(f, w.size, page.offset)) {
      LibraryItemRow row;
      row.library_path = detail::text_of(r, "library_path");
      row.name = fs::path(row.library_path).filename().string();
      row.size_bytes = r.value("size_bytes", std::int64_t{0});
      row.created_at = detail::text_of(r, "created_at");
      // Null columns leave the optional fields unset, so a caller can tell "not known" from an
      // empty text.
      if (r.contains("category") && r["category"].is_string()) row.category = r["category"];
      if (r.contains("drive_label") && r["drive_label"].is_string()) row.drive_label = r["drive_label"];
      if (r.contains("source_rel") && r["source_rel"].is_string()) row.source_rel = r["source_rel"];
      // Decided by the copy's file name and not by the category column, which may be null.
      if (classify(row.name) == "image") {
        row.thumb = media::ensure_thumbnail(row.library_path, thumbs, std::nullopt, row.size_bytes);
      }
      page.rows.push_back(std::move(row));
    }
    return page;
  });
}

// An unknown strategy throws at once. False is returned when a job is already running, when the
// library does not exist, or when the runner refuses the start.
bool PilvarService::start_build_library(std::optional<std::int64_t> library_id,
                                        std::optional<std::string> new_strategy,
                                        std::vector<std::int64_t> drive_ids,
                                        std::vector<std::string> categories) {
  if (new_strategy && !library::parse_strategy(*new_strategy)) {
    throw std::invalid_argument("Unknown folder strategy '" + *new_strategy + "'.");
  }
  // Tested before the primary library is looked up, because that lookup may add a library to an
  // empty registry, and a refused start should leave nothing behind.
  if (jobs_->is_busy()) return false;
  const std::int64_t id = library_id ? *library_id : _primary_library_id();
  const auto lib = get_library(id);
  if (!lib) return false;
  // Re-filing is needed only when the strategy really changes and the folder can be reached. For
  // an offline library the new strategy is not applied.
  const bool relayout = new_strategy && *new_strategy != lib->strategy && lib->online;
  std::shared_ptr<Settings> shared = ctx_.settings;
  const fs::path legacy = library_dir();
  return jobs_->start(
      "library", "Updating " + lib->name,
      [shared, id, relayout, new_strategy, drive_ids = std::move(drive_ids),
       categories = std::move(categories), legacy](db::Database& database, SharedJobState& state,
                                                   const StopTest& stop) {
        db::RepositoryBundle repos(database);
        const SettingsData settings = shared->snapshot();
        library::LibraryIo io = make_io(settings);
        state.set_phase("library");
        auto current = read_library(repos, id);
        if (!current) throw std::runtime_error("The library no longer exists.");
        // Before the re-layout and the build, so that neither starts from a library with files
        // still staged.
        resume_relayout(repos, *current, io);
        if (relayout) {
          const library::ReorgResult r =
              library::LibraryReorganizer(repos, id, current->path, current->dedupe, io)
                  .reorganize(*new_strategy, progress_into(state, "Reorganizing: "), stop);
          repos.libraries.record_event("reorganize", id, label_of(*current),
                                       fmt::format("re-filed {} files into {}", group_digits(r.moved), *new_strategy));
          // The builder below takes its strategy from this value, so the row is read again after
          // the re-layout.
          current = read_library(repos, id);
        }
        library::MasterLibraryBuilder builder(repos, settings, current->path, id, current->strategy,
                                              current->dedupe, io, folders_of(repos, legacy));
        const library::LibraryResult r = builder.build({drive_ids, categories},
                                                       progress_into(state, "Copying to library: "), stop);
        repos.libraries.touch(id);
        std::string detail_text = with_counts(r);
        repos.libraries.record_event("build", id, label_of(*current), detail_text);
        // Added after the event was recorded, so the last message of a full disk appears in the
        // job's status but not in the history.
        if (r.disk_full && !r.messages.empty()) detail_text += " · " + r.messages.back();
        // Failed copies (and a stop on a full disk) make the command line's status a failure.
        state.update([&r](JobState& s) { s.failed_items = r.failed + (r.disk_full ? 1 : 0); });
        state.set_message("Library: " + detail_text);
      });
}

// The sources are cleaned of repeats and of the target before the job starts. False means an
// unknown target, no source left or a refused start; a strategy that cannot be parsed throws.
bool PilvarService::start_merge_libraries(std::int64_t target_id, std::vector<std::int64_t> source_ids,
                                          bool dedupe, std::optional<std::string> new_strategy) {
  if (new_strategy && !library::parse_strategy(*new_strategy)) {
    throw std::invalid_argument("Unknown folder strategy '" + *new_strategy + "'.");
  }
  const auto target = get_library(target_id);
  if (!target) return false;
  std::vector<std::int64_t> sources;
  for (std::int64_t s : source_ids) {
    // Keeps the first mention and the given order: target 1 with sources 2, 1, 2, 3 leaves 2 and
    // 3. Merging a library into itself is ruled out here.
    if (s != target_id && std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
  }
  if (sources.empty()) return false;
  const bool relayout = new_strategy && *new_strategy != target->strategy && target->online;
  std::shared_ptr<Settings> shared = ctx_.settings;
  return jobs_->start(
      "library", fmt::format("Merging into {}", label_of(*target)),
      [shared, target_id, sources, dedupe, relayout, new_strategy](
          db::Database& database, SharedJobState& state, const StopTest& stop) {
        db::RepositoryBundle repos(database);
        library::LibraryIo io = make_io(shared->snapshot());
        state.set_phase("library");
        // The check is made against the registry as it is now, before any file is moved; a problem
        // ends the job with its text as the error.
        if (auto problem = library::merge_problem(repos.libraries, target_id, sources)) {
          throw library::LibraryError(*problem);
        }
        auto target = read_library(repos, target_id);
        resume_relayout(repos, *target, io);
        // Sources need this as much as the target, since files still staged would not yet be in
        // their final places when the merge moves them. A source without a row is passed over.
        for (std::int64_t s : sources) {
          if (auto lib = read_library(repos, s)) resume_relayout(repos, *lib, io);
        }
        // The target is re-filed before the merge, so incoming files arrive in a library already
        // laid out the new way.
        if (relayout) {
          library::LibraryReorganizer(repos, target_id, target->path, target->dedupe, io)
              .reorganize(*new_strategy, progress_into(state, "Reorganizing target: "), stop);
          target = read_library(repos, target_id);
        }
        // The merge uses the dedupe choice passed for this merge, not the setting stored with the
        // target.
        const library::MergeResult r = library::LibraryMerger(repos, target_id, io)
                                           .merge(sources, dedupe, progress_into(state, "Merging: "), stop);
        repos.libraries.touch(target_id);
        // Counts the sources after cleaning: 5 files from one source read "5 moved from 1
        // library".
        std::string d = fmt::format("{} moved from {} {}", group_digits(r.moved), sources.size(),
                                    sources.size() == 1 ? "library" : "libraries");
        if (r.deduped) d += fmt::format(" · {} duplicates dropped", group_digits(r.deduped));
        if (relayout) d += " · re-filed into " + *new_strategy;
        if (r.failed) d += fmt::format(" · {} failed", group_digits(r.failed));
        repos.libraries.record_event("merge", target_id, label_of(*target), d);
        // Sets the failure count that the job state carries beside the text; duplicates that were
        // dropped do not count as failures.
        state.update([&r](JobState& s) { s.failed_items = r.failed; });
        state.set_message("Merged into " + target->name + ": " + d);
      });
}

void PilvarService::set_library_sidecars(bool on) {
  settings().update([on](SettingsData& d) { d.library_use_sidecars = on; });
}

// Registers the folder used before there was a registry as the first library. It does nothing once
// any library exists, so it can be called repeatedly.
void PilvarService::_adopt_legacy_library() {
  const fs::path legacy = library_dir();
  const SettingsData s = settings().snapshot();
  with_repos([&](db::RepositoryBundle& repos) {
    if (repos.libraries.count() > 0) return;
    bool holds_anything = false;
    std::error_code ec;
    // An iterator that fails to open equals the end iterator, so an unreadable folder counts as
    // holding nothing.
    if (is_dir(legacy.string())) holds_anything = fs::directory_iterator(legacy, ec) != fs::directory_iterator();
    const bool has_items = repos.library.stats(std::nullopt).value("items", std::int64_t{0}) > 0;
    // All three signs must be absent to skip the adoption: an empty folder is still adopted when
    // the index has items or the user has set the folder.
    if (!has_items && s.library_dir_override.empty() && !holds_anything) return;
    // The strategy that was built with comes before the one now set, because it describes how the
    // existing files are filed.
    std::string strategy = !s.library_built_strategy.empty()     ? s.library_built_strategy
                           : !s.library_folder_strategy.empty() ? s.library_folder_strategy
                                                                : std::string("smart");
    // The number given here and the one in the next call have to agree, since the existing items
    // are attached to that library.
    repos.libraries.create("Master", legacy.string(), strategy, true, 1);
    repos.library.backfill_library_id(1);
    logger().info("adopted legacy library as PVL1");
  });
}

// The library used by a build that names none: the first in the registry's own order. An empty
// registry gets a new one at the legacy folder, named after today's date, so this lookup can
// write.
std::int64_t PilvarService::_primary_library_id() {
  const fs::path legacy = library_dir();
  const std::string strategy = settings().library_folder_strategy();
  return with_repos([&](db::RepositoryBundle& repos) {
    const auto all = repos.libraries.list();
    if (!all.empty()) return all.front().value("id", std::int64_t{1});
    const std::int64_t id = repos.libraries.create(default_library_name(), legacy.string(),
                                                   strategy.empty() ? "smart" : strategy, true, 1);
    std::error_code ec;
    // The folder is made only under an existing parent, and a failure is ignored: the id is still
    // returned and the library simply shows as offline.
    if (is_dir(legacy.parent_path().string())) fs::create_directory(legacy, ec);
    return id;
  });
}

}  // namespace pilvar::services
