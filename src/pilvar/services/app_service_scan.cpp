// Scan jobs: one drive, or several back to back, followed by the analysis that keeps the
// recommendations in step with the inventory.
#include <fmt/format.h>

#include <memory>

#include "pilvar/inventory/scanner.h"
#include "pilvar/recommendations/engine.h"
#include "pilvar/services/app_service.h"
#include "pilvar/util/classify.h"

namespace pilvar::services {

namespace {

// Both jobs show this text when stopped and leave the job's error unset, so a stop does not read
// as a failure.
constexpr const char* SCAN_STOPPED = "Scan stopped";
constexpr const char* ANALYZING_MESSAGE = "Scan complete \u2014 generating recommendations\u2026";
constexpr const char* SCAN_FAILED_MESSAGE =
    "Scan failed \u2014 the folder couldn't be read (missing, unmounted, or busy). Your "
    "inventory was left unchanged; try scanning again.";

// After the scans: recommendations follow the new inventory, then the automatic Clutter
// Report and retention.
void analyze_after_scan(db::RepositoryBundle& repos, SharedJobState& state, const AppContext& ctx) {
  // No stop test reaches this function, so once the analysis has begun, a stop request no longer
  // changes how the job ends.
  state.update([](JobState& s) {
    s.phase = "analyzing";
    s.message = ANALYZING_MESSAGE;
  });
  recommendations::RecommendationEngine(repos).generate();
  PilvarService::_post_scan_reports(repos, ctx);
}

// The separator goes in front of each part but the first: "A" and "B" with ", " give "A, B", a
// single part comes back as it is, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Builds the closing text from a head and two optional clauses, each added only when its count is
// above zero. For example, 3 folders, 7 skipped files and 2 unreadable folders starting with "A/x"
// give "Scanned 3 folders", then the skipped clause, then the unreadable clause ending in "(A/x,
// …)".
std::string PilvarService::_scan_done_message(std::int64_t folder_count,
                                              std::int64_t skipped_cloud,
                                              std::int64_t unreadable_folders,
                                              const std::string& first_unreadable) {
  std::string msg = folder_count == 1 ? std::string("Scan complete")
                                      : fmt::format("Scanned {} folders", folder_count);
  if (skipped_cloud > 0) {
    msg += fmt::format(" \u00b7 skipped {} online-only cloud file(s) (not downloaded)",
                       group_digits(skipped_cloud));
  }
  // A positive count needs a non-empty first_unreadable, or the brackets have no path to show. The
  // ellipsis stands for the paths beyond the first.
  if (unreadable_folders > 0) {
    msg += fmt::format(" \u00b7 {} folder(s) could not be read and were kept as they were ({}{})",
                       group_digits(unreadable_folders), first_unreadable,
                       unreadable_folders > 1 ? ", \u2026" : "");
  }
  return msg;
}

void PilvarService::_apply_scan_progress(SharedJobState& state, const inventory::ScanProgress& p,
                                         std::string_view prefix) {
  // These stay 0 outside the walk and are written all the same, which clears the figures the
  // previous phase left in the state.
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string message;
  if (p.phase == "scanning") {
    // Only the walk is determinate: counting and finishing show as indeterminate, so the
    // bar never freezes just below 100 % during the slow index update at the end.
    done = p.files_seen;
    total = p.total_files;
    message = fmt::format("{}{} of {} files \u00b7 {} of {}", prefix, group_digits(p.files_seen),
                          group_digits(p.total_files), human_size(p.bytes_seen),
                          human_size(p.total_bytes_est));
  } else if (p.phase == "finalizing") {
    // While finalizing, current_path carries the name of the step under way rather than a file
    // path.
    message = fmt::format("{}finishing up \u2014 {}\u2026", prefix,
                          p.current_path.empty() ? "updating the index" : p.current_path);
  } else {
    // Any other phase lands here, and total_files is then the count reached so far, not a final
    // total.
    message = fmt::format("{}measuring\u2026 {} files ({}) so far", prefix,
                          group_digits(p.total_files), human_size(p.total_bytes_est));
  }
  // The lambda borrows the locals and moves message out, so update has to run it once and before
  // it returns.
  state.update([&](JobState& s) {
    s.phase = p.phase;
    s.done_units = done;
    s.total_units = total;
    s.message = std::move(message);
  });
}

// The returned bool is the answer of jobs_->start to the request, not the outcome of the scan;
// that is told through the job state.
bool PilvarService::start_scan(std::int64_t drive_id, const std::string& root,
                               const std::string& label, bool incremental,
                               std::vector<std::string> include_paths) {
  // The label has to be built before include_paths is moved into the job's lambda below, since it
  // reads the list's size.
  const std::string job_label =
      include_paths.empty() ? "Scanning " + label
                            : fmt::format("Scanning {} ({} folders)", label, include_paths.size());
  // The job holds its own share of the settings and a copy of the context, so it needs no pointer
  // to the service while it runs.
  std::shared_ptr<Settings> settings = ctx_.settings;
  return jobs_->start("scan", job_label,
                      [settings, ctx = ctx_, drive_id, root, label, incremental,
                       include_paths = std::move(include_paths)](
                          db::Database& database, SharedJobState& state, const StopTest& stop) {
                        db::RepositoryBundle repos(database);
                        inventory::Scanner scanner(repos, *settings);
                        state.set_phase("scanning");
                        inventory::ScanOptions options;
                        options.incremental = incremental;
                        options.include_paths = include_paths;
                        options.progress = [&state](const inventory::ScanProgress& p) {
                          _apply_scan_progress(state, p);
                        };
                        options.cancel = stop;
                        const inventory::ScanProgress result =
                            scanner.scan(root, drive_id, label, options);
                        // Tested before the status, so a scan cut short by a stop is neither
                        // reported as failed nor followed by the analysis.
                        if (stop()) {
                          state.set_message(SCAN_STOPPED);
                          return;
                        }
                        // Returning here skips the analysis, so the recommendations stay as they
                        // were, like the inventory.
                        if (result.status == "failed") {
                          state.update([](JobState& s) {
                            s.error = SCAN_FAILED_MESSAGE;
                            s.message = SCAN_FAILED_MESSAGE;
                          });
                          return;
                        }
                        analyze_after_scan(repos, state, ctx);
                        // Comes after the analysis, which puts its own text in message. The empty
                        // test is needed because front() on an empty vector is undefined.
                        state.set_message(_scan_done_message(
                            1, result.skipped_cloud, result.unreadable_folders,
                            result.unreadable_folder_paths.empty()
                                ? std::string()
                                : result.unreadable_folder_paths.front()));
                      });
}

bool PilvarService::start_scan_many(std::vector<ScanTarget> targets) {
  if (targets.empty()) return false;
  const std::size_t n = targets.size();
  const std::string job_label =
      n == 1 ? std::string("Scanning 1 folder") : fmt::format("Scanning {} folders", n);
  std::shared_ptr<Settings> settings = ctx_.settings;
  return jobs_->start(
      "scan", job_label,
      [settings, ctx = ctx_, targets = std::move(targets)](
          db::Database& database, SharedJobState& state, const StopTest& stop) {
        db::RepositoryBundle repos(database);
        inventory::Scanner scanner(repos, *settings);
        const std::size_t n = targets.size();
        // Labels of failed targets: removed holds those on their first scan, whose drive entry is
        // deleted, and failed those scanned before, whose entry stays.
        std::vector<std::string> removed;
        std::vector<std::string> failed;
        std::int64_t skipped_cloud = 0;
        std::int64_t unreadable_folders = 0;
        std::string first_unreadable;
        for (std::size_t i = 0; i < n; ++i) {
          const ScanTarget& t = targets[i];
          if (stop()) {
            state.set_message(SCAN_STOPPED);
            return;
          }
          // With three targets the second one shows as "[2/3] Photos: "; a lone target gets no
          // prefix.
          const std::string prefix = n > 1 ? fmt::format("[{}/{}] {}: ", i + 1, n, t.label) : "";
          state.set_phase("scanning");
          // Asked before the scan starts, so that this run's own session cannot count as an
          // earlier one.
          const bool first_scan = !repos.scans.latest_for_drive(t.drive_id).has_value();
          inventory::ScanOptions options;
          options.incremental = t.incremental;
          // Borrowing prefix is fine because the scan runs and ends within this pass of the loop.
          options.progress = [&state, &prefix](const inventory::ScanProgress& p) {
            _apply_scan_progress(state, p, prefix);
          };
          options.cancel = stop;
          const inventory::ScanProgress result = scanner.scan(t.root, t.drive_id, t.label, options);
          skipped_cloud += result.skipped_cloud;
          unreadable_folders += result.unreadable_folders;
          // Only one example path is kept for the whole job, led by its target's label, as in
          // "Photos/locked".
          if (first_unreadable.empty() && !result.unreadable_folder_paths.empty()) {
            first_unreadable = t.label + "/" + result.unreadable_folder_paths.front();
          }
          // A failed target does not end the loop; the remaining ones are still scanned.
          if (result.status == "failed") {
            if (first_scan) {
              // A folder that could never be read is not kept as an empty location.
              repos.drives.remove(t.drive_id);
              removed.push_back(t.label);
            } else {
              failed.push_back(t.label);
            }
          }
        }
        // The test in the loop runs before each target, so a stop during the last one is noticed
        // only here.
        if (stop()) {
          state.set_message(SCAN_STOPPED);
          return;
        }
        // Runs even when some targets failed, so the ones that were read still get their
        // recommendations.
        analyze_after_scan(repos, state, ctx);
        if (!removed.empty() || !failed.empty()) {
          std::vector<std::string> names = removed;
          names.insert(names.end(), failed.begin(), failed.end());
          // "add" fits only when every failure was a first scan. With A removed and B failed the
          // text reads "Couldn't read A, B".
          const char* verb = !removed.empty() && failed.empty() ? "add" : "read";
          const std::string text = fmt::format(
              "Couldn't {} {} \u2014 the folder is unreadable, often a macOS permission block. "
              "Grant Pilvar access under System Settings \u203a Privacy & Security \u203a Files "
              "and Folders (or Full Disk Access), then try again.",
              verb, join(names, ", "));
          state.update([&text](JobState& s) {
            s.error = text;
            s.message = text;
          });
          return;
        }
        state.set_message(_scan_done_message(static_cast<std::int64_t>(n), skipped_cloud,
                                             unreadable_folders, first_unreadable));
      });
}

}  // namespace pilvar::services
