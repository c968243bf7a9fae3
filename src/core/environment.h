// The settings a command reads from its environment, behind one lookup, so that a test can
// hand a command a few variables of its own instead of changing the process's.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace tolvane {

class Environment {
 public:
  // The process's own variables (getenv).
  static const Environment& process();
  // Exactly these variables, nothing else.
  static Environment of(std::map<std::string, std::string> vars);

  // The variable's value, or null when it is not set. The pointer stays valid as long as
  // the environment does (and, for the process's, until the variable changes).
  const char* get(const char* name) const { return lookup_(name); }

 private:
  explicit Environment(std::function<const char*(const char*)> lookup)
      : lookup_(std::move(lookup)) {}
  std::function<const char*(const char*)> lookup_;
};

}  // namespace tolvane
