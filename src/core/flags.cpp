#include "core/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/gofmt.h"

namespace tolvane {

namespace {

struct HelpRequested {};

constexpr const char* kHelpText = "flag: help requested";

}  // namespace

std::string StringList::str() const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += ',';
    out += items[i];
  }
  return out;
}

struct FlagSet::Flag {
  enum class Kind { kString, kBool, kInt, kList };

  Kind kind;
  std::string name;
  std::string usage;
  std::string defValue;  // the default's text form, as the usage block shows it

  std::string stringValue;
  bool boolValue = false;
  int64_t intValue = 0;
  StringList listValue;

  // Go's Value.Set: stores what it parsed even when it reports an error.
  Status set(const std::string& text) {
    switch (kind) {
      case Kind::kString:
        stringValue = text;
        return {};
      case Kind::kBool:
        if (!parseGoBool(text, &boolValue))
          return fail("parse error");
        return {};
      case Kind::kInt:
        switch (parseGoInt(text, &intValue)) {
          case ParseIntError::kNone:
            return {};
          case ParseIntError::kSyntax:
            return fail("parse error");
          case ParseIntError::kRange:
            return fail("value out of range");
        }
        return {};
      case Kind::kList:
        listValue.items.push_back(text);
        return {};
    }
    return {};
  }

  bool isZeroDefault() const {
    switch (kind) {
      case Kind::kString:
        return defValue.empty();
      case Kind::kBool:
        return defValue == "false";
      case Kind::kInt:
        return defValue == "0";
      case Kind::kList:
        return defValue.empty();
    }
    return true;
  }

  // flag.UnquoteUsage: a `back-quoted` word in the help text names the value (and loses
  // its quotes); otherwise the type's word, none for booleans.
  void unquoteUsage(std::string* typeWord, std::string* text) const {
    const size_t open = usage.find('`');
    if (open != std::string::npos) {
      const size_t close = usage.find('`', open + 1);
      if (close != std::string::npos) {
        *typeWord = usage.substr(open + 1, close - open - 1);
        *text = usage.substr(0, open) + *typeWord + usage.substr(close + 1);
        return;
      }
    }
    *text = usage;
    switch (kind) {
      case Kind::kString:
        *typeWord = "string";
        break;
      case Kind::kBool:
        typeWord->clear();
        break;
      case Kind::kInt:
        *typeWord = "int";
        break;
      case Kind::kList:
        *typeWord = "value";
        break;
    }
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}
FlagSet::~FlagSet() = default;

FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name == name)
      return f.get();
  }
  return nullptr;
}

FlagSet::Flag* FlagSet::define(const std::string& name, const std::string& usage) {
  if (find(name) != nullptr) {
    // A programming error, as in Go, where it panics.
    const std::string msg =
        name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name;
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = usage;
  flags_.push_back(std::move(flag));
  return flags_.back().get();
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  Flag* f = define(name, usage);
  f->kind = Flag::Kind::kString;
  f->stringValue = def;
  f->defValue = def;
  return &f->stringValue;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag* f = define(name, usage);
  f->kind = Flag::Kind::kBool;
  f->boolValue = def;
  f->defValue = def ? "true" : "false";
  return &f->boolValue;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  Flag* f = define(name, usage);
  f->kind = Flag::Kind::kInt;
  f->intValue = def;
  f->defValue = std::to_string(def);
  return &f->intValue;
}

StringList* FlagSet::List(const std::string& name, const std::string& usage) {
  Flag* f = define(name, usage);
  f->kind = Flag::Kind::kList;
  return &f->listValue;
}

std::ostream& FlagSet::out() const {
  return out_ != nullptr ? *out_ : std::cerr;
}

std::string FlagSet::defaults() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const auto& f : flags_)
    sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    std::string typeWord, text;
    f->unquoteUsage(&typeWord, &text);
    if (!typeWord.empty())
      line += " " + typeWord;
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : text) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!f->isZeroDefault()) {
      line += " (default ";
      line += f->kind == Flag::Kind::kString ? goQuote(f->defValue) : f->defValue;
      line += ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string FlagSet::usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + defaults();
}

Status FlagSet::failf(const std::string& text) {
  out() << text << '\n' << usage();
  out().flush();
  return fail(text);
}

Status FlagSet::parse(const std::vector<std::string>& argv) {
  size_t next = 0;
  const auto rest = [&] {
    args_.assign(argv.begin() + static_cast<std::ptrdiff_t>(next), argv.end());
  };
  while (next < argv.size()) {
    const std::string& s = argv[next];
    if (s.size() < 2 || s[0] != '-')
      break;  // a positional argument (or a lone "-")
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++next;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      rest();
      return failf("bad flag syntax: " + s);
    }
    ++next;
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      rest();
      if (name == "help" || name == "h") {
        out() << usage();
        out().flush();
        return tl::unexpected(Error::withPayload(kHelpText, HelpRequested{}));
      }
      return failf("flag provided but not defined: -" + name);
    }
    if (flag->kind == Flag::Kind::kBool) {
      // A boolean never takes the next argument: only "-name=value" sets it to false.
      if (hasValue) {
        if (auto st = flag->set(value); !st) {
          rest();
          return failf("invalid boolean value " + goQuote(value) + " for -" + name + ": " +
                       st.error().text());
        }
      } else {
        flag->set("true");
      }
    } else {
      if (!hasValue && next < argv.size()) {
        value = argv[next++];
        hasValue = true;
      }
      if (!hasValue) {
        rest();
        return failf("flag needs an argument: -" + name);
      }
      if (auto st = flag->set(value); !st) {
        rest();
        return failf("invalid value " + goQuote(value) + " for flag -" + name + ": " +
                     st.error().text());
      }
    }
    if (set_.insert(name).second)
      visited_.assign(set_.begin(), set_.end());
  }
  rest();
  return {};
}

bool isHelpError(const Error& err) {
  return errorAs<HelpRequested>(err) != nullptr;
}

Result<std::map<std::string, std::string>> parseKV(const std::vector<std::string>& items) {
  std::map<std::string, std::string> out;
  for (const auto& item : items) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0)
      return fail("invalid KEY=VALUE: " + goQuote(item));
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

}  // namespace tolvane
