// Settling the pending audit rows of a clean-up that was killed half-way: the disk tells
// whether each file was acted on.
#include <fmt/format.h>

#include "pilvar/duplicates/actions.h"
#include "pilvar/util/log.h"

namespace pilvar::duplicates {
namespace {

namespace fs = std::filesystem;
using platform::FileStat;

// A missing column, a null and a value of another type all come back as nullopt, so the caller
// picks the default in one place.
std::optional<std::string> text(const db::Row& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> number(const db::Row& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

SettledActions DuplicateActionService::settle_interrupted() {
  SettledActions out;
  const std::vector<db::Row> rows = repos_.file_actions.pending();
  if (rows.empty()) return out;
  for (const db::Row& row : rows) {
    const std::int64_t id = number(row, "id").value_or(0);
    const std::string src = text(row, "src_path").value_or("");
    const std::optional<std::string> dst = text(row, "dst_path");
    const std::optional<std::int64_t> file_id = number(row, "file_id");
    const std::string action = text(row, "action").value_or("");
    // Just these two modes have a destination to look for; with any other action a vanished source
    // is itself the sign of success.
    const bool relocates = action == MODE_MOVE || action == MODE_QUARANTINE;
    FileStat st;
    const std::error_code src_ec = fs_.lstat(src, st);
    // lstat returns an error code, so "!" means the name exists, and a symbolic link counts even
    // when its target is gone. The contents of st are not used, which is why both calls can share
    // it.
    const bool at_destination = relocates && dst && !fs_.lstat(*dst, st);

    if (!src_ec) {
      const std::string reason =
          at_destination
              ? fmt::format("interrupted: the file is still in place and a copy is at {}", *dst)
              : std::string("interrupted before the file was acted on; it is still in place");
      repos_.file_actions.finish(id, "failed", at_destination ? dst : std::nullopt, reason);
      ++out.failed;
      continue;
    }
    FileStat folder;
    const bool folder_reachable = !fs_.stat(fs::path(src).parent_path(), folder);
    // "No such file" is believed only while the parent folder answers. With an unmounted drive the
    // folder is missing too, so the row stays pending and a later call can settle it.
    if (src_ec != std::errc::no_such_file_or_directory || !folder_reachable) {
      ++out.waiting;  // e.g. the drive is not mounted: nothing can be told yet
      continue;
    }
    if (relocates && !at_destination) {
      repos_.file_actions.finish(
          id, "failed", std::nullopt,
          std::string("interrupted: the file has left its place but is not at its destination"));
      ++out.failed;
    } else {
      // The row keeps its reason (the run's source tag), as any done row.
      repos_.file_actions.finish(id, "done", relocates ? dst : std::nullopt, text(row, "reason"));
      ++out.done;
    }
    // Reached for done rows and for files that left without arriving: in both cases nothing is at
    // src_path any more, so the inventory must stop listing the file as present. The two branches
    // that continue skip this on purpose.
    if (file_id) repos_.files.mark_gone(*file_id);
  }
  repos_.db.commit();
  get_logger("duplicates.actions")
      .warning("interrupted clean-up settled",
               {{"done", out.done}, {"failed", out.failed}, {"waiting", out.waiting}});
  return out;
}

}  // namespace pilvar::duplicates
