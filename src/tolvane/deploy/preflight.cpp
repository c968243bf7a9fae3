#include "tolvane/deploy/preflight.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <set>
#include <string_view>

#include "reposcan/envvars.h"
#include "reposcan/framework.h"
#include "reposcan/packagejson.h"
#include "reposcan/secrets.h"
#include "reposcan/text.h"
#include "tolvane/core/gofmt.h"
#include "tolvane/deploy/archive.h"

namespace tolvane {

namespace {

// --- rule texts --------------------------------------------------------------

enum class Rule {
  kMissingStartScript,
  kScriptLoopback,
  kSqlite,
  kHardcodedPort,
  kCodeLoopback,
  kMissingPythonRequirements,
  kSecretInConfig,
  kRequiredEnvUnset,
  kEnvVarsReferenced,
};

// Each "%s" of a message or an action takes the finding's arguments in order, the action
// starting again from the first.
struct RuleText {
  Rule rule;
  std::string_view code;
  std::string_view severity;
  std::string_view message;
  std::string_view action;
};

constexpr std::array<RuleText, 9> kRuleTexts = {{
    {Rule::kMissingStartScript, "missing_start_script", "error",
     "package.json has no \"start\" script, so the container has nothing to run.",
     "Add a \"start\" script (e.g. \"node server.js\"), or set start_command in tolvane.json."},
    {Rule::kScriptLoopback, "bound_to_loopback", "warn",
     "Script %s binds to localhost, which the platform's router cannot reach.",
     "Bind to 0.0.0.0 (e.g. --hostname 0.0.0.0) and to the PORT environment variable."},
    {Rule::kSqlite, "sqlite_on_ephemeral_disk", "warn",
     "The app uses SQLite. The container filesystem is replaced on every deploy, so the data "
     "would be lost.",
     "Use a managed Postgres add-on (tolvane_create_addon + tolvane_bind_addon), or keep the "
     "database file on a volume."},
    {Rule::kHardcodedPort, "hardcoded_port", "warn",
     "%s listens on a fixed port (%s) and never reads PORT.",
     "Listen on the PORT environment variable (process.env.PORT / os.environ[\"PORT\"] / "
     "os.Getenv(\"PORT\")), or set port in tolvane.json to match."},
    {Rule::kCodeLoopback, "bound_to_loopback", "warn",
     "%s binds to localhost/127.0.0.1, which the platform's router cannot reach.",
     "Bind to 0.0.0.0 instead."},
    {Rule::kMissingPythonRequirements, "missing_python_requirements", "error",
     "Python files were found but there is no requirements.txt, pyproject.toml or Pipfile, so "
     "no dependencies will be installed.",
     "Add a requirements.txt listing every package the app imports (including the server, e.g. "
     "gunicorn or uvicorn)."},
    {Rule::kSecretInConfig, "secret_in_config", "warn",
     "%s in tolvane.json looks like a secret, and that file is committed.",
     "Remove it from tolvane.json and set it with tolvane_set_variable (secret=true); list %s in "
     "env_required instead."},
    {Rule::kRequiredEnvUnset, "required_env_unset", "warn",
     "%s is listed in env_required but is not set locally.",
     "Make sure %s exists on the service (tolvane_list_variables); set it with "
     "tolvane_set_variable before deploying."},
    {Rule::kEnvVarsReferenced, "env_vars_referenced", "info",
     "The code reads environment variables that are not defined locally: %s.",
     "Unless each has a default in code, set it with tolvane_set_variable (or bind an add-on, "
     "which injects its connection variables) and list the essential ones in env_required."},
}};

// Replaces each "%s" of the template with the next argument. Inserted text is not scanned
// again, so an argument holding "%s" stays as it is.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && next != args.end()) {
      out += *next++;
      ++i;
      continue;
    }
    out += tmpl[i];
  }
  return out;
}

preflightFinding makeFinding(Rule rule, std::string file,
                             std::initializer_list<std::string_view> args = {}) {
  for (const RuleText& t : kRuleTexts) {
    if (t.rule == rule) {
      return preflightFinding{std::string(t.code), std::string(t.severity), std::move(file),
                              fill(t.message, args), fill(t.action, args)};
    }
  }
  return {};  // every Rule has a row
}

// --- fixed tables ------------------------------------------------------------

constexpr std::array<std::string_view, 15> kWellKnownVars = {
    "PORT",  "NODE_ENV",  "HOME",         "PATH",       "PWD",  "CI",   "HOSTNAME", "TZ",
    "DEBUG", "LOG_LEVEL", "NODE_OPTIONS", "PYTHONPATH", "HOST", "USER", "LANG"};

constexpr std::array<std::string_view, 3> kSqlitePackages = {"better-sqlite3", "sqlite3", "sqlite"};

constexpr std::array<std::string_view, 3> kDatabaseExtensions = {".db", ".sqlite", ".sqlite3"};
constexpr std::array<std::string_view, 5> kCodeExtensions = {".js", ".ts", ".go", ".cjs", ".mjs"};
constexpr std::array<std::string_view, 4> kPythonManifests = {"requirements.txt", "pyproject.toml",
                                                              "Pipfile", "setup.py"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// The patterns, compiled once. Those that read source text match bytes (Latin-1): a
// negated class such as [^)] then also steps over bytes that are not valid UTF-8, as the
// same pattern does over a decoded rune, and a stray byte cannot hide a match. The name
// pattern folds case and stays UTF-8, so it folds the way Unicode does.
struct Patterns {
  static RE2::Options bytes() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  static RE2::Options text() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }

  // Group 1 is the port; the first pattern that matches gives it.
  std::array<RE2, 3> fixedPort{{
      {R"re(\.listen\(\s*(\d{2,5})\b)re", bytes()},
      {R"re(\.run\([^)]*\bport\s*=\s*(\d{2,5}))re", bytes()},
      {R"re(ListenAndServe\(\s*"[^":]*:(\d{2,5})")re", bytes()},
  }};
  std::array<RE2, 3> codeLoopback{{
      {R"re(\.listen\([^)]*["'](?:localhost|127\.0\.0\.1)["'])re", bytes()},
      {R"re(\bhost\s*=\s*["'](?:localhost|127\.0\.0\.1)["'])re", bytes()},
      {R"re(ListenAndServe\(\s*"(?:localhost|127\.0\.0\.1):\d+")re", bytes()},
  }};
  RE2 scriptLoopback{R"re((?:-H|--host|--hostname)[ =](?:localhost|127\.0\.0\.1)\b)re", bytes()};
  RE2 sqliteUse{R"re((?m)^\s*(?:import sqlite3|from sqlite3\b)|sqlite3\.connect\()re", bytes()};
  RE2 secretName{R"re((?i)(secret|token|password|passwd|api_?key|private_?key))re", text()};
  // Group 1 is the name assigned.
  RE2 envAssignment{R"re((?m)^\s*(?:export\s+)?([A-Z][A-Z0-9_]*)\s*=)re", bytes()};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

// --- helpers -----------------------------------------------------------------

// Lower case for the path tests. Besides ASCII, two characters lower-case to ASCII letters
// (U+0130 to "i", the Kelvin sign U+212A to "k"), so a name cannot dodge a test with them.
std::string lowerPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\xc4\xb0") == 0) {
      out += 'i';
      ++i;
    } else if (s.compare(i, 3, "\xe2\x84\xaa") == 0) {
      out += 'k';
      i += 2;
    } else {
      char c = s[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// The text from the last "." when no separator follows it; empty otherwise.
std::string_view extensionOf(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos)
    return {};
  return path.substr(dot);
}

bool matchesAny(const std::array<RE2, 3>& res, std::string_view text) {
  return std::any_of(res.begin(), res.end(),
                     [&](const RE2& re) { return RE2::PartialMatch(text, re); });
}

// The port of the first fixed-port pattern that matches, or empty.
std::string fixedPort(std::string_view text) {
  for (const RE2& re : patterns().fixedPort) {
    re2::StringPiece port;
    if (RE2::PartialMatch(text, re, &port))
      return std::string(port.data(), port.size());
  }
  return {};
}

// Group 1 of every non-overlapping match, in order.
void forEachGroup(const RE2& re, std::string_view text,
                  const std::function<void(std::string_view)>& each) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    each(std::string_view(groups[1].data(), groups[1].size()));
    std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
  }
}

int severityRank(std::string_view severity) {
  if (severity == "error")
    return 0;
  if (severity == "warn")
    return 1;
  return 2;
}

// What the walk over the tree's code collects besides findings.
struct CodeSigns {
  int sqlite = 0;  // database files and SQLite use in code
  int pythonFiles = 0;
};

CodeSigns scanCode(const reposcan::FileSet& fs, std::vector<preflightFinding>& out) {
  CodeSigns signs;
  std::size_t bytesRead = 0;
  fs.Walk([&](const std::string& path) {
    if (bytesRead > kPreflightReadBytes)
      return false;
    const std::string lower = lowerPath(path);
    const std::string_view ext = extensionOf(lower);
    if (contains(kDatabaseExtensions, ext)) {
      ++signs.sqlite;
      return true;
    }
    if (ext == ".py") {
      ++signs.pythonFiles;
    } else if (!contains(kCodeExtensions, ext)) {
      return true;
    }
    // Tests and specs start servers on fixed local ports on purpose.
    if (lower.find("test") != std::string::npos || lower.find("spec") != std::string::npos)
      return true;
    auto text = fs.ReadFile(path);
    if (!text)
      return true;
    bytesRead += text->size();
    const std::string port = fixedPort(*text);
    if (!port.empty() && text->find("PORT") == std::string::npos)
      out.push_back(makeFinding(Rule::kHardcodedPort, path, {path, port}));
    if (matchesAny(patterns().codeLoopback, *text))
      out.push_back(makeFinding(Rule::kCodeLoopback, path, {path}));
    if (RE2::PartialMatch(*text, patterns().sqliteUse))
      ++signs.sqlite;
    return true;
  });
  return signs;
}

// Names that tolvane.json's env or the local .env assign.
std::set<std::string> definedNames(const reposcan::FileSet& fs, const deployConfig& cfg) {
  std::set<std::string> defined;
  for (const auto& [name, value] : cfg.env)
    defined.insert(name);
  if (auto dotenv = fs.ReadFile(".env")) {
    forEachGroup(patterns().envAssignment, *dotenv,
                 [&](std::string_view name) { defined.emplace(name); });
  }
  return defined;
}

std::string undefinedVarsList(const reposcan::FileSet& fs, const deployConfig& cfg,
                              const std::set<std::string>& defined) {
  constexpr std::size_t kMaxNames = 10;
  const std::set<std::string> required(cfg.envRequired.begin(), cfg.envRequired.end());
  std::vector<std::string> names;
  for (const auto& f : reposcan::ScanEnvVars(fs)) {
    if (contains(kWellKnownVars, f.Key) || defined.count(f.Key) || required.count(f.Key))
      continue;
    names.push_back(f.Key);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() > kMaxNames) {
    names.resize(kMaxNames);
    names.push_back("…");
  }
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty())
      joined += ", ";
    joined += n;
  }
  return joined;
}

}  // namespace

std::vector<preflightFinding> runPreflight(const reposcan::FileSet& fs, const deployConfig& cfg) {
  std::vector<preflightFinding> out;
  const bool fromDockerfile = fs.HasFile("Dockerfile") || !cfg.dockerfile.empty();
  const bool ownStart = fromDockerfile || !cfg.startCommand.empty();

  if (auto pkg = reposcan::readPackageJSON(fs)) {
    auto start = pkg->scripts.find("start");
    bool noStart = start == pkg->scripts.end() || start->second.empty();
    if (noStart && !ownStart && reposcan::DetectFramework(fs) == "node")
      out.push_back(makeFinding(Rule::kMissingStartScript, "package.json"));
    for (const auto& [name, command] : pkg->scripts) {
      if (RE2::PartialMatch(command, patterns().scriptLoopback)) {
        out.push_back(makeFinding(Rule::kScriptLoopback, "package.json", {goQuote(name)}));
        break;
      }
    }
    for (std::string_view p : kSqlitePackages) {
      if (pkg->dependencies.count(std::string(p))) {
        out.push_back(makeFinding(Rule::kSqlite, "package.json"));
        break;
      }
    }
  }

  const CodeSigns signs = scanCode(fs, out);
  if (signs.sqlite > 0)
    out.push_back(makeFinding(Rule::kSqlite, ""));
  if (signs.pythonFiles > 0 && !ownStart &&
      std::none_of(kPythonManifests.begin(), kPythonManifests.end(),
                   [&](std::string_view m) { return fs.HasFile(m); })) {
    out.push_back(makeFinding(Rule::kMissingPythonRequirements, ""));
  }

  for (auto& s : reposcan::secretFindings(fs)) {
    out.push_back(preflightFinding{std::move(s.Code), std::move(s.Severity), std::move(s.File),
                                   std::move(s.Message), std::move(s.Action)});
  }

  for (const auto& [name, value] : cfg.env) {
    if (RE2::PartialMatch(name, patterns().secretName) && !reposcan::trimSpace(value).empty())
      out.push_back(makeFinding(Rule::kSecretInConfig, kDeployConfigFile, {name}));
  }

  const std::set<std::string> defined = definedNames(fs, cfg);
  for (const auto& name : cfg.envRequired) {
    if (!defined.count(name))
      out.push_back(makeFinding(Rule::kRequiredEnvUnset, kDeployConfigFile, {name}));
  }

  const std::string undefinedVars = undefinedVarsList(fs, cfg, defined);
  if (!undefinedVars.empty())
    out.push_back(makeFinding(Rule::kEnvVarsReferenced, "", {undefinedVars}));

  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return severityRank(a.severity) < severityRank(b.severity);
  });
  if (out.size() > kMaxPreflightFindings)
    out.resize(kMaxPreflightFindings);
  return out;
}

std::vector<preflightFinding> runPreflight(const std::string& dir, const deployConfig& cfg) {
  // Joined as paths are joined: an absolute root_dir still lies below dir.
  std::string target = dir;
  if (!cfg.rootDir.empty())
    target = cleanPath(dir.empty() ? cfg.rootDir : dir + "/" + cfg.rootDir);
  return runPreflight(reposcan::dirFileSet(target), cfg);
}

std::string formatPreflight(const std::vector<preflightFinding>& findings) {
  std::string out;
  for (const auto& f : findings) {
    out += "! [" + f.severity + "] " + f.message;
    if (!f.file.empty())
      out += " (" + f.file + ")";
    out += "\n    → " + f.action + "\n";
  }
  return out;
}

void printPreflight(const std::vector<preflightFinding>& findings) {
  std::cout << formatPreflight(findings) << std::flush;
}

}  // namespace tolvane
