#include "core/environment.h"

#include <cstdlib>
#include <memory>

namespace tolvane {

const Environment& Environment::process() {
  static const Environment env([](const char* name) { return std::getenv(name); });
  return env;
}

Environment Environment::of(std::map<std::string, std::string> vars) {
  auto held = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return Environment([held](const char* name) -> const char* {
    auto it = held->find(name);
    return it == held->end() ? nullptr : it->second.c_str();
  });
}

}  // namespace tolvane
