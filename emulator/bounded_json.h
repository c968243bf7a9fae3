// JSON read from outside the emulator, bounded as the client bounds its own.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace emulator {

// How deeply arrays and objects may nest in JSON the emulator reads (request bodies, the
// state file, an uploaded package.json): the client's own bound, so that no copy or dump of
// a value read here walks deeper than that.
constexpr size_t kMaxJSONDepth = 512;
// json::parse(text, nullptr, false), refusing as well (a discarded value) a text nested
// deeper than kMaxJSONDepth, before anything is built from it.
nlohmann::json parseJSON(std::string_view text);

}  // namespace emulator
