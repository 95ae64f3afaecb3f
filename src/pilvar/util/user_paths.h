// The user's home directory and `~` expansion of paths typed by people or stored in
// settings.
//
// Thread-safety: thread-safe (reads the environment and the password database, which no
// part of the program changes while it runs).
#pragma once

#include <string>
#include <string_view>

namespace pilvar {

// $HOME when set and not empty, else the home directory of the current user from the
// password database, else "/".
std::string home_dir();

// `~` or `~/rest` becomes `home` or `home/rest`; `~user` and `~user/rest` use that user's
// home directory from the password database. Anything else, including an unknown user,
// is returned unchanged.
std::string expand_user(std::string_view path, std::string_view home);
std::string expand_user(std::string_view path);

}  // namespace pilvar
