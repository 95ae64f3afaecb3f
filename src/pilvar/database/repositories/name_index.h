// The trigram index of file names (files_name_fts) and how far it reaches.
//
// The index is contentless: it answers which ids hold a run of characters and the search
// checks each name on its row. A row's name never changes (it is the last part of its
// unique path) and `files` ids are never reused (AUTOINCREMENT), so the index only has to
// take in new rows, and it does so in bulk: it holds every row with an id up to a mark kept
// in `settings`, and the rows above the mark are "waiting". Searches read the waiting rows
// themselves (a rowid range), so they are right at every moment, only slower while many
// rows wait. No trigger is involved: a trigger on `files` would make every insert of a scan
// keep a statement journal, which doubled the cost of a first scan.
//
// Thread-safety: functions use the connection given, on its thread.
#pragma once

#include <cstdint>

#include "pilvar/database/database.h"

namespace pilvar::db {

// The settings key holding the highest id whose name the index holds.
inline constexpr const char* NAME_INDEX_MARK_KEY = "files_name_indexed_through";
// An SQL expression for that id (0 when the key is absent: nothing indexed yet).
inline constexpr const char* NAME_INDEX_MARK_SQL =
    "(SELECT COALESCE(MAX(CAST(value AS INTEGER)), 0) FROM settings"
    " WHERE key = 'files_name_indexed_through')";

// Takes the waiting rows into the index, in one statement, when at least `min_waiting` ids
// lie above the mark (0: always). Leaves its writes to the caller's commit.
void index_waiting_names(Database& db, std::int64_t min_waiting);

// Removes from the index the names of the next `limit` rows of a drive (by id), before the
// caller deletes those same rows. Rows above the mark were never indexed and are left
// alone. A contentless index forgets an entry only when given the exact name it was
// indexed with, which the row still holds here.
void unindex_names_of_drive(Database& db, std::int64_t drive_id, std::int64_t limit);

}  // namespace pilvar::db
