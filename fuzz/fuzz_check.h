// What every harness shares: the libFuzzer entry points and the check that turns a broken
// invariant into a crash the fuzzer keeps (and the replay reports).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace tolvane_fuzz {

[[noreturn]] inline void invariantFailed(const char* file, int line, const char* cond,
                                         const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, cond);
  if (!detail.empty())
    std::fprintf(stderr, "  %s\n", detail.c_str());
  std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tolvane_fuzz

// FUZZ_CHECK(cond) or FUZZ_CHECK(cond, "what was seen: " + x): aborts when cond is false.
#define FUZZ_CHECK(cond, ...)                                                                 \
  do {                                                                                        \
    if (!(cond))                                                                              \
      ::tolvane_fuzz::invariantFailed(__FILE__, __LINE__, #cond, ::std::string(__VA_ARGS__)); \
  } while (0)
