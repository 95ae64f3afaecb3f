// CSV writing in the form spreadsheets read without surprises: comma-separated fields,
// quoted only when they hold a comma, a double quote, CR or LF (quotes doubled inside),
// and CR LF after every record.
//
// Every field is also made safe to open in a spreadsheet: text that begins with "=", "+",
// "-", "@", a tab or a carriage return would be taken as a formula there (a file name such
// as "=HYPERLINK(...)" in a clean-up report), so such a field gets a leading "'", which
// spreadsheets show as plain text. Every CSV the program writes goes through csv_field.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pilvar {

// One field, neutralised against formulas and quoted when needed.
std::string csv_field(std::string_view value);
// One record: the fields joined with commas, followed by CR LF.
std::string csv_record(const std::vector<std::string>& fields);

}  // namespace pilvar
