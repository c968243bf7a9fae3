// What the terminal filter lets through: text, line breaks and our own sequences; never a
// control character that came with server text, however the writes split it.
#include "core/term.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tolvane {
namespace {

struct FilterCase {
  std::string in, terminal, oneLine;
};

const std::vector<FilterCase> kCases = {
    {"plain text", "plain text", "plain text"},
    {"é — 中 ✓ →", "é — 中 ✓ →", "é — 中 ✓ →"},
    {"a\nb\tc", "a\nb\tc", "a b c"},
    {"a\rb\x0b"
     "c\x0c"
     "d",
     "abcd", "a b c d"},
    {"\x1b[2J\x1b]0;title\x07x", "[2J]0;titlex", "[2J]0;titlex"},
    {"del\x7f!", "del!", "del!"},
    {std::string("nul\0!", 5), "nul!", "nul!"},
    {"c1 \xc2\x9b"
     "31m \xc2\x80 \xc2\x9f",
     "c1 31m  ", "c1 31m  "},
    {"nbsp \xc2\xa0 ok", "nbsp \xc2\xa0 ok", "nbsp \xc2\xa0 ok"},  // U+00A0 is no control
    {"raw \x9b"
     "1m \x85",
     "raw 1m ", "raw 1m "},  // a C1 byte outside UTF-8
    {"broken \xc2"
     "x \xe2\x82",
     "broken \xc2x \xe2\x82", "broken \xc2x \xe2\x82"},
};

TEST(Term, OneLineTextDropsControls) {
  for (const auto& c : kCases)
    EXPECT_EQ(oneLineText(c.in), c.oneLine) << c.in;
}

TEST(Term, ControlFilterHoldsAcrossSplitWrites) {
  for (const auto& c : kCases) {
    // Whole, and one byte at a time: a sequence split between writes is still recognised.
    for (size_t piece : {c.in.size(), size_t{1}}) {
      std::stringbuf sink;
      auto filter = controlFilter(&sink);
      std::ostream os(filter.get());
      for (size_t i = 0; i < c.in.size(); i += piece)
        os << c.in.substr(i, piece);
      os.flush();
      EXPECT_EQ(sink.str(), c.terminal) << c.in << " in pieces of " << piece;
    }
  }
}

TEST(Term, OwnSequencesPassTheFilter) {
  std::stringbuf sink;
  auto filter = controlFilter(&sink);
  std::ostream os(filter.get());
  writeControl(os, "\r\x1b[2K");
  os << "→ step \x1b[31m· 3s";
  writeControl(os, "\x1b[0m");
  os.flush();
  EXPECT_EQ(sink.str(), "\r\x1b[2K→ step [31m· 3s\x1b[0m");
}

}  // namespace
}  // namespace tolvane
