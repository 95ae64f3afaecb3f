// Application constants: names, version and the build number taken from the environment.
//
// Thread-safety: immutable after static initialisation; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace pilvar {

inline constexpr std::string_view APP_NAME = "Pilvar";
inline constexpr std::string_view APP_DISPLAY_NAME = "Pilvar";
inline constexpr std::string_view APP_VERSION = "1.0.2";
inline constexpr std::string_view TAGLINE = "Your files, in a row.";

// The value of PILVAR_BUILD_NUMBER when it is set, else "1".
std::string read_build_number();

// Read once, during static initialisation of the program.
inline const std::string APP_BUILD_NUMBER = read_build_number();

}  // namespace pilvar
