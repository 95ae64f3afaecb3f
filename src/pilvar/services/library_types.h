// The records the library operations of the service return (JSON is made only at the API
// edge).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pilvar/database/database.h"

namespace pilvar::services {

struct LibraryInfo {
  std::int64_t id = 0;
  std::string name;
  std::string path;
  std::string strategy;
  bool dedupe = true;
  std::string created_at;
  std::string updated_at;
  std::int64_t items = 0;
  std::int64_t bytes = 0;
  bool online = false;  // a path is set and exists
};

struct LibraryStats {
  std::int64_t items = 0;
  std::int64_t bytes = 0;
  std::optional<std::int64_t> id;
  std::string name;
  std::string path;
  std::string strategy;
  bool dedupe = true;
  bool sidecars = true;
};

struct LibraryEvent {
  std::int64_t id = 0;
  std::string at;
  std::string kind;
  std::optional<std::int64_t> library_id;
  std::string library_name;
  std::string detail;
};

// One copy as the Library screen lists it.
struct LibraryItemRow {
  std::string library_path;
  std::string name;  // the copy's file name
  std::int64_t size_bytes = 0;
  std::string created_at;
  std::optional<std::string> category;     // of the source file
  std::optional<std::string> drive_label;  // of the source location
  std::optional<std::string> source_rel;   // the source's relative path
  std::optional<std::string> thumb;        // cached thumbnail name of an image
};

struct LibraryPage {
  std::vector<LibraryItemRow> rows;
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::int64_t pages = 1;
  std::int64_t offset = 0;
};

struct LibraryBrowseRequest {
  std::optional<std::string> search;
  std::optional<std::string> category;
  std::optional<std::int64_t> drive_id;
  std::optional<std::int64_t> library_id;
  std::int64_t page = 0;
  std::int64_t page_size = 100;
};

}  // namespace pilvar::services
