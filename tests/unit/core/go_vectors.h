// Loads the reference vectors recorded from Go's standard library (tests/data/go-reference).
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

namespace gotest {

inline nlohmann::json loadVectors(const std::string& file) {
  const std::string path = std::string(TEST_DATA_DIR) + "/go-reference/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  return nlohmann::json::parse(buf.str());
}

inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The exact bytes of a field: the "<field>_hex" form when the case has one (the text form
// is null for bytes that are not valid UTF-8), else the text itself.
inline std::string bytesOf(const nlohmann::json& c, const std::string& field) {
  const auto hex = c.find(field + "_hex");
  if (hex != c.end() && hex->is_string())
    return fromHex(hex->get<std::string>());
  return c.at(field).get<std::string>();
}

}  // namespace gotest
