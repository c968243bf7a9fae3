// JSON text as the client reads API answers and prints them (decode, then the Go-style
// indented encoding that printJSON writes). The printed form must be a fixed point: reading
// it back and printing again gives the same bytes, compact or indented, and it is valid UTF-8.
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "fuzz_check.h"

namespace {

using tolvane::decodeJSON;
using tolvane::encodeJSON;
using tolvane::JSONEncodeOptions;

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size())
      return false;
    uint32_t r = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2)
        return false;
      r = (r << 6) | (cc & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < least[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tolvane_fuzz::asText(data, size);

  // Any text quoted as a JSON string reads back as itself when it is valid UTF-8; otherwise
  // as its repaired form, which then reads back as itself.
  const std::string quoted = tolvane::encodeJSONString(text);
  FUZZ_CHECK(validUTF8(quoted), quoted);
  auto unq = decodeJSON(quoted);
  FUZZ_CHECK(unq.has_value() && unq->is_string(), quoted);
  const std::string plainText = unq->get<std::string>();
  if (validUTF8(text)) {
    FUZZ_CHECK(plainText == text, quoted);
  } else {
    FUZZ_CHECK(validUTF8(plainText), quoted);
    auto again = decodeJSON(tolvane::encodeJSONString(plainText));
    FUZZ_CHECK(again && again->is_string() && again->get<std::string>() == plainText, quoted);
  }

  auto v = decodeJSON(text);
  if (!v) {
    FUZZ_CHECK(!v.error().text().empty());
    return 0;
  }
  const std::string printed = encodeJSON(*v);
  FUZZ_CHECK(validUTF8(printed), printed);
  auto marshalled = tolvane::marshalJSON(*v);
  FUZZ_CHECK(marshalled && *marshalled == printed);

  auto again = decodeJSON(printed);
  FUZZ_CHECK(again.has_value(), printed + "\n" + again.error().text());
  FUZZ_CHECK(encodeJSON(*again) == printed, printed);

  const std::string compact = encodeJSON(*v, JSONEncodeOptions{true, ""});
  auto fromCompact = decodeJSON(compact);
  FUZZ_CHECK(fromCompact.has_value(), compact);
  FUZZ_CHECK(encodeJSON(*fromCompact) == printed, compact);

  // Without HTML escaping only the escapes of <, > and & differ: the value is the same.
  const std::string plain = encodeJSON(*v, JSONEncodeOptions{false, "  "});
  auto fromPlain = decodeJSON(plain);
  FUZZ_CHECK(fromPlain.has_value(), plain);
  FUZZ_CHECK(encodeJSON(*fromPlain) == printed, plain);
  return 0;
}
