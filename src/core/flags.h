// Go-style flag sets: -name / --name, -name=value or -name value (booleans only take
// =value), parsing stops at the first positional argument or after a lone "--".
// Error lines and the usage block are written to the error stream byte for byte as Go's
// flag package writes them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"

namespace tolvane {

// Value of a repeatable flag: each occurrence appends; its text form joins with ",".
struct StringList {
  std::vector<std::string> items;
  std::string str() const;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  // Writing its errors and usage block to out instead.
  FlagSet(std::string name, std::ostream& out);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define flags. The returned pointers stay valid for the life of the FlagSet. Named as
  // Go's flag package names them.
  // NOLINTBEGIN(readability-identifier-naming)
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  StringList* List(const std::string& name, const std::string& usage);
  // NOLINTEND(readability-identifier-naming)

  // Parses args. On error writes the error line and the usage block to the output stream
  // (stderr unless setOutput was called) and returns the error; "-h"/"-help" not defined
  // by the command write the usage block and give "flag: help requested" (see isHelpError).
  // As in Go, a value that fails to parse still leaves what its setter stored (false for
  // a boolean, 0 or the clamped limit for an integer), and positional args() keep the
  // arguments not yet consumed.
  Status parse(const std::vector<std::string>& args);

  // Positional arguments after parsing.
  const std::vector<std::string>& args() const { return args_; }
  // Whether the flag was named on the command line (even with its default value).
  bool isSet(const std::string& name) const { return set_.count(name) > 0; }
  // Names of the flags named on the command line, in name order (as Go's Visit walks them).
  const std::vector<std::string>& visited() const { return visited_; }

  void setOutput(std::ostream* out) { out_ = out; }
  // "Usage of NAME:\n" ("Usage:\n" for an unnamed set) followed by defaults().
  std::string usage() const;
  // PrintDefaults: one entry per flag in name order, "  -name type" then the help text and
  // " (default x)" unless the default is the zero value.
  std::string defaults() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag;
  Flag* find(const std::string& name) const;
  Flag* define(const std::string& name, const std::string& usage);
  Status failf(const std::string& text);
  std::ostream& out() const;

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  std::set<std::string> set_;
  std::vector<std::string> visited_;
  std::ostream* out_ = nullptr;
};

inline bool isFlagSet(const FlagSet& fs, const std::string& name) {
  return fs.isSet(name);
}

// True for the error FlagSet::parse returns when help was asked for.
bool isHelpError(const Error& err);

// Splits each "KEY=VALUE" at its first "="; the value may be empty or hold more "=".
// An item without "=" or with an empty key fails with "invalid KEY=VALUE: %q". A later
// repetition of a key replaces the earlier value.
Result<std::map<std::string, std::string>> parseKV(const std::vector<std::string>& items);

}  // namespace tolvane
