/*
 * Builds a record by passing each field through csv_field, which adds the formula guard first and
 * decides on quoting afterwards.
 */
#include "pilvar/util/csv.h"

namespace pilvar {
namespace {

bool starts_like_a_formula(std::string_view value) {
  if (value.empty()) return false;
  switch (value.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string csv_field(std::string_view value) {
  std::string text;
  if (starts_like_a_formula(value)) text = "'";
  text += value;
  // Tests the guarded text, so the apostrophe lands inside the quotes: =a,b becomes '=a,b and then
  // "'=a,b". A leading tab gets the guard but needs no quotes.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_record(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += csv_field(fields[i]);
  }
  out += "\r\n";
  return out;
}

}  // namespace pilvar
