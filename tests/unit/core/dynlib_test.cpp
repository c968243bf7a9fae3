#include "core/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tolvane {
namespace {

TEST(DynLib, BindsTypedFunctions) {
  auto libc = DynLib::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().text();
  decltype(&std::strlen) len = nullptr;
  ASSERT_TRUE(libc->bind(len, "strlen"));
  EXPECT_EQ(len("four"), 4u);
}

TEST(DynLib, FailuresNameTheLibrary) {
  auto missing = DynLib::open("libtolvane-absent.so.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("cannot load libtolvane-absent.so.0: ", 0), 0u)
      << missing.error().text();

  auto libc = DynLib::open("libc.so.6");
  ASSERT_TRUE(libc);
  void (*fn)() = nullptr;
  auto st = libc->bind(fn, "tolvane_no_such_symbol");
  ASSERT_FALSE(st);
  const std::string& text = st.error().text();
  EXPECT_EQ(text.rfind("cannot load libc.so.6: ", 0), 0u) << text;
  EXPECT_NE(text.find("tolvane_no_such_symbol"), std::string::npos) << text;
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace tolvane
