// The server-form password file "server_auth.json" in the application-support folder:
// a salted PBKDF2-HMAC-SHA256 hash of the password and the secret that signs the
// browsers' login cookies.
//
// File format: a JSON object, two-space indentation, mode 0600, holding
//   "salt"           32 lower-case hex characters (16 random bytes, new for every password)
//   "hash"           64 lower-case hex characters (PBKDF2-HMAC-SHA256, 200000 rounds, 32 bytes)
//   "session_secret" 43 characters of URL-safe Base64 without "=" (32 random bytes)
// Keys the file already holds survive a write. A missing, unreadable or damaged file
// counts as empty (no password, no secret); auth_file_problem says which it was.
//
// Thread-safety: every function reads the file afresh; reads may run on any thread.
// Writers (set_password, the first session_secret) are meant to run before or outside
// request handling; each write replaces the file atomically, so a reader never sees a
// half-written file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pilvar::ui {

inline constexpr const char* AUTH_FILE_NAME = "server_auth.json";
// The server's open login sessions (see SessionStore), beside the password file.
inline constexpr const char* SESSIONS_FILE_NAME = "server_sessions.json";
inline constexpr int PBKDF2_ROUNDS = 200000;

std::filesystem::path auth_file_path(const std::filesystem::path& support_dir);

// Stores a new salt and hash for `password` and a new session secret, and forgets the
// open login sessions: every browser logged in with the old password must log in again.
// Throws std::invalid_argument "password must not be empty" for an empty password,
// std::system_error when the file cannot be written.
void set_password(const std::filesystem::path& support_dir, const std::string& password);

// Why the file, when it exists, cannot be used ("not valid JSON", "cannot open it:
// Permission denied", ...); nullopt for a readable file or none at all.
std::optional<std::string> auth_file_problem(const std::filesystem::path& support_dir);

// True when the file holds a non-empty "hash" and a non-empty "salt".
bool has_password(const std::filesystem::path& support_dir);

// True when `password` matches the stored hash. False when no password is set or the
// stored salt is not hexadecimal. The digests are compared in constant time.
bool verify_password(const std::filesystem::path& support_dir, const std::string& password);

// The stored session secret; when there is none, draws one, stores it and returns it.
// Throws std::system_error when a new secret cannot be written.
std::string session_secret(const std::filesystem::path& support_dir);

}  // namespace pilvar::ui
