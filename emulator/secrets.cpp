#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <charconv>
#include <vector>

#include "state.h"

namespace emulator {

namespace {

// Enough to make guessing from a leaked file slow, few enough that a sign-in stays quick for
// the tests that sign in many times.
constexpr int kIterations = 100'000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
const char kScheme[] = "pbkdf2-sha256";

std::string hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

bool unhex(std::string_view s, std::vector<unsigned char>& out) {
  if (s.size() % 2 != 0)
    return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2)
      return false;
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

bool derive(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* key, size_t key_len) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(key_len), key) == 1;
}

}  // namespace

std::string tokenDigest(std::string_view value) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), md);
  return hex(md, sizeof md);
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hashPassword(std::string_view password) {
  std::vector<unsigned char> salt;
  unhex(randomHex(kSaltBytes), salt);
  unsigned char key[kKeyBytes];
  if (!derive(password, salt, kIterations, key, sizeof key))
    return {};  // matches no password
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" +
         hex(salt.data(), salt.size()) + "$" + hex(key, sizeof key);
}

bool checkPassword(std::string_view password, std::string_view hash) {
  // scheme $ iterations $ salt $ key
  std::string_view parts[4];
  size_t n = 0;
  while (n < 4) {
    size_t cut = n < 3 ? hash.find('$') : std::string_view::npos;
    if (n < 3 && cut == std::string_view::npos)
      return false;
    parts[n++] = hash.substr(0, cut);
    hash = cut == std::string_view::npos ? std::string_view() : hash.substr(cut + 1);
  }
  int iterations = 0;
  auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  std::vector<unsigned char> salt, want;
  if (parts[0] != kScheme || ec != std::errc() || p != parts[1].data() + parts[1].size() ||
      iterations < 1 || iterations > 10'000'000 || !unhex(parts[2], salt) || salt.empty() ||
      !unhex(parts[3], want) || want.empty() || want.size() > 64) {
    return false;
  }
  unsigned char got[64];
  if (!derive(password, salt, iterations, got, want.size()))
    return false;
  return CRYPTO_memcmp(got, want.data(), want.size()) == 0;
}

}  // namespace emulator
