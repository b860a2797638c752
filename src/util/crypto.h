#pragma once
// Hashing, encodings, random bytes and symmetric crypto (OpenSSL 3 EVP).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engram {

std::string Sha256(std::string_view data);     // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 lowercase hex characters
std::string HmacSha256(std::string_view key, std::string_view data);

// Cryptographically secure random bytes; throws std::runtime_error when the source fails.
std::string RandomBytes(std::size_t n);
std::string RandomHex(std::size_t n_bytes);

std::string Base64Encode(std::string_view data);
// Strict standard Base64 with padding; nothing for any other text.
std::optional<std::string> Base64Decode(std::string_view text);

// A new random GUID as 8-4-4-4-12 lowercase hex ("D" form), or 32 hex characters ("N" form).
std::string NewGuid();
std::string NewGuidN();

// AES-256-GCM with a 12-byte nonce and 16-byte tag. Seal returns nonce|tag|ciphertext.
// Open returns nothing when the key is wrong, the input is too short or anything was altered.
std::string AesGcmSeal(std::string_view key32, std::string_view plaintext);
std::optional<std::string> AesGcmOpen(std::string_view key32, std::string_view sealed);

// PBKDF2 with HMAC-SHA-256.
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t out_len);

// Compares in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace engram
