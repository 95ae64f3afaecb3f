// ASCII case folding: only A-Z change; every other byte (UTF-8 sequences included) passes
// through unchanged, whatever locale the process runs in (the desktop window's toolkit sets
// the user's locale, under which std::tolower may change single bytes of other encodings).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace pilvar {

inline void ascii_lower_in_place(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  ascii_lower_in_place(out);
  return out;
}

}  // namespace pilvar
