#include "pilvar/database/repositories/bundle.h"

#include <gtest/gtest.h>

#include "pilvar/database/test_support.h"

namespace pilvar::db {
namespace {

// Repositories of one bundle share its connection, so a caller's batch spans all of them
// and one commit publishes it; a bundle over another connection sees it only then.
TEST(RepositoryBundle, RepositoriesShareOneConnection) {
  test::TempDir tmp;
  Database main_db(tmp.path() / "pilvar.db");
  Database job_db(tmp.path() / "pilvar.db");
  RepositoryBundle ui(main_db);
  RepositoryBundle job(job_db);
  EXPECT_EQ(&job.db, &job_db);

  Drive d;
  d.identity_hash = "h";
  d.label = "Disk";
  const std::int64_t drive_id = *job.drives.upsert(d).id;
  job.folders.upsert(drive_id, ".", std::nullopt, 0, std::nullopt);  // no commit
  EXPECT_EQ(test::count(job.db, "SELECT count(*) FROM folders"), 1);
  EXPECT_TRUE(ui.folders.top_folders().empty());
  job.scans.create(drive_id, "/mnt", "full");  // commits the folder too
  EXPECT_EQ(ui.folders.top_folders().size(), 1u);
  EXPECT_EQ(ui.drives.list_all().size(), 1u);
}

}  // namespace
}  // namespace pilvar::db
