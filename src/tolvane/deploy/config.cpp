#include "tolvane/deploy/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/ascii.h"
#include "core/atomic_file.h"
#include "core/gofmt.h"
#include "core/json.h"
#include "core/small_file.h"
#include "core/term.h"
#include "tolvane/deploy/archive.h"

namespace tolvane {

const char* const kDeployConfigFile = "tolvane.json";

namespace {

// Decoding errors read as Go's encoding/json words them for this record
// ("json: unknown field \"region\"", "json: cannot unmarshal string into Go struct field
// deployConfig.port of type int"), the texts the rest of the client's messages follow.
constexpr const char* kRecordName = "deployConfig";
constexpr const char* kRecordType = "main.deployConfig";

enum class Kind { kString, kInt, kBool, kMap, kList };

// Where a member of the record lives, found by its key through the record's field list.
struct Field {
  const char* key = nullptr;
  Kind kind = Kind::kString;
  void* member = nullptr;
};

struct FieldFinder {
  std::string_view key;
  Field found;
  template <class T>
  void operator()(const char* k, T& member, const char* = nullptr, unsigned = kNoOpt) {
    if (found.key != nullptr || key != k)
      return;
    found.key = k;
    found.member = &member;
    if constexpr (std::is_same_v<T, std::string>) {
      found.kind = Kind::kString;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      found.kind = Kind::kInt;
    } else if constexpr (std::is_same_v<T, bool>) {
      found.kind = Kind::kBool;
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      found.kind = Kind::kMap;
    } else {
      static_assert(std::is_same_v<T, std::vector<std::string>>, "unsupported member type");
      found.kind = Kind::kList;
    }
  }
};

std::optional<Field> findField(deployConfig* cfg, std::string_view key) {
  FieldFinder finder{key, {}};
  cfg->fields(finder);
  if (finder.found.key == nullptr)
    return std::nullopt;
  return finder.found;
}

const char* typeName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int";
    case Kind::kBool:
      return "bool";
    case Kind::kMap:
      return "map[string]string";
    case Kind::kList:
      return "[]string";
  }
  return "";
}

// Decodes the record from the events of a text the way Go's strict struct decoder does: an
// unknown key or a value of the wrong type records an error (the first one wins) and its
// value is skipped; null leaves a scalar member as it is and empties a map or a list. A
// number is judged by its text, as strconv.ParseInt judges it for an int.
class ConfigDecoder {
 public:
  explicit ConfigDecoder(deployConfig* out) : out_(out) {}

  const std::optional<std::string>& error() const { return error_; }

  void null() { scalar(Value::kNull, ""); }
  void boolean(bool v) {
    bool_ = v;
    scalar(Value::kBool, "");
  }
  void number(std::string_view text) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), int_);
    intOK_ = ec == std::errc() && end == text.data() + text.size();
    scalar(Value::kNumber, std::string(text));
  }
  void string(std::string v) {
    str_ = std::move(v);
    scalar(Value::kString, "");
  }

  void startObject() {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    if (expect_ == Expect::kDiscard) {
      skip_ = 1;
    } else if (expect_ == Expect::kTop) {
      stack_.push_back(Frame::kRecord);
      expect_ = Expect::kKey;
    } else if (expect_ == Expect::kField && field_->kind == Kind::kMap) {
      map_ = static_cast<std::map<std::string, std::string>*>(field_->member);
      stack_.push_back(Frame::kMap);
      expect_ = Expect::kKey;
    } else {
      mismatch("object");
      skip_ = 1;
    }
  }
  void startArray() {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    if (expect_ == Expect::kDiscard) {
      skip_ = 1;
    } else if (expect_ == Expect::kField && field_->kind == Kind::kList) {
      // A repeated list is decoded over the earlier one: its items replace the first ones
      // (a null item keeps what stood there) and the list ends where the new one ends.
      list_ = static_cast<std::vector<std::string>*>(field_->member);
      items_ = 0;
      stack_.push_back(Frame::kList);
      expect_ = Expect::kItem;
    } else {
      mismatch("array");
      skip_ = 1;
    }
  }
  void endObject() { endContainer(); }
  void endArray() { endContainer(); }

  void key(std::string k) {
    if (skip_ > 0)
      return;
    if (stack_.back() == Frame::kMap) {
      key_ = std::move(k);
      expect_ = Expect::kEnvValue;
      return;
    }
    field_ = findField(out_, k);
    if (!field_) {
      save("json: unknown field " + goQuote(k));
      expect_ = Expect::kDiscard;
    } else {
      expect_ = Expect::kField;
    }
  }

 private:
  enum class Value { kNull, kBool, kNumber, kString };
  enum class Expect { kTop, kKey, kField, kEnvValue, kItem, kDiscard, kDone };
  enum class Frame { kRecord, kMap, kList };

  static const char* valueName(Value v) {
    switch (v) {
      case Value::kBool:
        return "bool";
      case Value::kNumber:
        return "number";
      case Value::kString:
        return "string";
      case Value::kNull:
        break;
    }
    return "null";
  }

  void scalar(Value v, const std::string& literal) {
    if (skip_ > 0)
      return;
    switch (expect_) {
      case Expect::kTop:
        if (v != Value::kNull)
          mismatch(valueName(v));
        break;
      case Expect::kField:
        storeField(v, literal);
        break;
      case Expect::kEnvValue:
        if (v == Value::kString) {
          (*map_)[key_] = str_;
        } else if (v == Value::kNull) {
          (*map_)[key_];
        } else {
          mismatch(valueName(v));
        }
        break;
      case Expect::kItem:
        if (items_ == list_->size())
          list_->emplace_back();
        if (v == Value::kString) {
          (*list_)[items_] = str_;
        } else if (v != Value::kNull) {
          mismatch(valueName(v));
        }
        ++items_;
        break;
      default:
        break;
    }
    afterValue();
  }

  void storeField(Value v, const std::string& literal) {
    if (v == Value::kNull) {
      if (field_->kind == Kind::kMap)
        static_cast<std::map<std::string, std::string>*>(field_->member)->clear();
      if (field_->kind == Kind::kList)
        static_cast<std::vector<std::string>*>(field_->member)->clear();
      return;
    }
    switch (field_->kind) {
      case Kind::kString:
        if (v == Value::kString) {
          *static_cast<std::string*>(field_->member) = str_;
          return;
        }
        break;
      case Kind::kInt:
        if (v == Value::kNumber) {
          if (intOK_) {
            *static_cast<int64_t*>(field_->member) = int_;
          } else {
            mismatch("number " + literal);
          }
          return;
        }
        break;
      case Kind::kBool:
        if (v == Value::kBool) {
          *static_cast<bool*>(field_->member) = bool_;
          return;
        }
        break;
      case Kind::kMap:
      case Kind::kList:
        break;
    }
    mismatch(valueName(v));
  }

  void endContainer() {
    if (skip_ > 0) {
      if (--skip_ == 0)
        afterValue();
      return;
    }
    if (stack_.back() == Frame::kList)
      list_->resize(items_);
    stack_.pop_back();
    afterValue();
  }

  void afterValue() {
    if (stack_.empty()) {
      expect_ = Expect::kDone;
    } else if (stack_.back() == Frame::kList) {
      expect_ = Expect::kItem;
    } else {
      expect_ = Expect::kKey;
    }
  }

  // A value of the wrong kind for where it stands.
  void mismatch(const std::string& value) {
    if (expect_ == Expect::kTop) {
      save("json: cannot unmarshal " + value + " into Go value of type " + kRecordType);
      return;
    }
    const Field& f = *field_;
    const char* type = expect_ == Expect::kField ? typeName(f.kind) : "string";
    save("json: cannot unmarshal " + value + " into Go struct field " + kRecordName + "." + f.key +
         " of type " + type);
  }

  void save(std::string text) {
    if (!error_)
      error_ = std::move(text);
  }

  deployConfig* out_;
  Expect expect_ = Expect::kTop;
  std::vector<Frame> stack_;
  int skip_ = 0;  // depth inside a container being skipped
  std::optional<Field> field_;
  std::map<std::string, std::string>* map_ = nullptr;
  std::vector<std::string>* list_ = nullptr;
  size_t items_ = 0;  // items of the list being read so far
  std::string key_;
  std::string str_;
  bool bool_ = false;
  int64_t int_ = 0;
  bool intOK_ = false;
  std::optional<std::string> error_;
};

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The extent of the first JSON value of text when it is complete; otherwise the whole
// text, which then holds the syntax error (or the early end) the decoder reports.
std::string_view firstValue(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && isJSONSpace(text[i]))
    ++i;
  if (i == n)
    return text.substr(i);
  const size_t start = i;
  auto upto = [&](size_t end) { return text.substr(start, end - start); };
  char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool inString = false, escaped = false;
    for (; i < n; ++i) {
      char ch = text[i];
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (ch == '\\') {
          escaped = true;
        } else if (ch == '"') {
          inString = false;
          if (depth == 0)
            return upto(i + 1);
        }
      } else if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0)
          return upto(i + 1);
      }
    }
    return text;
  }
  for (std::string_view word : {"true", "false", "null"}) {
    if (text.substr(i, word.size()) == word)
      return upto(i + word.size());
  }
  if (c == '-' || asciiIsDigit(c)) {
    if (c == '-')
      ++i;
    if (i < n && text[i] == '0') {
      ++i;
    } else if (i < n && asciiIsDigit(text[i])) {
      while (i < n && asciiIsDigit(text[i]))
        ++i;
    } else {
      return text;
    }
    if (i < n && text[i] == '.') {
      ++i;
      if (i == n || !asciiIsDigit(text[i]))
        return text;
      while (i < n && asciiIsDigit(text[i]))
        ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
      if (i == n || !asciiIsDigit(text[i]))
        return text;
      while (i < n && asciiIsDigit(text[i]))
        ++i;
    }
    return upto(i);
  }
  return text;
}

// Feeds the tokens of text, which the syntax check accepted, to dec in order. Strings are
// read as the JSON decoder reads them (invalid UTF-8 and lone surrogates as U+FFFD) and
// numbers keep their text, so nothing in a valid file stops the record from being read.
void walk(std::string_view text, ConfigDecoder& dec) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    switch (c) {
      case '{':
        dec.startObject();
        ++i;
        continue;
      case '}':
        dec.endObject();
        ++i;
        continue;
      case '[':
        dec.startArray();
        ++i;
        continue;
      case ']':
        dec.endArray();
        ++i;
        continue;
      case 't':
        dec.boolean(true);
        i += 4;
        continue;
      case 'f':
        dec.boolean(false);
        i += 5;
        continue;
      case 'n':
        dec.null();
        i += 4;
        continue;
      case '"': {
        size_t end = i + 1;
        while (text[end] != '"')
          end += text[end] == '\\' ? 2 : 1;
        ++end;
        auto decoded = decodeJSON(text.substr(i, end - i));
        std::string str = decoded && decoded->is_string() ? decoded->get<std::string>() : "";
        i = end;
        size_t after = i;
        while (after < n && isJSONSpace(text[after]))
          ++after;
        if (after < n && text[after] == ':') {
          dec.key(std::move(str));
          i = after + 1;
        } else {
          dec.string(std::move(str));
        }
        continue;
      }
      default:
        break;
    }
    if (c == '-' || asciiIsDigit(c)) {
      size_t end = i;
      while (end < n && (asciiIsDigit(text[end]) || text[end] == '-' || text[end] == '+' ||
                         text[end] == '.' || text[end] == 'e' || text[end] == 'E'))
        ++end;
      dec.number(text.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;  // space, ',' or ':'
  }
}

// Decodes the first value of text into cfg; the error text is the decoder's.
std::optional<std::string> decodeConfig(std::string_view text, deployConfig* cfg) {
  std::string_view value = firstValue(text);
  size_t lead = 0;
  while (lead < value.size() && isJSONSpace(value[lead]))
    ++lead;
  if (lead == value.size())
    return std::string("EOF");
  // Syntax first, with the decoder's texts; a value cut short is an "unexpected EOF", as a
  // stream decoder reports it.
  if (Status checked = validateJSON(value); !checked) {
    // A byte that is wrong everywhere, put after the end: when the decoder stumbles on it,
    // the text was only cut short.
    Status probe = validateJSON(std::string(value) + '\x01');
    if (!probe && probe.error().text().find("'\\x01'") != std::string::npos) {
      return std::string("unexpected EOF");
    }
    return checked.error().text();
  }
  ConfigDecoder dec(cfg);
  walk(value, dec);
  return dec.error();
}

// Far above any real tolvane.json, and a bound on what a stray file can make us hold.
constexpr size_t kMaxConfigBytes = 1u << 20;

// The working directory as os.Getwd gives it: $PWD when it names the same directory, so a
// directory entered through a link keeps the name the user sees.
std::optional<std::string> workingDir() {
  struct stat dot;
  if (::stat(".", &dot) != 0)
    return std::nullopt;
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino)
      return pwd;
  }
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr)
    return std::nullopt;
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

}  // namespace

Result<loadedDeployConfig> loadDeployConfig(const std::string& dir) {
  const std::string path = cleanPath(dir + "/" + kDeployConfigFile);
  auto content = readSmallFile(path, kMaxConfigBytes);
  if (!content) {
    if (const FileErrno* e = errorAs<FileErrno>(content.error()); e != nullptr && e->code == ENOENT)
      return loadedDeployConfig{};
    return fail(content.error());
  }
  const std::string file = kDeployConfigFile;
  deployConfig cfg;
  if (auto err = decodeConfig(*content, &cfg))
    return fail(file + ": " + *err);
  if (cfg.port < 0 || cfg.port > 65535) {
    return fail(file + ": port " + std::to_string(cfg.port) + " is out of range");
  }
  if (!cfg.healthPath.empty() && cfg.healthPath[0] != '/') {
    return fail(file + ": health_path must start with \"/\"");
  }
  return loadedDeployConfig{std::move(cfg), true};
}

std::string projectName(const std::string& dir) {
  std::string abs;
  if (!dir.empty() && dir[0] == '/') {
    abs = cleanPath(dir);
  } else {
    auto wd = workingDir();
    if (!wd)
      return "app";
    abs = cleanPath(*wd + "/" + dir);
  }
  return pathBase(abs);
}

std::string nameOr(const std::string& name, const std::string& dir) {
  if (!trimSpace(name).empty())
    return name;
  return projectName(dir);
}

bool envGiven(const std::vector<std::string>& items, const std::string& key) {
  for (const std::string& item : items) {
    if (std::string_view(item).substr(0, item.find('=')) == key)
      return true;
  }
  return false;
}

}  // namespace tolvane
