/*
 * Turns a comparison into a list of one-way copies and carries them out one by one. plan() works
 * on the comparison alone; apply() first runs preflight(), which also notes each destination's
 * device, then remove_stale_parts(), then its loop. Inside the loop a lambda takes one op from the
 * source check to the inventory row and returns an Outcome, and the code after it turns that into
 * counts, an audit row and a report row. Rows wait uncommitted until the flush lambda syncs the
 * destinations and commits, so the sync has to come before the commit.
 */
#include "pilvar/compare/reconcile.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "pilvar/compare/paths.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/clock.h"
#include "pilvar/util/csv.h"
#include "pilvar/util/log.h"

namespace pilvar::compare {

namespace fs = std::filesystem;
using platform::FileStat;

namespace {

constexpr int MAX_NAME_ATTEMPTS = 10000;
constexpr int MAX_TEMP_ATTEMPTS = 16;
constexpr std::string_view TEMP_PREFIX = ".pilvar-part-";
constexpr std::size_t TEMP_TAG_DIGITS = 12;  // random_tag: six bytes in lowercase hex
// Copies are flushed to disk a group at a time (one syncfs per destination), and each
// group's audit and inventory rows are committed right after its flush: a record never
// claims a copy that a power cut could still take back, and the run never holds the
// database for long. A syncfs writes out everything pending on the volume, ours or not,
// and costs tens to hundreds of milliseconds on a busy machine however little of it is
// ours, and every commit after it syncs the log and wakes a checkpoint: so groups are few
// and large, bounded by time (rows reach the inventory within seconds) and by size (a
// flush never has much of ours to write at once).
constexpr int FLUSH_EVERY_FILES = 8192;
constexpr std::int64_t FLUSH_EVERY_BYTES = std::int64_t{1} << 30;
constexpr std::chrono::milliseconds FLUSH_EVERY_TIME{5000};

const Logger& logger() { return get_logger("compare.reconcile"); }

// Twelve lowercase hex digits on both paths, since is_temp_name() accepts nothing else. Without
// random bytes a counter serves, padded with zeros: the first such call gives 000000000001. A tag
// already used in the folder shows up as file_exists from the copy, and the next attempt draws
// another.
std::string random_tag() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    static unsigned counter = 0;  // only has to differ from names already in the folder
    return fmt::format("{:012x}", ++counter);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Whether `name` is one of our temporary names: TEMP_PREFIX, the random tag, "-", and a
// target name.
bool is_temp_name(std::string_view name) {
  // The prefix has 13 characters and the tag 12, so a name needs at least 27: the dash at index 25
  // and one character of a target name. This also keeps the index below inside the text.
  if (name.size() < TEMP_PREFIX.size() + TEMP_TAG_DIGITS + 2 ||
      name.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX) {
    return false;
  }
  const std::string_view tag = name.substr(TEMP_PREFIX.size(), TEMP_TAG_DIGITS);
  const bool hex = std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return hex && name[TEMP_PREFIX.size() + TEMP_TAG_DIGITS] == '-';
}

double seconds_since_epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ReportRow {
  std::string direction, name, from, to;
  std::int64_t size = 0;
  bool conflict = false;
  std::string status;
};

std::optional<std::string> write_report(const fs::path& dir, ReconcileMode mode,
                                        const std::vector<ReportRow>& rows) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const fs::path path =
      dir / fmt::format("compare-reconcile-{}-{}.csv", to_string(mode), local_stamp_now());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::nullopt;
  out << csv_record({"Direction", "Name", "From", "To", "Size", "Size (bytes)", "Conflict",
                     "Status"});
  for (const ReportRow& r : rows) {
    out << csv_record({r.direction, r.name, r.from, r.to, human_size(r.size),
                       std::to_string(r.size), r.conflict ? "yes" : "no", r.status});
  }
  // Closing writes out what is still buffered, so the stream is tested after it: a disk that fills
  // at the last write is noticed here.
  out.close();
  if (!out) return std::nullopt;
  return path.string();
}

// Outcome of one op.
enum class Outcome { done, skipped_gone, skipped_changed, failed, cancelled, disk_full,
                     destination_gone };

}  // namespace

// The drives are read once, here: an engine does not see a location added or moved afterwards. The
// repositories, the file system and the volumes are held by reference and must outlive the engine.
ReconcileEngine::ReconcileEngine(db::RepositoryBundle& repos,
                                 std::optional<fs::path> reports_dir, CopyFileSystem& fs,
                                 const platform::Volumes* volumes, std::size_t read_size)
    : repos_(repos),
      reports_dir_(std::move(reports_dir)),
      fs_(fs),
      volumes_(volumes ? *volumes : platform::system_volumes()),
      read_size_(read_size) {
  for (const db::Drive& d : repos_.drives.list_all()) {
    if (d.id) drives_.emplace(*d.id, d);
  }
}

// Copies toward A come first, then copies toward B, and in each direction the missing files
// precede the conflicts. Callers may rely on that order, since apply() follows it.
ReconcilePlan ReconcileEngine::plan(const ABResult& result, ReconcileMode mode) const {
  if (mode == ReconcileMode::one_off) {
    throw std::invalid_argument("unknown reconcile mode: one_off");
  }
  if (result.a_ids.size() != 1 || result.b_ids.size() != 1) {
    throw std::invalid_argument("reconcile needs exactly one A folder and one B folder");
  }
  const std::int64_t a = result.a_ids.front(), b = result.b_ids.front();
  ReconcilePlan plan;
  plan.mode = mode;
  if (mode == ReconcileMode::fill_a || mode == ReconcileMode::both) {
    for (const ABFile& f : result.b_only) {
      plan.ops.push_back(ReconcileOp{f, a, f.relative_path, "", DIRECTION_B_TO_A});
    }
    // A conflict sends the other side's version over under a tagged name, so the side's own file
    // keeps its name; in mode both each side ends up with both versions.
    for (const ABConflict& c : result.conflicts) {
      plan.ops.push_back(ReconcileOp{c.b, a, c.b.relative_path, TAG_FROM_B, DIRECTION_B_TO_A});
    }
  }
  if (mode == ReconcileMode::fill_b || mode == ReconcileMode::both) {
    for (const ABFile& f : result.a_only) {
      plan.ops.push_back(ReconcileOp{f, b, f.relative_path, "", DIRECTION_A_TO_B});
    }
    for (const ABConflict& c : result.conflicts) {
      plan.ops.push_back(ReconcileOp{c.a, b, c.a.relative_path, TAG_FROM_A, DIRECTION_A_TO_B});
    }
  }
  return plan;
}

std::optional<std::string> ReconcileEngine::destination_problem(const db::Drive& drive) {
  if (!drive.mount_path || drive.mount_path->empty()) {
    return fmt::format("The location {} has no folder on record; nothing was copied.",
                       drive.label);
  }
  const fs::path root(*drive.mount_path);
  FileStat st;
  if (!root.is_absolute() || fs_.lstat(root, st) || !st.is_directory()) {
    return fmt::format(
        "{} is not available at {} \u2014 connect it and try again; nothing was copied.",
        drive.label, root.string());
  }
  if (drive.volume_uuid) {
    // An unplugged volume can leave its mount folder behind on the system disk: the folder
    // must still be that volume.
    const std::optional<std::string> now = volumes_.volume_uuid(root);
    if (!now || *now != *drive.volume_uuid) {
      return fmt::format(
          "{} is not mounted at {} \u2014 connect it and try again; nothing was copied.",
          drive.label, root.string());
    }
  }
  return std::nullopt;
}

// Adds up the bytes per destination first, so the check covers the whole plan and not one file at
// a time. Destinations are visited in order of id and the first problem is returned; an empty plan
// has none.
std::optional<std::string> ReconcileEngine::preflight(const ReconcilePlan& plan) {
  std::map<std::int64_t, std::int64_t> bytes;
  for (const ReconcileOp& op : plan.ops) bytes[op.dest_drive_id] += op.src.size_bytes;
  for (const auto& [drive_id, needed] : bytes) {
    auto it = drives_.find(drive_id);
    if (it == drives_.end()) continue;  // counted as failed per op
    if (auto problem = destination_problem(it->second)) return problem;
    FileStat root;
    // apply() compares this device before each copy. A root without an entry gets just the folder
    // check there.
    if (!fs_.lstat(*it->second.mount_path, root)) root_devices_[drive_id] = root.dev;
    std::int64_t available = 0;
    if (auto ec = fs_.available_bytes(*it->second.mount_path, available)) {
      return fmt::format("Cannot read the free space of {}: {}.", it->second.label, ec.message());
    }
    if (needed > available) {
      return fmt::format(
          "Not enough free space on {}: the copies need {} but only {} is free. Nothing was "
          "copied.",
          it->second.label, human_size(needed), human_size(available));
    }
  }
  return std::nullopt;
}

std::vector<std::string> ReconcileEngine::remove_stale_parts(const ReconcilePlan& plan,
                                                             double started) {
  // The folders the plan writes into, each under its destination root.
  std::set<std::pair<fs::path, fs::path>> folders;  // (root, folder)
  for (const ReconcileOp& op : plan.ops) {
    const auto drive = drives_.find(op.dest_drive_id);
    if (drive == drives_.end() || !drive->second.mount_path) continue;
    const fs::path root(*drive->second.mount_path);
    const std::optional<fs::path> dst = join_under(root, op.rel_path);
    if (!dst || *dst == root) continue;
    folders.emplace(root, dst->parent_path());
  }
  std::vector<std::string> removed;
  for (const auto& [root, folder] : folders) {
    // Only through real folders: a link on the way could lead anywhere.
    bool real = true;
    fs::path at = root;
    FileStat st;
    if (fs_.lstat(at, st) || !st.is_directory()) continue;
    for (const fs::path& part : folder.lexically_relative(root)) {
      if (part == ".") continue;
      at /= part;
      if (fs_.lstat(at, st) || st.is_symlink() || !st.is_directory()) {
        real = false;
        break;
      }
    }
    std::vector<platform::DirEntry> entries;
    if (!real || fs_.list_dir(folder, entries)) continue;
    for (const platform::DirEntry& entry : entries) {
      if (!is_temp_name(entry.name)) continue;
      const fs::path part = folder / entry.name;
      FileStat f;
      // The modification time alone would not do, because a finished copy carries its source's
      // time and can look 400 days old a second after it was made. The change time is set by the
      // system and shows when the file was last touched here.
      if (fs_.lstat(part, f) || !f.is_regular() || f.mtime >= started || f.ctime >= started) {
        continue;
      }
      if (auto ec = fs_.remove_file(part)) {
        logger().warning("cannot remove a stale partial copy",
                         {{"path", part.string()}, {"error", ec.message()}});
        continue;
      }
      logger().info("removed a stale partial copy", {{"path", part.string()}, {"size", f.size}});
      removed.push_back(part.string());
    }
  }
  return removed;
}

ReconcileResult ReconcileEngine::apply(const ReconcilePlan& plan, const ProgressFn& on_progress,
                                       const CancelFn& should_cancel) {
  // Taken before the disk is touched, so a temporary file that appears from now on counts as live
  // and remove_stale_parts() leaves it alone.
  const double started = seconds_since_epoch_now();
  if (auto problem = preflight(plan)) throw std::runtime_error(*problem);
  ReconcileResult result;
  result.stale_parts_removed = remove_stale_parts(plan, started);
  std::vector<ReportRow> rows;
  const std::int64_t total = plan.total();
  std::map<std::int64_t, fs::path> unflushed;  // destination roots written since the last flush
  int group_files = 0;
  std::int64_t group_bytes = 0;
  auto group_started = std::chrono::steady_clock::now();
  // With nothing in unflushed this is just a commit, which is how the audit row of a failed op
  // reaches the database at once. The interval restarts after the commit, so the time a slow sync
  // takes is not charged to the next group.
  auto flush = [&] {
    for (const auto& [drive_id, root] : unflushed) {
      if (auto ec = fs_.sync_volume(root)) {
        logger().warning("reconcile flush failed", {{"root", root.string()}, {"error", ec.message()}});
      }
    }
    unflushed.clear();
    group_files = 0;
    group_bytes = 0;
    repos_.db.commit();
    group_started = std::chrono::steady_clock::now();
  };

  for (std::size_t index = 0; index < plan.ops.size(); ++index) {
    if (should_cancel && should_cancel()) {
      result.cancelled = true;
      break;
    }
    const ReconcileOp& op = plan.ops[index];
    auto src_drive = drives_.find(op.src.drive_id);
    auto dst_drive = drives_.find(op.dest_drive_id);
    if (src_drive == drives_.end() || dst_drive == drives_.end() ||
        !src_drive->second.mount_path || !dst_drive->second.mount_path) {
      result.failed += 1;
      continue;
    }
    // Asked again for each op, because preflight() ran once: without the device comparison, a
    // folder left on the system disk would pass as the destination and receive the remaining
    // copies.
    FileStat root_now;
    auto known_dev = root_devices_.find(op.dest_drive_id);
    if (fs_.lstat(*dst_drive->second.mount_path, root_now) || !root_now.is_directory() ||
        (known_dev != root_devices_.end() && known_dev->second != root_now.dev)) {
      result.stopped_reason = fmt::format(
          "{} went away during the copy; stopped after {} file(s).", dst_drive->second.label,
          result.copied);
      break;
    }
    const fs::path dst_root(*dst_drive->second.mount_path);
    const std::optional<fs::path> src = join_under(*src_drive->second.mount_path, op.src.relative_path);
    const std::optional<fs::path> dst = join_under(dst_root, op.rel_path);

    Outcome outcome = Outcome::failed;
    std::string error;
    fs::path target;
    std::int64_t new_id = 0;

    // Works on one op and reports through its result plus the outer variables error, target and
    // new_id. Once its temporary copy exists, each early return drops it first, and new exits must
    // do the same.
    auto run = [&]() -> Outcome {
      if (!src || !dst || *dst == dst_root) {
        error = "the path leaves its location";
        return Outcome::failed;
      }
      // The source as the comparison saw it.
      FileStat s;
      if (auto ec = fs_.lstat(*src, s)) {
        // not_a_directory means a folder on the source's path was replaced by a file, so the
        // source is as gone as when its name is missing.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
          return Outcome::skipped_gone;
        }
        error = "cannot read the source: " + ec.message();
        return Outcome::failed;
      }
      if (!s.is_regular() || s.size != op.src.size_bytes ||
          (op.src.mtime && s.mtime != *op.src.mtime)) {
        error = "the source changed since the comparison";
        return Outcome::skipped_changed;
      }
      // Folders on the way: created one at a time below the root; a link is refused.
      fs::path folder = dst_root;
      const fs::path rel = dst->lexically_relative(dst_root);
      // Stops before the last component, which is the file: deep/er/b-only.txt makes or checks
      // deep and then deep/er.
      for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
        folder /= *it;
        FileStat f;
        std::error_code ec = fs_.lstat(folder, f);
        if (ec == std::errc::no_such_file_or_directory) {
          ec = fs_.make_dir(folder);
          // Someone else may create the folder between the two calls. Their entry is then read and
          // must pass the link and folder test below; a folder made by this call needs no test and
          // goes on at once.
          if (ec == std::errc::file_exists) ec = fs_.lstat(folder, f);
          else if (!ec) continue;
        }
        if (is_disk_full(ec)) return Outcome::disk_full;
        if (ec) {
          error = fmt::format("cannot create the folder {}: {}", folder.string(), ec.message());
          return Outcome::failed;
        }
        if (f.is_symlink() || !f.is_directory()) {
          error = fmt::format("{} is not a folder", folder.string());
          return Outcome::failed;
        }
      }
      // The copy, under a temporary name in the target folder.
      fs::path temp;
      std::string sha;
      std::error_code ec;
      for (int attempt = 0; attempt < MAX_TEMP_ATTEMPTS; ++attempt) {
        // It lies in the target's own folder so that the later rename stays within one file
        // system; a rename cannot cross to another.
        temp = folder / (std::string(TEMP_PREFIX) + random_tag() + "-" + dst->filename().string());
        ec = fs_.copy_hashed(*src, temp, read_size_, sha, should_cancel, /*flush=*/false);
        if (ec != std::errc::file_exists) break;
      }
      auto drop_temp = [&] {
        FileStat t;
        if (!fs_.lstat(temp, t)) fs_.remove_file(temp);
      };
      if (ec) {
        // After file_exists on all 16 attempts the file under the last name belongs to someone
        // else and must stay.
        if (ec != std::errc::file_exists) drop_temp();
        if (ec == std::errc::operation_canceled) return Outcome::cancelled;
        if (is_disk_full(ec)) return Outcome::disk_full;
        error = "cannot copy: " + ec.message();
        return Outcome::failed;
      }
      // What was read must be what the comparison saw, and what was written what was read.
      FileStat after, copy;
      // Catches an edit that kept both size and time, such as aaaa turned into AAAA with the old
      // time restored.
      if (op.src.full_hash && sha != *op.src.full_hash) {
        drop_temp();
        error = "the source changed since the comparison";
        return Outcome::skipped_changed;
      }
      // The source can be written to while it is read, which would leave a mix of old and new
      // bytes in the copy. This is also the check that remains when the comparison had no hash.
      if (fs_.lstat(*src, after) || after.size != s.size || after.mtime != s.mtime) {
        drop_temp();
        error = "the source changed while it was copied";
        return Outcome::skipped_changed;
      }
      std::string copy_sha;
      if (auto bad = fs_.lstat(temp, copy)) {
        drop_temp();
        error = "cannot check the copy: " + bad.message();
        return Outcome::failed;
      }
      if (auto bad = fs_.hash_file(temp, read_size_, copy_sha)) {
        drop_temp();
        error = "cannot check the copy: " + bad.message();
        return Outcome::failed;
      }
      if (copy.size != s.size || copy_sha != sha) {
        drop_temp();
        error = "the copy does not match the source";
        return Outcome::failed;
      }
      // Publish without replace: the first free name, found again when taken meanwhile.
      const fs::path first = op.tag.empty() ? *dst : tagged(*dst, op.tag);
      int n = 1;
      target = first;
      for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
        FileStat t;
        const std::error_code probe = fs_.lstat(target, t);  // a dangling link takes the name
        if (!probe) {
          target = numbered(*dst, op.tag, ++n);
          continue;
        }
        if (probe != std::errc::no_such_file_or_directory) {
          drop_temp();
          error = "cannot check the target: " + probe.message();
          return Outcome::failed;
        }
        // The name was free a moment ago but may be taken by now. file_exists leaves target as it
        // is, and the next round's probe finds it taken and moves to the next number.
        ec = fs_.rename_no_replace(temp, target);
        if (!ec) break;
        if (ec != std::errc::file_exists) {
          drop_temp();
          error = "cannot publish the copy: " + ec.message();
          return Outcome::failed;
        }
      }
      if (ec) {
        drop_temp();
        error = "no free name for the copy";
        return Outcome::failed;
      }
      // The inventory row, present at once, with the hash it was checked against.
      FileStat published;
      fs_.lstat(target, published);
      db::CopiedFile row;
      row.drive_id = op.dest_drive_id;
      // Stored relative and with "/" between parts, the form join_under() splits, and taken from
      // target, so a numbered name is recorded as it really is.
      row.relative_path = target.lexically_relative(dst_root).generic_string();
      row.name = target.filename().string();
      const std::string ext = file_extension(row.name);
      row.extension = ext;
      row.category = std::string(category_of_extension(ext));
      row.size_bytes = published.size;
      row.mtime = published.mtime;
      row.ctime = published.ctime;
      row.inode = static_cast<std::int64_t>(published.ino);
      new_id = repos_.files.record_copy(row);
      repos_.files.set_hashes(new_id, std::nullopt, sha);
      return Outcome::done;
    };

    outcome = run();
    const std::string src_text = src ? src->string() : op.src.relative_path;
    // Nothing was copied, so a missing source is just counted: no audit row, report row or
    // progress call, and a run made of these alone writes no report.
    if (outcome == Outcome::skipped_gone) {
      result.skipped += 1;
      continue;
    }
    if (outcome == Outcome::cancelled) {
      result.cancelled = true;
      break;
    }
    // Counted here, and the test on disk_full further down keeps it from counting twice. The op
    // still gets its rows and a flush before the loop stops on stopped_reason.
    if (outcome == Outcome::disk_full) {
      result.failed += 1;
      result.stopped_reason = fmt::format(
          "{} is full; stopped after copying {} file(s).", dst_drive->second.label, result.copied);
      error = "the destination is full";
    }
    std::string status = "done";
    if (outcome == Outcome::done) {
      result.copied += 1;
      result.copied_bytes += op.src.size_bytes;
    } else if (outcome == Outcome::skipped_changed) {
      result.skipped += 1;
      result.changed_sources.push_back(ReconcileIssue{src_text, error});
      status = "skipped";
    } else {
      if (outcome != Outcome::disk_full) result.failed += 1;
      status = "failed";
      logger().warning("reconcile copy failed",
                       {{"src", src_text}, {"target", dst ? dst->string() : ""}, {"error", error}});
    }
    // A done op names the file it really made, say p~copy-2.txt; others name the path they aimed
    // for, or nothing when that path was refused.
    const std::string to_text = outcome == Outcome::done ? target.string() : (dst ? dst->string() : "");
    repos_.file_actions.record("copy", op.src.file_id, std::nullopt, src_text,
                               to_text.empty() ? std::nullopt : std::optional<std::string>(to_text),
                               op.src.size_bytes, status,
                               outcome == Outcome::done
                                   ? fmt::format("reconcile {}", op.direction)
                                   : fmt::format("reconcile {}: {}", op.direction, error));
    if (outcome == Outcome::done) {
      unflushed.emplace(op.dest_drive_id, dst_root);
      group_files += 1;
      group_bytes += op.src.size_bytes;
    }
    // Other outcomes flush at once, which commits their audit rows along with the copies waiting
    // before them. Time is tested just here, between ops, so one long copy can hold a group open
    // beyond five seconds.
    if (group_files >= FLUSH_EVERY_FILES || group_bytes >= FLUSH_EVERY_BYTES ||
        outcome != Outcome::done ||
        std::chrono::steady_clock::now() - group_started >= FLUSH_EVERY_TIME) {
      flush();
    }
    rows.push_back(ReportRow{op.direction, fs::path(to_text).filename().string(), src_text,
                             to_text, op.src.size_bytes, !op.tag.empty(), status});
    if (on_progress) on_progress(static_cast<std::int64_t>(index) + 1, total);
    if (result.stopped_reason) break;
  }

  // Reached by the breaks above as well, so a cancelled or stopped run also syncs and commits what
  // it copied.
  flush();
  if (reports_dir_ && !rows.empty()) result.report_path = write_report(*reports_dir_, plan.mode, rows);
  return result;
}

}  // namespace pilvar::compare
