// Internal helper of the actions files (not part of the module's interface).
// Thread-safety: as the Database passed in.
#pragma once

#include "pilvar/database/database.h"

namespace pilvar::duplicates::detail {

// Runs the loop of a run. If the database fails half-way, the files already moved keep
// their audit rows: what was recorded is committed before the error goes on.
template <class Fn>
void commit_even_on_error(db::Database& db, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    try {
      db.commit();
    } catch (...) {  // the original error is the one worth reporting
    }
    throw;
  }
}

}  // namespace pilvar::duplicates::detail
