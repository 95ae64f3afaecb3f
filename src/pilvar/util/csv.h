// CSV writing in the form spreadsheets read without surprises: comma-separated fields,
// quoted only when they hold a comma, a double quote, CR or LF (quotes doubled inside),
// and CR LF after every record.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pilvar {

// One field, quoted when needed.
std::string csv_field(std::string_view value);
// One record: the fields joined with commas, followed by CR LF.
std::string csv_record(const std::vector<std::string>& fields);

}  // namespace pilvar
