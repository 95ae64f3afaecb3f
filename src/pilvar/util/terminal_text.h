// Text made safe to print on a terminal. File names may hold any byte but `/` and NUL,
// so a name with an escape sequence (clear screen, set the window title, a carriage
// return that hides what came before) would drive the user's terminal if printed raw.
// Every command-line line that shows a name or path goes through terminal_safe.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace pilvar {

// `text` with every control character written as an escape: \t, \n, \r, \x1b and the
// like for C0 and DEL, \u0080 to \u009f for C1 controls, and \xNN for each byte that is
// not part of valid UTF-8 (a lone 0x9b is a control sequence introducer to some
// terminals). Printable UTF-8, including the backslash, passes through unchanged.
std::string terminal_safe(std::string_view text);

}  // namespace pilvar
