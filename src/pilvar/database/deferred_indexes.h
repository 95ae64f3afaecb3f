// Building the size-keyed indexes of `files` after a bulk load instead of row by row.
//
// A first scan inserts its rows in walk order, which is no order at all for the indexes
// keyed by size: each row costs a descent into each of them, and each batch commit rewrites
// most of their pages. When `files` has no row at all, a DeferredFileIndexes drops those
// indexes for the load and builds them again at its end in one sorted pass, which costs a
// fraction of that. They come back on every way out: finish(), the destructor, and, should
// the process die first, the next opening of the database (which creates any missing
// index). Meanwhile readers get the same answers, without the help of those indexes.
//
// Use: construct with no transaction open that should not be committed, and let no
// transaction be open at destruction that should not be committed either.
// Thread-safety: used on the thread that uses the connection, like the connection itself.
#pragma once

#include "pilvar/database/database.h"

namespace pilvar::db {

class DeferredFileIndexes {
 public:
  // Drops the indexes (and commits) only when `files` is empty; otherwise, or when that
  // fails (logged as a warning), the load runs with them as usual. Commits first.
  explicit DeferredFileIndexes(Database& db);
  // Builds them when finish() has not; an error is logged, not thrown.
  ~DeferredFileIndexes();
  DeferredFileIndexes(const DeferredFileIndexes&) = delete;
  DeferredFileIndexes& operator=(const DeferredFileIndexes&) = delete;

  // Builds the dropped indexes and commits what is pending with them; errors propagate.
  // Does nothing the second time, or when nothing was dropped.
  void finish();
  bool deferred() const { return deferred_; }

 private:
  Database& db_;
  bool deferred_ = false;
};

}  // namespace pilvar::db
