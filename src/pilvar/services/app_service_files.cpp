// Files: the Files-browser page, the folder picker's subfolder listing, and revealing a path
// in the platform's file manager.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "pilvar/media/thumbnails.h"
#include "pilvar/services/app_service.h"
#include "pilvar/services/row_values.h"
#include "pilvar/util/ascii.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/log.h"
#include "pilvar/util/user_paths.h"

extern char** environ;

namespace pilvar::services {

namespace fs = std::filesystem;

namespace {

// `thumb` of an image row: the cached thumbnail's file name, made on demand; null when none
// can be made.
void attach_thumbnail(db::Row& row, const fs::path& cache_dir) {
  const std::string path = row.value("abs_path", std::string());
  if (detail::text_of(row, "category") != "image" || path.empty()) return;
  const std::optional<std::string> name = media::ensure_thumbnail(
      path, cache_dir, detail::opt_double(row, "mtime"), detail::opt_int(row, "size_bytes"));
  row["thumb"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
}

// True when the folder holds at least one directory that is not a symbolic link. An
// unreadable folder has none.
bool has_child_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_symlink(tec)) continue;
    if (it->is_directory(tec)) return true;
  }
  return false;
}

// The relative folder path the picker asked for, normalised; null when it would leave the
// drive's folder (absolute, or climbing above it with "..").
std::optional<fs::path> inside_drive(std::string_view parent) {
  if (parent.empty() || parent == ".") return fs::path(".");
  fs::path rel = fs::path(parent).lexically_normal();
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  if (!rel.empty() && *rel.begin() == "..") return std::nullopt;
  if (rel.empty() || rel == ".") return fs::path(".");
  return rel;
}

}  // namespace

bool launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  // Reap the child in the background: its exit status is of no interest.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

nlohmann::ordered_json PilvarService::browse_files(const BrowseRequest& request) const {
  const fs::path thumbs_dir = thumbnails_dir();
  return _read([&request, &thumbs_dir](db::RepositoryBundle& repos) {
    db::FileFilters filters;
    filters.category = request.category;
    filters.drive_id = request.drive_id;
    filters.drive_ids = request.drive_ids;
    filters.file_ids = request.file_ids;
    filters.search = request.search;
    if (request.scan_scope == "last") filters.scan_id = repos.scans.latest_id();

    const std::int64_t total = repos.files.count(filters);
    const detail::PageWindow window = detail::page_window(total, request.page, request.page_size);

    // Without an image decoder the rows go out unchanged and the screens show icons.
    const bool thumbs = media::thumbnails_available();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (db::Row& row : repos.files.query(filters, request.sort, window.size, window.offset())) {
      row["abs_path"] = detail::abs_path_of(row);
      if (thumbs) attach_thumbnail(row, thumbs_dir);
      rows.push_back(std::move(row));
    }
    nlohmann::ordered_json out;
    out["rows"] = std::move(rows);
    out["total"] = total;
    out["page"] = window.page;
    out["pages"] = window.pages;
    out["offset"] = window.offset();
    return out;
  });
}

nlohmann::ordered_json PilvarService::list_subfolders(std::int64_t drive_id,
                                                      std::string_view parent) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const std::optional<db::Drive> drive = get_drive(drive_id);
  if (!drive || !drive->mount_path || drive->mount_path->empty()) return out;
  const std::optional<fs::path> rel = inside_drive(parent);
  if (!rel) return out;
  const fs::path mount(*drive->mount_path);
  const fs::path dir = *rel == "." ? mount : mount / *rel;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;

  struct Entry {
    std::string key;
    std::string name;
    fs::path path;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {  // a failure part way keeps what was read
    std::string name = it->path().filename().string();
    entries.push_back({ascii_lower(name), std::move(name), it->path()});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });

  const SettingsData s = settings().snapshot();
  const IgnoreRules ignore(s.ignore_patterns, s.ignore_hidden);
  for (const Entry& e : entries) {
    std::error_code tec;
    if (fs::is_symlink(fs::symlink_status(e.path, tec)) || tec) continue;
    if (!fs::is_directory(e.path, tec)) continue;
    if (ignore.matches(e.name)) continue;
    const fs::path child_rel = *rel == "." ? fs::path(e.name) : *rel / e.name;
    out.push_back({{"name", e.name},
                   {"rel", child_rel.generic_string()},
                   {"has_children", has_child_directory(e.path)}});
  }
  return out;
}

bool PilvarService::reveal_in_finder(std::string_view path) const {
  std::error_code ec;
  // Absolute, so that the path can never be read as an option of the opener.
  const fs::path p = fs::absolute(fs::path(expand_user(path)), ec);
  if (ec || !fs::exists(p, ec) || ec) return false;
  const bool is_dir = fs::is_directory(p, ec);
  std::vector<std::string> argv;
#ifdef __APPLE__
  argv = is_dir ? std::vector<std::string>{"open", p.string()}
                : std::vector<std::string>{"open", "-R", p.string()};
#else
  argv = {"xdg-open", is_dir ? p.string() : p.parent_path().string()};
#endif
  const ProgramLauncher& launch = env_.launch ? env_.launch : launch_detached;
  const bool started = launch(argv);
  if (!started)
    get_logger("services.app").warning("opener failed to start", {{"path", p.string()}});
  return started;
}

}  // namespace pilvar::services
