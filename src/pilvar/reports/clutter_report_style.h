// The Clutter Report's inline style sheet (design tokens, layout, print and narrow-screen
// rules).
//
// Thread-safety: returns a constant.
#pragma once

#include <string_view>

namespace pilvar::reports {

std::string_view clutter_report_css();

}  // namespace pilvar::reports
