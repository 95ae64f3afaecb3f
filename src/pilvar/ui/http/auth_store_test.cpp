/*
 * Checks the password store from two sides: what its functions answer, and what they leave on
 * disk. The AuthStore tests each work in a TempDir of their own, so no password, secret or session
 * list carries over from one to the next. Some tests let set_password write the file and then read
 * it back as text or JSON; others plant a file by hand and ask the store what it makes of it. The
 * expected hash comes from OpenSSL directly, not from the project's own PBKDF2 helper. The Secrets
 * tests at the end cover the hex, Base64, comparison and random helpers without touching any file.
 */
#include "pilvar/ui/http/auth_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pilvar/ui/http/secrets.h"
#include "pilvar/ui/http/test_support.h"

namespace pilvar::ui {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// True when `text` has `size` characters, each in `alphabet`.
bool made_of(const std::string& text, std::size_t size, std::string_view alphabet) {
  // The length is compared first, so a text that is too short or too long fails even when all its
  // characters are allowed.
  return text.size() == size && std::all_of(text.begin(), text.end(), [&](char c) {
           return alphabet.find(c) != std::string_view::npos;
         });
}
constexpr std::string_view LOWER_HEX = "0123456789abcdef";
constexpr std::string_view B64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A damaged file makes json::parse throw, which fails the calling test instead of handing it an
// empty value.
json read_json(const std::filesystem::path& p) {
  return json::parse(read_text(p));
}

// PBKDF2 computed here directly, so the test checks the file format independently.
std::string reference_hash(const std::string& password, const std::string& salt_hex) {
  // The key derivation takes the decoded salt, 16 bytes for 32 hex characters, and not the hex
  // text itself. The optional is dereferenced unchecked, so callers must pass valid hex.
  std::string salt = *from_hex(salt_hex);
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 200000, EVP_sha256(), 32, out);
  return to_hex(std::string(reinterpret_cast<char*>(out), 32));
}

TEST(AuthStore, SetPasswordWritesTheFileFormatPrivately) {
  TempDir dir;
  const mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
  set_password(dir.path(), "correct horse");
  ::umask(old_umask);

  const auto file = dir.path() / "server_auth.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries. With the
  // umask at 0 during the write, nothing but the writing code can have removed the group and other
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = read_text(file);
  // The indentation is looked for in the raw text, because parsing discards white space.
  EXPECT_NE(text.find("\n  \"hash\": "), std::string::npos) << text;  // two-space indent
  const json data = json::parse(text);
  const std::string salt = data.at("salt"), hash = data.at("hash"),
                    secret = data.at("session_secret");
  EXPECT_TRUE(made_of(salt, 32, LOWER_HEX)) << salt;
  EXPECT_TRUE(made_of(hash, 64, LOWER_HEX)) << hash;
  // 32 random bytes are 256 bits; at 6 bits a character that takes 42.67, so 43 characters once
  // the padding is left off.
  EXPECT_TRUE(made_of(secret, 43, B64URL)) << secret;
  EXPECT_EQ(hash, reference_hash("correct horse", salt));

  // Nothing but the file itself is left in the folder (no temporary files).
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AuthStore, VerifiesOnlyTheRightPasswordAndResaltsEachTime) {
  TempDir dir;
  EXPECT_FALSE(has_password(dir.path()));
  // With no file at all, even the empty password must be refused rather than match an absent hash.
  EXPECT_FALSE(verify_password(dir.path(), ""));

  set_password(dir.path(), "pässwörd");
  const json first = read_json(auth_file_path(dir.path()));
  EXPECT_TRUE(has_password(dir.path()));
  EXPECT_TRUE(verify_password(dir.path(), "pässwörd"));

  set_password(dir.path(), "pässwörd");
  const json second = read_json(auth_file_path(dir.path()));
  // The password is the same both times, so a different hash can come only from the new salt.
  EXPECT_NE(first["salt"], second["salt"]);
  EXPECT_NE(first["hash"], second["hash"]);
  // A new password ends every login made with the old one.
  EXPECT_NE(first["session_secret"], second["session_secret"]);
  EXPECT_TRUE(verify_password(dir.path(), "pässwörd"));
}

TEST(AuthStore, ReadsAFileWrittenByHand) {
  TempDir dir;
  const std::string salt = "00112233445566778899aabbccddeeff";
  // There is no session_secret here: salt and hash alone must be enough to verify a password.
  write_text(auth_file_path(dir.path()),
             json{{"salt", salt}, {"hash", reference_hash("hunter2", salt)}}.dump());
  EXPECT_TRUE(verify_password(dir.path(), "hunter2"));
  EXPECT_FALSE(verify_password(dir.path(), "hunter3"));
}

TEST(AuthStore, RefusesAnEmptyPassword) {
  TempDir dir;
  try {
    set_password(dir.path(), "");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "password must not be empty");
  }
  // The refusal must come before anything is written, so a rejected call leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(auth_file_path(dir.path())));
}

TEST(AuthStore, KeepsKeysItDoesNotKnow) {
  TempDir dir;
  write_text(auth_file_path(dir.path()), R"({"note": "kept", "session_secret": "abc"})");
  set_password(dir.path(), "pw");
  const json data = read_json(auth_file_path(dir.path()));
  EXPECT_EQ(data["note"], "kept");
  // The secret is a key the store knows, so unlike "note" it is replaced even though the file
  // already had one.
  EXPECT_NE(data["session_secret"], "abc");
  EXPECT_TRUE(made_of(data["session_secret"], 43, B64URL));
}

TEST(AuthStore, DamagedOrIncompleteFilesCountAsNoPassword) {
  // The hash has the right length and alphabet, so the cases using it are refused because of their
  // salt and not because of a malformed hash.
  const std::string hash = std::string(64, 'a');
  const std::vector<std::string> contents = {
      "not json {",
      "[]",
      "",
      R"({"hash": ")" + hash + R"("})",                   // hash without salt
      R"({"salt": "00112233445566778899aabbccddeeff"})",  // salt without hash
      R"({"salt": "", "hash": ")" + hash + R"("})",       // empty salt
      R"({"salt": 5, "hash": 7})",                        // wrong types
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    TempDir dir;
    write_text(auth_file_path(dir.path()), content);
    EXPECT_FALSE(has_password(dir.path()));
    EXPECT_FALSE(verify_password(dir.path(), ""));
  }
  // set-password then writes a fresh, working file over a damaged one.
  TempDir dir;
  write_text(auth_file_path(dir.path()), "not json {");
  set_password(dir.path(), "pw");
  EXPECT_TRUE(has_password(dir.path()));
}

TEST(AuthStore, NonHexSaltMakesEveryLoginFail) {
  TempDir dir;
  // The hash is what a reader taking the salt text as raw bytes would accept.
  const std::string salt = "zz112233445566778899aabbccddeeff";
  write_text(auth_file_path(dir.path()),
             json{{"salt", salt}, {"hash", to_hex(pbkdf2_sha256("pw", salt, 200000, 32))}}.dump());
  // has_password asks only whether both texts are non-empty, so it says yes here, while
  // verification fails because the salt cannot be decoded.
  EXPECT_TRUE(has_password(dir.path()));
  EXPECT_FALSE(verify_password(dir.path(), "pw"));
}

TEST(AuthStore, SessionSecretIsCreatedOnceAndKept) {
  TempDir dir;
  const std::string secret = session_secret(dir.path());
  EXPECT_EQ(secret.size(), 43u);
  // The second call must return the stored value; drawing again would invalidate cookies signed
  // with the first secret.
  EXPECT_EQ(session_secret(dir.path()), secret);
  struct stat st {};
  ASSERT_EQ(::stat(auth_file_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file holding just a session secret exists and is readable, yet does not count as a password
  // being set.
  EXPECT_FALSE(has_password(dir.path()));
  // Setting a password replaces it, and forgets the sessions opened under the old one.
  write_text(dir.path() / SESSIONS_FILE_NAME, R"({"sessions": {}})");
  set_password(dir.path(), "pw");
  EXPECT_NE(session_secret(dir.path()), secret);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / SESSIONS_FILE_NAME));
}

TEST(AuthStore, SaysWhyAnExistingFileCannotBeUsed) {
  TempDir dir;
  EXPECT_FALSE(auth_file_problem(dir.path()));  // no file: simply no password yet
  set_password(dir.path(), "pw");
  EXPECT_FALSE(auth_file_problem(dir.path()));
  // An empty file is reported as invalid JSON, unlike a missing one, which is no problem at all.
  // "[1]" parses, so it gets the separate reason about not being an object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json {", "not valid JSON"}, {"[1]", "not a JSON object"}, {"", "not valid JSON"}};
  for (const auto& [content, reason] : cases) {
    SCOPED_TRACE(content);
    write_text(auth_file_path(dir.path()), content);
    EXPECT_EQ(auth_file_problem(dir.path()), reason);
  }
  // The regular file has to go first, since create_directories cannot make a directory where a
  // file stands. Afterwards the password file's own path is a directory containing "sub".
  std::filesystem::remove(auth_file_path(dir.path()));
  std::filesystem::create_directories(auth_file_path(dir.path()) / "sub");
  const std::optional<std::string> folder = auth_file_problem(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "not a regular file");
}

TEST(Secrets, EncodingsRoundTrip) {
  // Lengths 0 to 4 cover each remainder modulo 3 that Base64 treats differently. The last value is
  // given its length explicitly because it contains a zero byte, which would otherwise end the
  // string.
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\xff\xfe\x00\x01", 4)}) {
    EXPECT_EQ(from_base64url(base64url(bytes)), bytes);
    EXPECT_EQ(from_hex(to_hex(bytes)), bytes);
  }
  // The bits 11111011 11111111 split into 62, 63 and, filled up with two zero bits, 60, which are
  // "-", "_" and "8".
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");  // URL-safe alphabet, no padding
  EXPECT_EQ(from_base64url("a+b/"), std::nullopt);
  // An odd number of digits leaves half a byte, so the whole text is refused rather than cut
  // short.
  EXPECT_EQ(from_hex("abc"), std::nullopt);
  EXPECT_EQ(from_hex("0g"), std::nullopt);
  // Upper-case digits are accepted when reading, although to_hex writes lower case.
  EXPECT_EQ(from_hex("AbCd"), std::string("\xab\xcd"));
}

TEST(Secrets, ConstantTimeEqualComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));   // last byte differs
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));  // prefix is not equal
  EXPECT_FALSE(constant_time_equal("", "x"));
  // The argument counts bytes, not characters: 32 bytes give 64 hex digits.
  EXPECT_EQ(random_hex(32).size(), 64u);
  EXPECT_NE(random_hex(32), random_hex(32));
}

}  // namespace
}  // namespace pilvar::ui
