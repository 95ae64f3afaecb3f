// Small cryptographic helpers for the web server: random tokens, hex and URL-safe
// Base64 text, HMAC-SHA256, PBKDF2-HMAC-SHA256 and constant-time comparison (OpenSSL).
//
// Thread-safety: pure functions; OpenSSL's random source is thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pilvar/util/digest.h"  // to_hex

namespace pilvar::ui {

// `n` bytes from the cryptographically secure source. Throws std::runtime_error when the
// source fails (never falls back to a weaker one).
std::string random_bytes(std::size_t n);
// `n` random bytes as 2n lower-case hexadecimal characters.
std::string random_hex(std::size_t n);

// Decodes hexadecimal text (either case); nullopt for odd length or a non-hex character.
std::optional<std::string> from_hex(std::string_view hex);

// URL-safe Base64 ("-" and "_") without the trailing "=" signs.
std::string base64url(std::string_view bytes);
// Decodes the form above; nullopt for characters outside the URL-safe alphabet.
std::optional<std::string> from_base64url(std::string_view text);

// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
// Raw `length`-byte PBKDF2-HMAC-SHA256 key. Throws std::runtime_error when OpenSSL fails.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int rounds,
                          std::size_t length);

// Equality whose running time does not depend on where the texts differ (CRYPTO_memcmp).
// Texts of different lengths are unequal; only the length can leak.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace pilvar::ui
