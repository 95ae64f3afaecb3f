// PilvarService: integrity verification (the job, its summary and its issue list).
#include <fmt/format.h>

#include <filesystem>

#include "pilvar/integrity/verifier.h"
#include "pilvar/services/app_service.h"

namespace pilvar::services {

namespace fs = std::filesystem;

// Runs the integrity check as a background job and reads its results back. The job hands the
// chosen drives to the verifier, which reports progress into the shared job state, and the counts
// of its report become one status line. The summary and the issue list are separate database reads
// that start no job, so they show whatever is stored at the time of the call.
std::string PilvarService::_integrity_message(std::int64_t drift, std::int64_t verified,
                                              std::int64_t baselined, std::int64_t unreadable,
                                              std::int64_t skipped) {
  std::string text = fmt::format("{} \u00b7 {} ok \u00b7 {} baselined \u00b7 {} unreadable",
                                 drift > 0 ? group_digits(drift) + " CORRUPTED"
                                           : std::string("No corruption found"),
                                 group_digits(verified), group_digits(baselined),
                                 group_digits(unreadable));
  // Left out when zero: with 3 baselined, 0 unreadable and 1 skipped the line ends in "3 baselined
  // · 0 unreadable · 1 skipped (not connected)".
  if (skipped > 0) text += fmt::format(" \u00b7 {} skipped (not connected)", group_digits(skipped));
  return text;
}

bool PilvarService::start_verify_integrity(std::vector<std::int64_t> drive_ids) {
  // The job may run on after this call returns, so it shares ownership of the settings. The
  // volumes go in as a plain pointer and must stay alive until the job ends.
  std::shared_ptr<Settings> shared = ctx_.settings;
  const platform::Volumes* vols = &volumes();
  return jobs_->start(
      "integrity", "Verifying integrity",
      [shared, vols, scope = std::move(drive_ids)](db::Database& database, SharedJobState& state,
                                                   const StopTest& stop) {
        db::RepositoryBundle repos(database);
        state.set_phase("integrity");
        integrity::IntegrityVerifier verifier(repos, shared->snapshot(), vols);
        const integrity::IntegrityReport r = verifier.verify(
            scope,
            [&state](std::int64_t done, std::int64_t total) {
              state.update([&](JobState& s) {
                s.done_units = done;
                s.total_units = total;
                s.message = "Verifying integrity: " + group_digits(done) + "/" + group_digits(total);
              });
            },
            stop);
        const std::string text =
            _integrity_message(r.drift, r.verified, r.baselined, r.unreadable, r.skipped);
        // A cancelled run still reports the counts it reached, marked by the prefix.
        state.set_message(r.cancelled ? "Stopped \u00b7 " + text : text);
      });
}

nlohmann::ordered_json PilvarService::integrity_summary() const {
  return _read([](db::RepositoryBundle& repos) {
    nlohmann::ordered_json out = repos.integrity.summary();
    out["baseline_files"] = repos.files.baseline_count();
    return out;
  });
}

std::vector<db::Row> PilvarService::integrity_issues(const std::string& kind,
                                                     std::int64_t limit) const {
  return _read([&](db::RepositoryBundle& repos) {
    std::vector<db::Row> rows = repos.integrity.issues(kind, limit);
    for (db::Row& row : rows) {
      const std::string mount = row["mount_path"].is_string() ? row["mount_path"].get<std::string>() : "";
      const std::string rel =
          row["relative_path"].is_string() ? row["relative_path"].get<std::string>() : "";
      // The path "." stands for the drive's own folder, so mount "/d" gives "/d" and not "/d/.".
      // With only one of the two parts known that part is used alone; with neither, the result is
      // an empty string.
      if (!mount.empty() && !rel.empty()) {
        row["abs_path"] = rel == "." ? mount : (fs::path(mount) / rel).string();
      } else {
        row["abs_path"] = mount.empty() ? rel : mount;
      }
    }
    return rows;
  });
}

}  // namespace pilvar::services
