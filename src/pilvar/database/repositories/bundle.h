// Every repository over one connection, under the names the engines use
// (`bundle.files`, `bundle.drives`, ...). Cheap to build: built wherever a connection is
// opened (the service's main one, each job's, each heavy read's).
//
// Thread-safety: like its Database, used by one thread at a time. The bundle refers to the
// Database and must not outlive it.
#pragma once

#include "pilvar/database/database.h"
#include "pilvar/database/repositories/changes_repository.h"
#include "pilvar/database/repositories/detection_run_repository.h"
#include "pilvar/database/repositories/drives_repository.h"
#include "pilvar/database/repositories/duplicates_repository.h"
#include "pilvar/database/repositories/file_actions_repository.h"
#include "pilvar/database/repositories/files_repository.h"
#include "pilvar/database/repositories/folders_repository.h"
#include "pilvar/database/repositories/integrity_repository.h"
#include "pilvar/database/repositories/libraries_repository.h"
#include "pilvar/database/repositories/library_repository.h"
#include "pilvar/database/repositories/media_repository.h"
#include "pilvar/database/repositories/recommendations_repository.h"
#include "pilvar/database/repositories/scans_repository.h"
#include "pilvar/database/repositories/signature_cache_repository.h"

namespace pilvar::db {

struct RepositoryBundle {
  explicit RepositoryBundle(Database& database)
      : db(database),
        drives(database),
        scans(database),
        folders(database),
        files(database),
        media(database),
        duplicates(database),
        recommendations(database),
        file_actions(database),
        changes(database),
        integrity(database),
        library(database),
        libraries(database),
        signatures(database),
        detection_runs(database) {}

  RepositoryBundle(const RepositoryBundle&) = delete;
  RepositoryBundle& operator=(const RepositoryBundle&) = delete;

  Database& db;
  DriveRepository drives;
  ScanRepository scans;
  FolderRepository folders;
  FileRepository files;
  MediaRepository media;
  DuplicateRepository duplicates;
  RecommendationRepository recommendations;
  FileActionRepository file_actions;
  FileChangeRepository changes;
  IntegrityRepository integrity;
  LibraryRepository library;
  LibrariesRepository libraries;
  SignatureCacheRepository signatures;
  DetectionRunRepository detection_runs;
};

}  // namespace pilvar::db
