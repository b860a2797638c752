/*
 * Wraps OpenSSL for hashing, random bytes, Base64, random identifiers, AES-256-GCM and
 * password-based key derivation. Binary results travel as raw bytes in std::string, and only the
 * functions that go through ToHex or Base64Encode give printable text. Failures follow two
 * patterns: operations that produce data throw, while Base64Decode and AesGcmOpen, which take
 * outside input, return nothing.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "util/text.h"

namespace engram {
namespace {
// These two sizes fix the sealed layout of nonce, tag, ciphertext. Changing either makes data
// sealed earlier unreadable.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return ToHex(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Asking for 0 bytes skips the generator and gives an empty string. A failing generator throws,
  // so callers never go on with the zero-filled buffer.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string RandomHex(std::size_t n_bytes) { return ToHex(RandomBytes(n_bytes)); }

std::string Base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (c == '=') {
      // With 8 characters, '=' may stand only at index 6 or 7.
      if (i + 2 < text.size()) return std::nullopt;  // '=' only in the last two places
      ++pad;
      continue;
    }
    // Once a '=' was seen, only another may follow, so "AB=C" is refused. White space and line
    // breaks fail here too.
    if (!ok || pad) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" decodes to 3 bytes, and taking off the 2
  // pads leaves the single byte "M".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string NewGuidN() {
  std::string b = RandomBytes(16);
  // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  return ToHex(b);
}

std::string NewGuid() {
  std::string h = NewGuidN();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string AesGcmSeal(std::string_view key32, std::string_view plaintext) {
  if (key32.size() != 32) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
  // Each call draws a fresh nonce, since using one twice under the same key breaks GCM. Sealing
  // the same text twice therefore gives different results.
  std::string nonce = RandomBytes(kNonce);
  std::string cipher(plaintext.size(), '\0');
  unsigned char tag[kTag];
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key32.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + len, &len) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1)
    throw std::runtime_error("AES-GCM encryption failed");
  // The ciphertext is as long as the plaintext, so 5 bytes seal to 12 + 16 + 5 = 33. AesGcmOpen
  // cuts the parts apart in this order.
  return nonce + std::string(reinterpret_cast<char*>(tag), kTag) + cipher;
}

std::optional<std::string> AesGcmOpen(std::string_view key32, std::string_view sealed) {
  // Exactly 28 bytes is allowed and stands for an empty plaintext.
  if (key32.size() != 32 || sealed.size() < kNonce + kTag) return std::nullopt;
  std::string_view nonce = sealed.substr(0, kNonce);
  std::string tag(sealed.substr(kNonce, kTag));
  std::string_view cipher = sealed.substr(kNonce + kTag);
  std::string plain(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag has to be set before the final call, which checks it. Until that succeeds the bytes in
  // plain are unverified, so a wrong key or altered data gives nothing rather than partial text.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key32.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) !=
          1)
    return std::nullopt;
  return plain;
}

// The same output needs the same salt, iteration count and length again, so a caller that stores
// the result must be able to supply all three later.
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t out_len) {
  std::string out(out_len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out_len),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Different lengths return at once. For equal lengths, the time does not depend on where the
  // first difference lies.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace engram
