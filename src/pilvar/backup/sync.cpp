/*
 * Decides which master folders may be mirrored onto one backup folder, and then mirrors them with
 * rsync. build_plan turns drives and roles into a SyncPlan, using pair_problem to sort pairs into
 * accepted and refused ones. run_sync asks pair_problem again, lets prepare_destination create the
 * folder and its marker, and hands the command from rsync_args to run_stream. A check returns
 * nothing when all is well, otherwise the reason as text, which travels on into warnings, problems
 * and pair results. The marker ties the steps together: prepare_destination writes it, rsync keeps
 * it, and the next check accepts a filled folder only because of it.
 */
#include "pilvar/backup/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pilvar/backup/roles.h"
#include "pilvar/backup/run_stream.h"
#include "pilvar/platform/location_check.h"

namespace pilvar::backup {

namespace {

namespace fs = std::filesystem;

// Lowers ASCII letters only: "Photos" and "photos" meet, while "É" and "é" stay different because
// their bytes lie outside A to Z.
std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "/a///" becomes "/a/", and "/" stays "/". An empty path would also become "/", so callers must
// pass a real one.
std::string with_one_slash(std::string_view p) {
  std::string s(p);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/";
}

// The first `n` characters (code points) of UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The loop
    // stops at the first byte of character n+1 and never splits one: "éa" cut to 1 keeps both
    // bytes of "é".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return s.substr(0, i);
}

// The identity line must keep exactly the form that marker_is_ours compares with, or existing
// mirrors would be refused as foreign.
std::string marker_text(const RsyncPair& pair) {
  return "Pilvar mirror\nidentity=" + pair.identity + "\nlabel=" + pair.label + "\n";
}

// True when the marker in `dest` names this pair's drive.
bool marker_is_ours(const std::string& dest, const RsyncPair& pair) {
  std::ifstream in(fs::path(dest) / std::string(MIRROR_MARKER));
  // A missing or unreadable marker counts as not ours, so a filled folder is refused when in
  // doubt.
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // The whole line must match, so identity "ident-1" does not accept the marker of "ident-12".
    if (line == "identity=" + pair.identity) return true;
  }
  return false;
}

// Judges the backup root alone, for build_plan and pair_problem alike. The first check must come
// first because the later ones dereference onsite_root. A master lying inside the root is not
// caught here, but by the overlap check in pair_problem.
std::optional<std::string> root_problem(const SyncPlan& plan, const platform::Volumes& volumes,
                                        const std::optional<std::string>& root_uuid) {
  if (!plan.onsite_root) return std::string("no onsite backup folder");
  const platform::LocationState st = platform::location_state(*plan.onsite_root, root_uuid, volumes);
  if (st != platform::LocationState::online) {
    return "the onsite backup folder " + *plan.onsite_root + " " +
           std::string(platform::describe_location_state(st));
  }
  for (const std::string& m : plan.master_paths) {
    if (platform::path_within(*plan.onsite_root, m)) {
      return "the onsite backup folder lies inside the master folder " + m;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string label_dir(std::string_view label) {
  std::string s(label);
  // A slash left in the name would mean a nested folder, and prepare_destination creates only one
  // level.
  for (char& c : s) {
    if (c == '/') c = '_';
  }
  // Unlike std::isspace, this does not depend on the locale and accepts the negative char values
  // that UTF-8 bytes can have.
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  s = s.substr(a, b - a);
  // With an empty name the destination would be the backup root itself, and --delete would then
  // work on all mirrors in it.
  return s.empty() ? "folder" : s;
}

std::vector<std::string> rsync_args(std::string_view src, std::string_view dest, bool dry_run) {
  std::vector<std::string> args = {"rsync", "-a", "--delete", "-v"};
  if (dry_run) args.push_back("-n");
  // The marker does not come from the source, so --delete would remove it without this filter. The
  // leading slash ties the rule to the top folder of the transfer.
  args.push_back("--filter=P /" + std::string(MIRROR_MARKER));
  // The slash after the source makes rsync copy the folder's contents; without it the files would
  // land in a further subfolder of the destination.
  args.push_back(with_one_slash(src));
  args.push_back(with_one_slash(dest));
  return args;
}

// Returns the first reason found and creates nothing itself, so it also serves dry runs.
std::optional<std::string> pair_problem(const RsyncPair& pair, const SyncPlan& plan,
                                        const platform::Volumes& volumes) {
  const platform::LocationState st = platform::location_state(pair.src, pair.volume_uuid, volumes);
  if (st != platform::LocationState::online) {
    return pair.src + " " + std::string(platform::describe_location_state(st));
  }
  // An unplugged drive can leave an empty mount folder behind, and mirroring that with --delete
  // would empty the backup. With a count of 0 an empty source is accepted.
  if (pair.inventory_files > 0 && platform::folder_is_empty(pair.src)) {
    return pair.src + " is empty but the inventory lists " + std::to_string(pair.inventory_files) +
           " files there — is its drive plugged in?";
  }
  if (auto root = root_problem(plan, volumes, plan.onsite_volume_uuid)) return root;
  // A destination inside the source would be copied into itself; a source inside the destination
  // could be deleted as a surplus folder.
  if (platform::path_within(pair.dest, pair.src)) return std::string("the destination lies inside the source");
  if (platform::path_within(pair.src, pair.dest)) return std::string("the source lies inside the destination");
  // Looks at every master, not just this pair's own, since --delete in the destination could also
  // hit another one.
  for (const std::string& m : plan.master_paths) {
    if (platform::path_within(pair.dest, m) || platform::path_within(m, pair.dest)) {
      return "the destination " + pair.dest + " overlaps the master folder " + m;
    }
  }
  std::error_code ec;
  // Does not follow links, so a symbolic link at the destination is refused even when it points to
  // a folder. A destination that does not exist yet passes.
  const fs::file_status ds = fs::symlink_status(pair.dest, ec);
  if (!ec && fs::exists(ds)) {
    if (!fs::is_directory(ds)) return pair.dest + " exists and is not a folder";
    if (!platform::folder_is_empty(pair.dest) && !marker_is_ours(pair.dest, pair)) {
      return pair.dest + " already holds files that are not the mirror of " + pair.label +
             " — empty or rename that folder first";
    }
  }
  return std::nullopt;
}

SyncPlan build_plan(const std::vector<PlanDrive>& drives, const LocationRoles& roles,
                    const std::optional<std::string>& offsite_script,
                    const platform::Volumes& volumes) {
  SyncPlan plan;
  std::vector<const PlanDrive*> masters, targets;
  for (const PlanDrive& d : drives) {
    // Dropped before the roles are read, so a drive without a path neither becomes the backup
    // target nor counts as a master.
    if (!d.mount_path || d.mount_path->empty()) continue;
    const LocationRole role = role_of(roles, d.id);
    if (role == LocationRole::master) masters.push_back(&d);
    if (role == LocationRole::onsite_backup) targets.push_back(&d);
  }
  // Must be filled before root_problem and pair_problem are called, as both read it from the plan.
  for (const PlanDrive* m : masters) plan.master_paths.push_back(platform::normal_path(*m->mount_path));
  if (masters.empty()) plan.warnings.push_back("No folders tagged Master — nothing to mirror.");

  // Destination names, made distinct where two labels would meet.
  std::map<std::string, int> uses;
  // All labels are counted before any name is made, so each master of a colliding group gets a
  // suffix, not just the later ones: "Photos" (id 2) and "photos" (id 3) become "Photos_2" and
  // "photos_3".
  for (const PlanDrive* m : masters) ++uses[fold(label_dir(m->label))];
  const auto name_of = [&](const PlanDrive& m) {
    std::string name = label_dir(m.label);
    if (uses[fold(name)] > 1) name += "_" + std::to_string(m.id);
    return name;
  };
  for (const PlanDrive* m : masters) {
    // Tests the source only, so a missing backup folder does not keep a master out of the offsite
    // list.
    if (platform::location_state(*m->mount_path, m->volume_uuid, volumes) ==
            platform::LocationState::online &&
        !(m->inventory_files > 0 && platform::folder_is_empty(*m->mount_path))) {
      plan.offsite_folders.emplace_back(name_of(*m), platform::normal_path(*m->mount_path));
    }
  }

  if (!targets.empty()) {
    // The first tagged drive in the given order wins; further ones are ignored without a warning.
    const PlanDrive& target = *targets.front();
    plan.onsite_root = platform::normal_path(*target.mount_path);
    plan.onsite_drive_id = target.id;
    plan.onsite_volume_uuid = target.volume_uuid;
    // Checked once for all pairs, so a bad root gives one warning here, while each pair is still
    // recorded as refused below.
    const std::optional<std::string> root_bad = root_problem(plan, volumes, target.volume_uuid);
    if (root_bad) plan.warnings.push_back("Onsite mirror skipped: " + *root_bad + ".");

    // A suffixed name can still meet a plain label: "Photos" with id 2 next to a master labelled
    // "Photos_2". The later one is then refused. Only accepted pairs reserve their name.
    std::map<std::string, std::string> taken;  // folded final name -> label
    for (const PlanDrive* m : masters) {
      const std::string name = name_of(*m);
      RsyncPair pair{m->label,
                     platform::normal_path(*m->mount_path),
                     (fs::path(*plan.onsite_root) / name).string(),
                     m->id,
                     m->identity,
                     m->inventory_files,
                     m->volume_uuid};
      std::optional<std::string> reason;
      if (root_bad) {
        reason = *root_bad;
      } else if (const auto t = taken.find(fold(name)); t != taken.end()) {
        reason = "its destination name " + name + " is already used by " + t->second;
      } else {
        reason = pair_problem(pair, plan, volumes);
      }
      if (reason) {
        if (!root_bad) plan.warnings.push_back("Skipped " + m->label + ": " + *reason + ".");
        plan.refused.push_back({pair.label, pair.src, pair.dest, *reason});
        continue;
      }
      taken.emplace(fold(name), m->label);
      if (uses[fold(label_dir(m->label))] > 1) {
        plan.warnings.push_back("Several masters are named like " + m->label + " — " + m->label +
                                " is mirrored to " + pair.dest + ".");
      }
      plan.onsite.push_back(std::move(pair));
    }
  } else {
    plan.warnings.push_back("No folder tagged 'Onsite backup' — onsite mirror skipped.");
  }

  if (offsite_script) {
    std::string p = *offsite_script;
    if (p.starts_with("~")) {
      const char* home = std::getenv("HOME");
      // No shell expands the path here: with HOME=/home/u, "~/b.sh" becomes "/home/u/b.sh".
      p = std::string(home ? home : "") + p.substr(1);
    }
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be examined simply leaves the
    // script unset and leads to the warning below.
    if (!p.empty() && fs::is_regular_file(p, ec)) plan.offsite_script = p;
  }
  if (!plan.offsite_script) plan.warnings.push_back("No offsite backup script found — offsite leg skipped.");
  return plan;
}

std::optional<std::string> prepare_destination(const RsyncPair& pair) {
  // mkdir creates a single level, so a vanished backup root gives an error instead of being
  // created anew. EEXIST is normal from the second run on.
  if (::mkdir(pair.dest.c_str(), 0755) != 0 && errno != EEXIST) {
    return "could not create " + pair.dest + ": " + std::strerror(errno);
  }
  const std::string marker = (fs::path(pair.dest) / std::string(MIRROR_MARKER)).string();
  if (marker_is_ours(pair.dest, pair)) return std::nullopt;
  // O_EXCL makes this fail if a marker already exists, so one naming another drive is never
  // overwritten.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return "could not write the mirror marker in " + pair.dest + ": " + std::strerror(errno);
  const std::string text = marker_text(pair);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return "could not write the mirror marker in " + pair.dest;
  return std::nullopt;
}

// Works through the pairs in plan order. A refused or failed pair is noted and the next one still
// runs, whereas a cancellation returns at once with the results so far.
SyncOutcome run_sync(const SyncPlan& plan, bool dry_run, const SyncCallbacks& cb,
                     const platform::Volumes& volumes) {
  SyncOutcome out;
  const auto say = [&](const std::string& m) {
    if (cb.message) cb.message(m);
  };
  const auto stop = [&] { return cb.cancelled && cb.cancelled(); };
  for (const RefusedPair& r : plan.refused) {
    out.problems.push_back(r.label + " (refused: " + r.reason + ")");
    out.pairs.push_back({r.label, r.src, r.dest, "refused", r.reason});
  }
  // Two pairs and a script give 3. The minimum of 1 spares a callback that divides by the total
  // from dividing by zero.
  const std::int64_t total =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(plan.onsite.size()) + (plan.offsite_script ? 1 : 0));
  std::int64_t done = 0;
  const auto step = [&] {
    ++done;
    if (cb.progress) cb.progress(done, total);
  };
  if (cb.progress) cb.progress(0, total);

  if (!plan.onsite.empty() && !on_search_path("rsync")) {
    say("rsync not found — onsite mirror skipped");
    out.problems.push_back("rsync not found");
  } else {
    for (const RsyncPair& pair : plan.onsite) {
      if (stop()) {
        out.cancelled = true;
        return out;
      }
      say("Mirroring " + pair.label + " → onsite");
      // Drives may have been unplugged or changed since the plan was built. A dry run stops at
      // this check and leaves the destination uncreated.
      std::optional<std::string> problem = pair_problem(pair, plan, volumes);
      if (!problem && !dry_run) problem = prepare_destination(pair);
      if (problem) {
        say("Skipped " + pair.label + ": " + *problem);
        out.problems.push_back(pair.label + " (refused: " + *problem + ")");
        out.pairs.push_back({pair.label, pair.src, pair.dest, "refused", *problem});
        step();
        continue;
      }
      const int code = run_stream(
          rsync_args(pair.src, pair.dest, dry_run),
          [&](const std::string& line) { say(pair.label + ": " + cut_chars(line, 70)); }, stop);
      // run_stream reports a stop as -1. The interrupted pair gets no entry in out.pairs.
      if (code == -1) {
        out.cancelled = true;
        return out;
      }
      if (code != 0) {
        say("rsync exit " + std::to_string(code) + " for " + pair.label);
        out.problems.push_back(pair.label + " (rsync exit " + std::to_string(code) + ")");
        out.pairs.push_back({pair.label, pair.src, pair.dest, "failed",
                             "rsync exit " + std::to_string(code)});
      } else {
        ++out.mirrored;
        out.pairs.push_back(
            {pair.label, pair.src, pair.dest, dry_run ? "previewed" : "mirrored", std::nullopt});
      }
      step();
    }
  }

  if (plan.offsite_script && !stop()) {
    say("Running offsite backup…");
    std::vector<std::string> args = {"bash", *plan.offsite_script};
    // Whether nothing is written now depends on the script honouring this argument.
    if (dry_run) args.push_back("--dry-run");
    RunOptions options;
    std::string folders;
    // One line per master, name and path parted by a tab, such as "Photos\t/mnt/photos\n".
    for (const auto& [name, path] : plan.offsite_folders) folders += name + "\t" + path + "\n";
    options.env.push_back("PILVAR_MASTER_FOLDERS=" + folders);
    if (plan.manifest_path) options.env.push_back("PILVAR_OFFSITE_MANIFEST=" + *plan.manifest_path);
    const int code = run_stream(
        args, [&](const std::string& line) { say("offsite: " + cut_chars(line, 70)); }, stop,
        options);
    if (code == -1) {
      out.cancelled = true;
      return out;
    }
    // Stays empty when the script was not run or was stopped, which tells those cases from exit
    // code 0.
    out.offsite_exit = code;
    if (code != 0) out.problems.push_back("offsite script (exit " + std::to_string(code) + ")");
    step();
  } else if (plan.offsite_script) {
    // Reached only when the stop was requested before the script could start.
    out.cancelled = true;
  }
  return out;
}

std::string sync_final_message(const SyncOutcome& outcome, bool dry_run) {
  std::string list;
  for (const std::string& p : outcome.problems) list += (list.empty() ? "" : "; ") + p;
  if (dry_run) {
    return outcome.problems.empty() ? "Dry run complete — nothing written"
                                    : "Dry run complete — nothing written · problems: " + list;
  }
  return outcome.problems.empty() ? "Synchronized" : "Synchronized with problems: " + list;
}

}  // namespace pilvar::backup
