// Go-style flag sets: -name / --name, -name=value or -name value (booleans only take
// =value), parsing stops at the first positional argument or after a lone "--".
// Error lines and the usage block are written to the error stream byte for byte as Go's
// flag package writes them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tolvane/core/error.h"

namespace tolvane {

// Value of a repeatable flag: each occurrence appends; its text form joins with ",".
struct StringList {
  std::vector<std::string> items;
  std::string str() const;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define flags. The returned pointers stay valid for the life of the FlagSet.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  StringList* List(const std::string& name, const std::string& usage);

  // Parses args. On error writes the error line and the usage block to the output stream
  // (stderr unless setOutput was called) and returns the error; "-h"/"-help" not defined
  // by the command give "flag: help requested".
  Status parse(const std::vector<std::string>& args);

  // Positional arguments after parsing.
  const std::vector<std::string>& args() const { return args_; }
  // Whether the flag was named on the command line (even with its default value).
  bool isSet(const std::string& name) const { return set_.count(name) > 0; }
  // Names of the flags named on the command line, in the order they were first set.
  const std::vector<std::string>& visited() const { return visited_; }

  void setOutput(std::ostream* out) { out_ = out; }
  // "Usage of NAME:\n" followed by the flag defaults.
  std::string usage() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag;
  Flag* find(const std::string& name) const;
  Status failf(const std::string& text);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  std::set<std::string> set_;
  std::vector<std::string> visited_;
  std::ostream* out_ = nullptr;
};

inline bool isFlagSet(const FlagSet& fs, const std::string& name) { return fs.isSet(name); }

}  // namespace tolvane
