/*
 * Computes SHA-256 digests through libcrypto's EVP interface, which is reached only through a
 * table of functions loaded at run time. init loads the table, makes a digest context and starts
 * it. update feeds bytes into that context, and finalHex finishes the digest, frees the context
 * and hex-encodes the result. The context is owned by exactly one Sha256: a move takes it over and
 * leaves the source holding null. evp() does not check the load, so it may be called only once a
 * Sha256 exists.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <utility>

#include "core/dynlib.h"

namespace tolvane {

namespace {

// <openssl/evp.h> gives the types; every call goes through this table.
// clang-format off
#define TOLVANE_EVP_FUNCTIONS(X)                                                    \
  X(EVP_MD_CTX_new, MD_CTX_new) X(EVP_MD_CTX_free, MD_CTX_free) X(EVP_sha256, sha256) \
  X(EVP_DigestInit_ex, DigestInit_ex) X(EVP_DigestUpdate, DigestUpdate)             \
  X(EVP_DigestFinal_ex, DigestFinal_ex)
// clang-format on
TOLVANE_DYNLIB_TABLE(EvpApi, evpLoaded, "libcrypto.so.3", TOLVANE_EVP_FUNCTIONS)

// The table, for code that runs only once a Sha256 exists (init saw it load).
const EvpApi& evp() {
  return *evpLoaded();
}

}  // namespace

Result<Sha256> Sha256::init() {
  // A failed load is reported with the loader's own error text, unchanged.
  const auto& loaded = evpLoaded();
  if (!loaded)
    return fail(loaded.error());
  EVP_MD_CTX* ctx = loaded->MD_CTX_new();
  if (ctx == nullptr)
    return fail("sha256: out of memory");
  // No Sha256 owns the context yet, so it must be freed here on failure or it would leak.
  if (loaded->DigestInit_ex(ctx, loaded->sha256(), nullptr) != 1) {
    loaded->MD_CTX_free(ctx);
    return fail("sha256: cannot start the digest");
  }
  return Sha256(ctx);
}

// The source is left with a null context, so its destructor frees nothing and its finalHex reports
// the digest as already taken.
Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), failed_(other.failed_) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check, a self-move would free the context and then take the freed pointer back.
  if (this != &other) {
    if (ctx_ != nullptr)
      evp().MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    failed_ = other.failed_;
  }
  return *this;
}

Sha256::~Sha256() {
  if (ctx_ != nullptr)
    evp().MD_CTX_free(ctx_);
}

void Sha256::update(const void* data, size_t n) {
  // Once failed_ is set, later bytes are dropped, because finalHex will report an error anyway.
  if (ctx_ == nullptr || failed_ || n == 0)
    return;
  if (evp().DigestUpdate(ctx_, data, n) != 1)
    failed_ = true;
}

Result<std::string> Sha256::finalHex() {
  if (ctx_ == nullptr)
    return fail("sha256: the digest was already taken");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A SHA-256 digest is 32 bytes, which finalHex turns into 64 hex digits.
  bool ok = !failed_ && evp().DigestFinal_ex(ctx_, md, &len) == 1 && len == 32;
  // The context is freed whether or not finishing succeeded, so any later call stops at the null
  // check above.
  evp().MD_CTX_free(ctx_);
  ctx_ = nullptr;
  if (!ok)
    return fail("sha256: the digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte becomes two digits, high nibble first; for example 0xA7 gives "a7".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

Result<std::string> sha256Hex(std::string_view data) {
  TRY_ASSIGN(Sha256 h, Sha256::init());
  // An error inside update surfaces only through finalHex.
  h.update(data);
  return h.finalHex();
}

}  // namespace tolvane
