#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvane {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& tc : cases) {
    auto one = sha256Hex(tc.input);
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(*one, tc.want) << tc.input.size();

    // The same bytes in uneven pieces, as a download brings them.
    auto h = Sha256::init();
    ASSERT_TRUE(h);
    size_t step = 1;
    for (size_t off = 0; off < tc.input.size(); off += step, step = step * 3 + 1)
      h->update(std::string_view(tc.input).substr(off, step));
    auto streamed = h->finalHex();
    ASSERT_TRUE(streamed);
    EXPECT_EQ(*streamed, tc.want) << tc.input.size();
    EXPECT_FALSE(h->finalHex()) << "a spent hash gives no second digest";
  }
}

}  // namespace
}  // namespace tolvane
