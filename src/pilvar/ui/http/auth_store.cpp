#include "pilvar/ui/http/auth_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "pilvar/ui/http/secrets.h"
#include "pilvar/util/atomic_file.h"
#include "pilvar/util/log.h"

namespace pilvar::ui {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;
constexpr std::size_t SECRET_BYTES = 32;

const Logger& auth_log() {
  return get_logger("ui.auth");
}

// The file's object, or an empty object when the file is missing or damaged; `problem`,
// when given, receives why a file that exists could not be used.
json load(const fs::path& support_dir, std::string* problem = nullptr) {
  const fs::path file = auth_file_path(support_dir);
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return json::object();
  std::string why;
  try {
    if (!fs::is_regular_file(file, ec)) throw std::runtime_error("not a regular file");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open it: ") + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read it");
    json data = json::parse(text.str());
    if (!data.is_object()) throw std::runtime_error("not a JSON object");
    return data;
  } catch (const json::parse_error& e) {
    // The parser's own message quotes the text it read, which may hold the secret.
    why = "not valid JSON";
    auth_log().warning("could not read server_auth.json", {{"error", why}, {"byte", e.byte}});
  } catch (const std::exception& e) {
    why = e.what();
    auth_log().warning("could not read server_auth.json", {{"error", why}});
  }
  if (problem) *problem = why;
  return json::object();
}

// The temporary file is created with mode 0600, so the secrets are never readable by
// others, not even for a moment; chmod afterwards makes the mode exact whatever the umask.
void save(const fs::path& support_dir, const json& data) {
  const fs::path target = auth_file_path(support_dir);
  write_file_atomically(target, data.dump(2), 0600);
  if (::chmod(target.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot chmod " + target.string());
  }
}

std::string text_member(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string new_secret() {
  return base64url(random_bytes(SECRET_BYTES));
}

}  // namespace

fs::path auth_file_path(const fs::path& support_dir) {
  return support_dir / AUTH_FILE_NAME;
}

void set_password(const fs::path& support_dir, const std::string& password) {
  if (password.empty()) throw std::invalid_argument("password must not be empty");
  json data = load(support_dir);
  const std::string salt = random_bytes(SALT_BYTES);
  data["salt"] = to_hex(salt);
  data["hash"] = to_hex(pbkdf2_sha256(password, salt, PBKDF2_ROUNDS, HASH_BYTES));
  // A new password ends every login made with the old one: the cookies they hold were
  // signed with the old secret, and the sessions they name are forgotten.
  data["session_secret"] = new_secret();
  save(support_dir, data);
  std::error_code ec;
  fs::remove(support_dir / SESSIONS_FILE_NAME, ec);
}

std::optional<std::string> auth_file_problem(const fs::path& support_dir) {
  std::string problem;
  load(support_dir, &problem);
  if (problem.empty()) return std::nullopt;
  return problem;
}

bool has_password(const fs::path& support_dir) {
  json data = load(support_dir);
  return !text_member(data, "hash").empty() && !text_member(data, "salt").empty();
}

bool verify_password(const fs::path& support_dir, const std::string& password) {
  json data = load(support_dir);
  const std::string stored = text_member(data, "hash");
  const std::string salt_hex = text_member(data, "salt");
  if (stored.empty() || salt_hex.empty()) return false;
  std::optional<std::string> salt = from_hex(salt_hex);
  if (!salt) return false;
  const std::string derived = to_hex(pbkdf2_sha256(password, *salt, PBKDF2_ROUNDS, HASH_BYTES));
  return constant_time_equal(derived, stored);
}

std::string session_secret(const fs::path& support_dir) {
  json data = load(support_dir);
  std::string secret = text_member(data, "session_secret");
  if (!secret.empty()) return secret;
  secret = new_secret();
  data["session_secret"] = secret;
  save(support_dir, data);
  return secret;
}

}  // namespace pilvar::ui
