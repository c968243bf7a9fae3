/*
 * Loads tolvane.json strictly and derives default service names. loadDeployConfig reads the whole
 * file, and decodeConfig cuts out its first JSON value with firstValue and checks the syntax
 * through decodeJSON. It then streams that value through ConfigDecoder, a SAX handler that finds
 * each key's member through deployConfig::fields by way of FieldFinder and writes the value in
 * place. The decoder keeps only the first error, so the message reported is the earliest unknown
 * key or type mismatch. Port and health_path are range-checked after decoding, and projectName and
 * nameOr fall back to a directory's base name, using workingDir for relative paths.
 */
#include "tolvane/deploy/deploy_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "tolvane/core/atomic_file.h"
#include "tolvane/core/gofmt.h"
#include "tolvane/core/json.h"
#include "tolvane/core/term.h"
#include "tolvane/deploy/archive.h"

namespace tolvane {

const char* const kDeployConfigFile = "tolvane.json";

namespace {

// Decoding errors read as Go's encoding/json words them for this record
// ("json: unknown field \"region\"", "json: cannot unmarshal string into Go struct field
// deployConfig.port of type int"), the texts the rest of the client's messages follow.
constexpr const char* kRecordName = "deployConfig";
constexpr const char* kRecordType = "main.deployConfig";

// The member types fields() can hold; each one selects how storeField writes through Field::member
// and which type name a mismatch error prints.
enum class Kind { kString, kInt, kBool, kMap, kList };

// Where a member of the record lives, found by its key through the record's field list.
struct Field {
  const char* key = nullptr;
  Kind kind = Kind::kString;
  // Points into the deployConfig passed to findField, so it is valid only while that record lives;
  // kind says what to cast it to.
  void* member = nullptr;
};

// Visitor handed to deployConfig::fields; the static_assert makes a member of any other type fail
// to compile until Kind covers it.
struct FieldFinder {
  std::string_view key;
  Field found;
  template <class T>
  void operator()(const char* k, T& member, const char* = nullptr, unsigned = kNoOpt) {
    // Only the first match is kept, and the comparison is exact and case-sensitive, so "Port" does
    // not find "port".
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

// Walks the whole field list on each call; nullopt means no member has this key, which the decoder
// reports as an unknown field.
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
  // Reached only for a value outside the enum.
  return "";
}

// Decodes the record from parser events the way a strict struct decoder does: an unknown
// key or a value of the wrong type records an error (the first one wins) and its value is
// skipped; null leaves a member as it is.
class ConfigDecoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Decoding goes on after an error, so out also receives later valid members; callers drop the
  // record when error() is set.
  explicit ConfigDecoder(deployConfig* out) : out_(out) {}

  const std::optional<std::string>& error() const { return error_; }

  // Null goes through scalar like every other value so the state still advances; storeField then
  // leaves the member as it was.
  bool null() override { return scalar(Value::kNull, ""); }
  bool boolean(bool v) override {
    bool_ = v;
    return scalar(Value::kBool, "");
  }
  // intOK_ says whether int_ holds the number exactly; the literal text is used only in mismatch
  // messages.
  bool number_integer(number_integer_t v) override {
    int_ = v;
    intOK_ = true;
    return scalar(Value::kNumber, std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    // A value above INT64_MAX, e.g. 9223372036854775808, cannot fit int64_t, so it is reported as
    // "cannot unmarshal number 9223372036854775808 ..." instead of wrapping.
    intOK_ = v <= static_cast<number_unsigned_t>(INT64_MAX);
    int_ = intOK_ ? static_cast<int64_t>(v) : 0;
    return scalar(Value::kNumber, std::to_string(v));
  }
  // A float never fills an int member, even 80.0; the raw literal keeps its spelling in the error,
  // e.g. "number 80.0".
  bool number_float(number_float_t, const string_t& raw) override {
    intOK_ = false;
    return scalar(Value::kNumber, raw);
  }
  bool string(string_t& v) override {
    str_ = std::move(v);
    return scalar(Value::kString, "");
  }
  // JSON text never produces binary values; the event is accepted with no effect.
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    // Inside a skipped container only the depth is counted, so nesting of any depth is passed over
    // until its matching end.
    if (skip_ > 0)
      return ++skip_, true;
    // The value of an unknown key is skipped with no second error, since key() already saved one.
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
      // E.g. {"port": {}}; an object in env's values or in env_required's items also lands here
      // and is reported with type "string".
      mismatch("object");
      skip_ = 1;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0)
      return ++skip_, true;
    if (expect_ == Expect::kDiscard) {
      skip_ = 1;
    } else if (expect_ == Expect::kField && field_->kind == Kind::kList) {
      list_ = static_cast<std::vector<std::string>*>(field_->member);
      stack_.push_back(Frame::kList);
      expect_ = Expect::kItem;
    } else {
      mismatch("array");
      skip_ = 1;
    }
    return true;
  }
  // Both closing events share endContainer because frames are popped without checking which
  // bracket closed them.
  bool end_object() override { return endContainer(); }
  bool end_array() override { return endContainer(); }

  bool key(string_t& k) override {
    if (skip_ > 0)
      return true;
    // In a map frame the key is an environment variable name, held in key_ until its value
    // arrives.
    if (stack_.back() == Frame::kMap) {
      key_ = std::move(k);
      expect_ = Expect::kEnvValue;
      return true;
    }
    field_ = findField(out_, k);
    if (!field_) {
      // E.g. json: unknown field "region".
      save("json: unknown field " + goQuote(k));
      expect_ = Expect::kDiscard;
    } else {
      // field_ stays set through the value and after a container closes, so mismatch can still
      // name it.
      expect_ = Expect::kField;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false stops sax_parse; decodeConfig then decodes a repaired copy.
    parseFailed_ = true;
    return false;
  }
  bool parseFailed() const { return parseFailed_; }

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

  // Each scalar event routes here after storing its payload in bool_, int_ or str_.
  bool scalar(Value v, const std::string& literal) {
    if (skip_ > 0)
      return true;
    switch (expect_) {
      case Expect::kTop:
        // A top-level null leaves the record empty; any other top-level scalar is a mismatch.
        if (v != Value::kNull)
          mismatch(valueName(v));
        break;
      case Expect::kField:
        storeField(v, literal);
        break;
      case Expect::kEnvValue:
        // Env values must be strings; null stores an empty string, e.g. {"A": null} gives A="".
        if (v == Value::kString) {
          (*map_)[key_] = str_;
        } else if (v == Value::kNull) {
          (*map_)[key_];
        } else {
          mismatch(valueName(v));
        }
        break;
      case Expect::kItem:
        if (v == Value::kString) {
          list_->push_back(str_);
        } else if (v == Value::kNull) {
          // A null item appends an empty string, so the item still takes a place in the list.
          list_->emplace_back();
        } else {
          mismatch(valueName(v));
        }
        break;
      // Values after an unknown key (kDiscard) only advance the state.
      default:
        break;
    }
    afterValue();
    return true;
  }

  // Null leaves the member unchanged and a matching kind overwrites it; anything else falls
  // through to a mismatch naming the member's type, e.g. "port": "80" gives "cannot unmarshal
  // string into Go struct field deployConfig.port of type int".
  void storeField(Value v, const std::string& literal) {
    if (v == Value::kNull)
      return;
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
      // A scalar for env or env_required, e.g. "env": "A=1", is reported with type
      // map[string]string or []string.
      case Kind::kList:
        break;
    }
    mismatch(valueName(v));
  }

  bool endContainer() {
    if (skip_ > 0) {
      // Only the outermost end of a skipped container, when the depth returns to 0, completes the
      // value.
      if (--skip_ == 0)
        afterValue();
      return true;
    }
    stack_.pop_back();
    afterValue();
    return true;
  }

  // The next expectation comes from the enclosing frame: a list wants another item, a record or
  // map another key, and no frame means done.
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
    // At the top level no field is involved, so the message names the whole record type.
    if (expect_ == Expect::kTop) {
      save("json: cannot unmarshal " + value + " into Go value of type " + kRecordType);
      return;
    }
    const Field& f = *field_;
    // Inside env or env_required the element type is string while the field named is still the
    // container.
    const char* type = expect_ == Expect::kField ? typeName(f.kind) : "string";
    save("json: cannot unmarshal " + value + " into Go struct field " + kRecordName + "." + f.key +
         " of type " + type);
  }

  // The first error wins; later ones are dropped while decoding continues.
  void save(std::string text) {
    if (!error_)
      error_ = std::move(text);
  }

  deployConfig* out_;
  Expect expect_ = Expect::kTop;
  std::vector<Frame> stack_;
  int skip_ = 0;  // depth inside a container being skipped
  // The record field for the current key, still set while inside env or env_required.
  std::optional<Field> field_;
  std::map<std::string, std::string>* map_ = nullptr;
  std::vector<std::string>* list_ = nullptr;
  std::string key_;
  std::string str_;
  bool bool_ = false;
  int64_t int_ = 0;
  bool intOK_ = false;
  bool parseFailed_ = false;
  std::optional<std::string> error_;
};

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The extent of the first JSON value of text when it is complete; otherwise the whole
// text, which then holds the syntax error (or the early end) the decoder reports.
std::string_view firstValue(std::string_view text) {
  // Leading white space is skipped; the returned view begins at the value itself.
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && isJSONSpace(text[i]))
    ++i;
  // White space alone gives an empty view, which decodeConfig reports as "EOF".
  if (i == n)
    return text.substr(i);
  const size_t start = i;
  auto upto = [&](size_t end) { return text.substr(start, end - start); };
  char c = text[i];
  // Brackets are counted only outside strings and escapes are followed inside them, so in
  // {"a":"}"} x the brace in the string does not end the value.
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
    // An unterminated value returns the whole text, so the decoder reports the early end.
    return text;
  }
  // Literals match by prefix only: "nullx" yields "null" and the rest is ignored as trailing text.
  for (std::string_view word : {"true", "false", "null"}) {
    if (text.substr(i, word.size()) == word)
      return upto(i + word.size());
  }
  // JSON number grammar: optional minus, a single 0 or a run of digits, then optional fraction and
  // exponent; "80 junk" yields "80" and "01" yields "0".
  if (c == '-' || isDigit(c)) {
    if (c == '-')
      ++i;
    if (i < n && text[i] == '0') {
      ++i;
    } else if (i < n && isDigit(text[i])) {
      while (i < n && isDigit(text[i]))
        ++i;
    } else {
      // A minus sign with no digit after it returns the whole text, so the syntax check reports
      // it.
      return text;
    }
    if (i < n && text[i] == '.') {
      ++i;
      if (i == n || !isDigit(text[i]))
        return text;
      while (i < n && isDigit(text[i]))
        ++i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
      if (i == n || !isDigit(text[i]))
        return text;
      while (i < n && isDigit(text[i]))
        ++i;
    }
    return upto(i);
  }
  return text;
}

// Decodes the first value of text into cfg; the error text is the decoder's.
std::optional<std::string> decodeConfig(std::string_view text, deployConfig* cfg) {
  std::string_view value = firstValue(text);
  size_t lead = 0;
  while (lead < value.size() && isJSONSpace(value[lead]))
    ++lead;
  // An empty or white-space-only file gives "EOF", and the file still counts as found.
  if (lead == value.size())
    return std::string("EOF");
  // Syntax first, with the decoder's texts; a value cut short is an "unexpected EOF", as a
  // stream decoder reports it.
  auto checked = decodeJSON(value);
  if (!checked) {
    // A byte that is wrong everywhere, put after the end: when the decoder stumbles on it,
    // the text was only cut short.
    auto probe = decodeJSON(std::string(value) + '\x01');
    // For {"port": 80 the probe's error names '\x01', so the text was only cut short; a real
    // syntax error earlier keeps its own text.
    if (!probe && probe.error().text().find("'\\x01'") != std::string::npos) {
      return std::string("unexpected EOF");
    }
    return checked.error().text();
  }
  ConfigDecoder dec(cfg);
  nlohmann::json::sax_parse(value.begin(), value.end(), &dec);
  if (dec.parseFailed()) {
    // The text is valid but holds what this parser refuses (invalid UTF-8 in a string, a
    // lone surrogate escape): decode the repaired value instead.
    *cfg = deployConfig{};
    ConfigDecoder again(cfg);
    std::string repaired;
    try {
      repaired = checked->dump();
    } catch (const nlohmann::json::exception& e) {
      // dump can throw, and its message becomes the error.
      return std::string(e.what());
    }
    nlohmann::json::sax_parse(repaired, &again);
    if (again.parseFailed())
      return std::string("invalid JSON");
    return again.error();
  }
  return dec.error();
}

Result<std::string> readWholeFile(const std::string& path, bool* missing) {
  *missing = false;
  // The "e" mode flag is glibc's close-on-exec.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) {
    int err = errno;
    // Only ENOENT counts as missing; any other open failure is returned as an error.
    if (err == ENOENT)
      *missing = true;
    return fail(pathError("open", path, err));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means end of file or an error; ferror tells them apart.
    if (n < sizeof buf) {
      int err = std::ferror(f) ? errno : 0;
      std::fclose(f);
      if (err != 0)
        return fail(pathError("read", path, err));
      return out;
    }
  }
}

// The working directory as os.Getwd gives it: $PWD when it names the same directory, so a
// directory entered through a link keeps the name the user sees.
std::optional<std::string> workingDir() {
  struct stat dot;
  // If "." cannot be stat'ed, nullopt makes projectName return "app".
  if (::stat(".", &dot) != 0)
    return std::nullopt;
  // PWD is used only when it is absolute and has the same device and inode as ".", so a stale PWD
  // falls back to getcwd.
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino)
      return pwd;
  }
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr)
    return std::nullopt;
  // Shrinks the buffer to the NUL-terminated length.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

}  // namespace

Result<loadedDeployConfig> loadDeployConfig(const std::string& dir) {
  const std::string path = cleanPath(dir + "/" + kDeployConfigFile);
  bool missing = false;
  auto content = readWholeFile(path, &missing);
  if (!content) {
    // A missing file gives a default record with found false and no error.
    if (missing)
      return loadedDeployConfig{};
    return fail(content.error());
  }
  const std::string file = kDeployConfigFile;
  deployConfig cfg;
  // Decode errors get the file name in front, e.g. tolvane.json: json: unknown field "region".
  if (auto err = decodeConfig(*content, &cfg))
    return fail(file + ": " + *err);
  // Checked after decoding because JSON allows any int64; 0 means not set and passes.
  if (cfg.port < 0 || cfg.port > 65535) {
    return fail(file + ": port " + std::to_string(cfg.port) + " is out of range");
  }
  // Empty means not set; "health" is rejected and "/health" accepted.
  if (!cfg.healthPath.empty() && cfg.healthPath[0] != '/') {
    return fail(file + ": health_path must start with \"/\"");
  }
  return loadedDeployConfig{std::move(cfg), true};
}

std::string projectName(const std::string& dir) {
  std::string abs;
  // An absolute dir is only cleaned; a relative one is joined onto the working directory, so "."
  // inside /srv/api gives "api".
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
  // Trimming is only for the test; the name is returned as given, so " web " stays " web ".
  if (!trimSpace(name).empty())
    return name;
  return projectName(dir);
}

bool envGiven(const std::vector<std::string>& items, const std::string& key) {
  for (const std::string& item : items) {
    // Compares the part before the first '='; a bare KEY has no '=', so the whole item is
    // compared. "PORT=8080" matches PORT, while "PORTS=1" does not.
    if (std::string_view(item).substr(0, item.find('=')) == key)
      return true;
  }
  return false;
}

}  // namespace tolvane
