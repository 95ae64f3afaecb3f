#include "pilvar/util/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pilvar/util/test_temp_dir.h"

namespace pilvar {
namespace {

TEST(FileLock, OneHolderAtATimeAcrossOpensAndProcesses) {
  test_support::TempDir tmp;
  const auto path = tmp.path() / "inventory.lock";
  std::optional<FileLock> first = FileLock::try_exclusive(path);
  ASSERT_TRUE(first.has_value());
  // A second open in this process is another open file description: it conflicts.
  EXPECT_FALSE(FileLock::try_exclusive(path).has_value());
  // So does another process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(FileLock::try_exclusive(path).has_value() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took a held lock";

  FileLock moved = std::move(*first);
  first.reset();  // the moved-from lock gives nothing up
  EXPECT_FALSE(FileLock::try_exclusive(path).has_value());
  moved.release();
  std::optional<FileLock> again = FileLock::try_exclusive(path);
  EXPECT_TRUE(again.has_value());
}

TEST(FileLock, AFileThatCannotBeMadeThrows) {
  test_support::TempDir tmp;
  EXPECT_THROW(FileLock::try_exclusive(tmp.path() / "missing" / "x.lock"), std::system_error);
}

}  // namespace
}  // namespace pilvar
