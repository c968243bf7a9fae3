// SHA-256 for checking downloads against a published list. libcrypto is opened the first
// time a hash is made, so the commands that never verify a download do not load it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

struct evp_md_ctx_st;

namespace tolvane {

// A running hash: init, update with the bytes in order (as many pieces as the stream
// brings), then finalHex once.
class Sha256 {
 public:
  // A fresh hash. Fails only when libcrypto cannot be used:
  // "cannot load libcrypto.so.3: <reason>".
  static Result<Sha256> init();

  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Adds bytes. A failure inside libcrypto is kept and reported by finalHex.
  void update(const void* data, size_t n);
  void update(std::string_view data) { update(data.data(), data.size()); }

  // The digest as 64 lower-case hexadecimal digits. The hash is spent afterwards: a
  // second call, or one after a failed update, is an error.
  Result<std::string> finalHex();

 private:
  explicit Sha256(evp_md_ctx_st* ctx) : ctx_(ctx) {}

  evp_md_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
};

// The SHA-256 of data in one call, as 64 lower-case hexadecimal digits.
Result<std::string> sha256Hex(std::string_view data);

}  // namespace tolvane
