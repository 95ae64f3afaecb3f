/*
 * Resolves home directories and expands a leading `~` by plain string work, without checking that
 * the result exists. The one-argument expand_user passes home_dir() to the two-argument form,
 * which consults the password database only for a named user.
 */
#include "pilvar/util/user_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pilvar {
namespace {

// getpwnam/getpwuid are not reentrant; the _r forms keep this callable from job threads.
std::string home_from_passwd(const std::string* user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size; a record too big for
  // the buffer fails the lookup.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = user != nullptr ? getpwnam_r(user->c_str(), &pw, buf.data(), buf.size(), &found)
                                 : getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
  // pw_dir points into buf, so it must be copied into the returned string before buf is destroyed.
  return found->pw_dir;
}

}  // namespace

std::string home_dir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return h;
  std::string from_db = home_from_passwd(nullptr);
  return from_db.empty() ? std::string("/") : from_db;
}

std::string expand_user(std::string_view path, std::string_view home) {
  if (path.empty() || path[0] != '~') return std::string(path);
  const size_t slash = path.find('/');
  // For `~ann/x` slash is 4, so the name is the 3 characters after the tilde; `~/x` gives an empty
  // name.
  const std::string_view user =
      path.substr(1, slash == std::string_view::npos ? path.size() - 1 : slash - 1);
  const std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  std::string base;
  if (user.empty()) {
    base = std::string(home);
  } else {
    const std::string name(user);
    base = home_from_passwd(&name);
    if (base.empty()) return std::string(path);
  }
  // "/" as home must not give "//rest".
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/" && !rest.empty()) return std::string(rest);
  return base + std::string(rest);
}

std::string expand_user(std::string_view path) {
  return expand_user(path, home_dir());
}

}  // namespace pilvar
