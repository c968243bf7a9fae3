#include "tolvane/deploy/preflight.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <set>
#include <string_view>

#include "core/gofmt.h"
#include "reposcan/envvars.h"
#include "reposcan/framework.h"
#include "reposcan/packagejson.h"
#include "reposcan/pattern.h"
#include "reposcan/secrets.h"
#include "reposcan/text.h"
#include "tolvane/deploy/archive.h"
#include "tolvane/deploy/upload_view.h"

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
  kRootDirMissing,
  kEnvFileUploaded,
  kGeneratedUploaded,
  kGitignoredOne,
  kGitignoredMany,
  kMonorepoRoot,
  kScriptFixedPort,
  kDevServerStart,
  kFrameworkStartMissing,
  kProcfileStart,
  kDockerfileStart,
  kCommandFixedPort,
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

constexpr std::array<RuleText, 21> kRuleTexts = {{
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
    {Rule::kRootDirMissing, "root_dir_missing", "error",
     "root_dir %s does not exist in this directory, so the build would find no app.",
     "Set root_dir in tolvane.json to the app's folder, relative to this directory, or remove "
     "it."},
    {Rule::kEnvFileUploaded, "committed_env_file", "warn",
     "%s is uploaded with the source and ends up in the build context.",
     "Set those values with tolvane_set_variable instead, and add %s to .tolvaneignore (and "
     ".gitignore)."},
    {Rule::kGeneratedUploaded, "generated_dir_uploaded", "warn",
     "Local environments and caches would be uploaded with the source: %s.",
     "List each in .tolvaneignore; the build installs dependencies and fills its caches "
     "itself."},
    {Rule::kGitignoredOne, "gitignored_uploaded", "info",
     "%s is in .gitignore but would be uploaded.", "Add it to .tolvaneignore."},
    {Rule::kGitignoredMany, "gitignored_uploaded", "info",
     "%s are in .gitignore but would be uploaded.", "Add them to .tolvaneignore."},
    {Rule::kMonorepoRoot, "monorepo_root", "error",
     "There is no app at the top of this directory; apps were found in %s.",
     "Set root_dir in tolvane.json to the app to deploy (e.g. \"root_dir\": \"%s\"), and deploy "
     "each app as its own service."},
    {Rule::kScriptFixedPort, "hardcoded_port", "warn",
     "Script %s listens on a fixed port (%s) and never reads PORT.",
     "Remove the fixed port so the app listens on the PORT environment variable that the "
     "platform sets."},
    {Rule::kDevServerStart, "dev_server_start", "warn",
     "The \"start\" script runs a development server (%s), which is not made to serve "
     "production traffic.",
     "Make \"start\" serve the production build (e.g. \"next start\", or a static server for "
     "the build folder) and keep the development server under \"dev\"."},
    {Rule::kFrameworkStartMissing, "framework_start_missing", "warn",
     "This %s app has no \"start\" script, and the platform needs a command to run it.",
     "%s, or set start_command in tolvane.json."},
    {Rule::kProcfileStart, "start_command_found", "info",
     "The %s app starts with %s, the Procfile's web process.",
     "That is the command the platform runs; set start_command in tolvane.json to run "
     "another."},
    {Rule::kDockerfileStart, "start_command_found", "info",
     "The image starts with %s, the Dockerfile's CMD.",
     "That is the command the platform runs; set start_command in tolvane.json to run "
     "another."},
    {Rule::kCommandFixedPort, "hardcoded_port", "warn",
     "The start command in %s listens on a fixed port (%s) and never reads PORT.",
     "Pass the PORT environment variable instead (e.g. --port $PORT), or set port in "
     "tolvane.json to match."},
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

// The action takes its own arguments where it names something other than the message.
preflightFinding makeFinding(Rule rule, std::string file,
                             std::initializer_list<std::string_view> args,
                             std::initializer_list<std::string_view> actionArgs) {
  for (const RuleText& t : kRuleTexts) {
    if (t.rule == rule) {
      return preflightFinding{std::string(t.code), std::string(t.severity), std::move(file),
                              fill(t.message, args), fill(t.action, actionArgs)};
    }
  }
  return {};  // every Rule has a row
}

preflightFinding makeFinding(Rule rule, std::string file,
                             std::initializer_list<std::string_view> args = {}) {
  return makeFinding(rule, std::move(file), args, args);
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

using reposcan::Pattern;
// A pattern table; a deque, because a pattern cannot be moved.
using PatternList = std::deque<Pattern>;

RE2::Options bytesOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}
RE2::Options textOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// A localhost or 127.0.0.1 somewhere: what every loopback pattern needs.
#define TOLVANE_LOOPBACK \
  { "localhost", "127.0.0.1" }

// The patterns, each compiled the first time a text holds its literals. Those that read
// source text match bytes (Latin-1): a negated class such as [^)] then also steps over
// bytes that are not valid UTF-8, as the same pattern does over a decoded rune, and a stray
// byte cannot hide a match. The name pattern folds case and stays UTF-8, so it folds the
// way Unicode does.
struct Patterns {
  struct Source {
    const char* re;
    Pattern::Literals required;
  };
  static PatternList compile(std::initializer_list<Source> sources) {
    PatternList out;
    for (const Source& src : sources)
      out.emplace_back(src.re, src.required, bytesOptions());
    return out;
  }

  // Group 1 is the port; the first pattern that matches gives it. The first three read
  // JavaScript, Python and Go as they always did; the Go frameworks' Run, Listen and Start
  // and net.Listen follow.
  PatternList fixedPort = compile({
      {R"re(\.listen\(\s*(\d{2,5})\b)re", {{".listen("}}},
      {R"re(\.run\([^)]*\bport\s*=\s*(\d{2,5}))re", {{".run("}, {"port"}}},
      {R"re(ListenAndServe\(\s*"[^":]*:(\d{2,5})")re", {{"ListenAndServe("}}},
      {R"re(\.(?:Listen|Run|Start)\(\s*"[^":]*:(\d{2,5})")re", {{".Listen(", ".Run(", ".Start("}}},
      {R"re(net\.Listen\(\s*"tcp[46]?"\s*,\s*"[^":]*:(\d{2,5})")re", {{"net.Listen("}}},
  });
  PatternList codeLoopback = compile({
      {R"re(\.listen\([^)]*["'](?:localhost|127\.0\.0\.1)["'])re",
       {{".listen("}, TOLVANE_LOOPBACK}},
      {R"re(\bhost\s*=\s*["'](?:localhost|127\.0\.0\.1)["'])re", {{"host"}, TOLVANE_LOOPBACK}},
      {R"re(ListenAndServe\(\s*"(?:localhost|127\.0\.0\.1):\d+")re",
       {{"ListenAndServe("}, TOLVANE_LOOPBACK}},
      {R"re(\.(?:Listen|Run|Start)\(\s*(?:"tcp[46]?"\s*,\s*)?"(?:localhost|127\.0\.0\.1):\d+")re",
       {{".Listen(", ".Run(", ".Start("}, TOLVANE_LOOPBACK}},
      {R"re(\.bind\(\s*\(?\s*["'](?:localhost|127\.0\.0\.1)["':])re",
       {{".bind("}, TOLVANE_LOOPBACK}},
  });
  // Rust servers bind an address text or a (host, port) pair.
  PatternList rustPort = compile({
      {R"re(\.bind\(\s*"[^":]*:(\d{2,5})")re", {{".bind("}}},
      {R"re(\.bind\(\s*\(\s*"[^"]*"\s*,\s*(\d{2,5})\s*\))re", {{".bind("}}},
  });
  PatternList rustLoopback = compile({
      {R"re(\.bind\(\s*\(?\s*"(?:localhost|127\.0\.0\.1)["':])re", {{".bind("}, TOLVANE_LOOPBACK}},
  });
  // Ruby: Puma's and Sinatra's settings.
  PatternList rubyPort = compile({{R"re((?m)^\s*port\s+(\d{2,5})\b)re", {{"port"}}}});
  PatternList rubyLoopback = compile({
      {R"re(\bbind\s+['"]tcp://(?:localhost|127\.0\.0\.1)[:'"])re", {{"bind"}, {"tcp://"}}},
      {R"re(set\s+:bind\s*,\s*['"](?:localhost|127\.0\.0\.1)['"])re",
       {{":bind"}, TOLVANE_LOOPBACK}},
  });
  // Fixed ports in the start script, a Procfile line or a Dockerfile CMD.
  PatternList scriptPort = compile({
      {R"re((?:^|[\s;&|])PORT=(\d{2,5})\b)re", {{"PORT="}}},
      {R"re((?:^|\s)(?:-p|--port)[ =](\d{2,5})\b)re", {{"-p"}}},
  });
  PatternList commandPort = compile({
      {R"re((?:^|[\s;&|])PORT=(\d{2,5})\b)re", {{"PORT="}}},
      {R"re((?:^|\s)(?:-p|--port|-b|--bind|--listen)(?:=|\s+)(?:\S*:)?(\d{2,5})\b)re",
       {{"-p", "-b", "--listen"}}},
      {R"re(\b(?:0\.0\.0\.0|localhost|127\.0\.0\.1):(\d{2,5})\b)re",
       {{"0.0.0.0:", "localhost:", "127.0.0.1:"}}},
  });
  Pattern devServer{
      R"re((?:^|[\s;&|(])(react-scripts\s+start|next\s+dev|ng\s+serve|nuxt\s+dev|vue-cli-service\s+serve|webpack-dev-server|webpack\s+serve|astro\s+dev)(?:$|[\s;&|)]))re",
      {{"react-scripts", "next", "ng", "nuxt", "vue-cli-service", "webpack", "astro"}},
      bytesOptions()};
  // Bare vite is its dev server; group 1 is the subcommand, if any.
  Pattern viteCommand{
      R"re((?:^|[\s;&|(])vite(?:$|[;&|)]|\s+([^\s;&|)]*)))re", {{"vite"}}, bytesOptions()};
  Pattern procfileWeb{
      R"re((?m)^[ \t]*web[ \t]*:[ \t]*([^\r\n]*?)[ \t]*\r?$)re", {{"web"}, {":"}}, bytesOptions()};
  Pattern svelteAdapter{
      R"re(@sveltejs/adapter-([\w-]+))re", {{"@sveltejs/adapter-"}}, bytesOptions()};
  Pattern sqliteGem{R"re((?m)^\s*gem\s+['"]sqlite3['"])re", {{"gem"}, {"sqlite3"}}, bytesOptions()};
  Pattern scriptLoopback{R"re((?:-H|--host|--hostname)[ =](?:localhost|127\.0\.0\.1)\b)re",
                         {{"-H", "--host"}, TOLVANE_LOOPBACK},
                         bytesOptions()};
  // Python's module, Django's settings, and Go's drivers.
  Pattern sqliteUse{
      R"re((?m)^\s*(?:import sqlite3|from sqlite3\b)|sqlite3\.connect\(|django\.db\.backends\.sqlite3|\bsqlite\.Open\(|\bsql\.Open\(\s*"sqlite3?")re",
      {{"sqlite"}},
      bytesOptions()};
  Pattern secretName{R"re((?i)(secret|token|password|passwd|api_?key|private_?key))re",
                     {{"secret", "token", "passw", "key"}},
                     textOptions()};
  // Group 1 is the name assigned.
  Pattern envAssignment{
      R"re((?m)^\s*(?:export\s+)?([A-Z][A-Z0-9_]*)\s*=)re", {{"="}}, bytesOptions()};
};

#undef TOLVANE_LOOPBACK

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

bool matchesAny(const PatternList& res, std::string_view text) {
  return std::any_of(res.begin(), res.end(),
                     [&](const Pattern& re) { return re.partialMatch(text); });
}

// The port of the first pattern that matches, or empty.
std::string fixedPort(const PatternList& res, std::string_view text) {
  for (const Pattern& re : res) {
    re2::StringPiece port;
    if (re.partialMatch(text, &port))
      return std::string(port.data(), port.size());
  }
  return {};
}

// Group 1 of every non-overlapping match, in order.
void forEachGroup(const Pattern& pattern, std::string_view text,
                  const std::function<void(std::string_view)>& each) {
  if (!pattern.mayMatch(text))
    return;
  const RE2& re = pattern.re();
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

// The port and loopback patterns that apply to a file, by its lower-cased extension; none
// for a file that is not code the rules read.
struct Language {
  const PatternList* port = nullptr;
  const PatternList* loopback = nullptr;
};

Language languageOf(std::string_view ext) {
  const Patterns& p = patterns();
  if (contains(kCodeExtensions, ext) || ext == ".py")
    return {&p.fixedPort, &p.codeLoopback};
  if (ext == ".rs")
    return {&p.rustPort, &p.rustLoopback};
  if (ext == ".rb")
    return {&p.rubyPort, &p.rubyLoopback};
  return {};
}

CodeSigns scanCode(const reposcan::FileSet& fs, std::vector<preflightFinding>& out) {
  CodeSigns signs;
  std::size_t bytesRead = 0;
  fs.Walk([&](const std::string& path) {
    // Past the budget nothing more is read, but database files still show by their name.
    const bool spent = bytesRead > kPreflightReadBytes;
    const std::string lower = lowerPath(path);
    const std::string_view ext = extensionOf(lower);
    if (contains(kDatabaseExtensions, ext)) {
      ++signs.sqlite;
      return true;
    }
    if (spent)
      return true;
    const Language lang = languageOf(ext);
    if (lang.port == nullptr)
      return true;
    if (ext == ".py")
      ++signs.pythonFiles;
    // Tests and specs start servers on fixed local ports on purpose.
    if (lower.find("test") != std::string::npos || lower.find("spec") != std::string::npos)
      return true;
    auto text = fs.ReadFile(path);
    if (!text)
      return true;
    bytesRead += text->size();
    const std::string port = fixedPort(*lang.port, *text);
    if (!port.empty() && text->find("PORT") == std::string::npos)
      out.push_back(makeFinding(Rule::kHardcodedPort, path, {path, port}));
    if (matchesAny(*lang.loopback, *text))
      out.push_back(makeFinding(Rule::kCodeLoopback, path, {path}));
    if (patterns().sqliteUse.partialMatch(*text))
      ++signs.sqlite;
    return true;
  });
  return signs;
}

// A command reads the port from the environment when it names $PORT (or ${PORT...}).
bool readsPortVariable(std::string_view command) {
  return command.find("$PORT") != std::string_view::npos ||
         command.find("${PORT") != std::string_view::npos;
}

// The development server that a start script runs ("next dev", "vite"), or empty.
std::string devServerIn(std::string_view script) {
  re2::StringPiece m;
  if (patterns().devServer.partialMatch(script, &m))
    return std::string(m.data(), m.size());
  re2::StringPiece sub;
  re2::StringPiece input(script.data(), script.size());
  while (patterns().viteCommand.mayMatch(script) &&
         RE2::FindAndConsume(&input, patterns().viteCommand.re(), &sub)) {
    const std::string_view word(sub.data(), sub.size());
    if (word.empty() || word.starts_with('-') || word == "dev" || word == "serve")
      return word.empty() || word.starts_with('-') ? "vite" : "vite " + std::string(word);
  }
  return {};
}

// The web process of a Procfile, or empty.
std::string procfileWeb(const reposcan::FileSet& fs) {
  auto text = fs.ReadFile("Procfile");
  re2::StringPiece cmd;
  if (!text || !patterns().procfileWeb.partialMatch(*text, &cmd))
    return {};
  return std::string(reposcan::trimSpace(std::string_view(cmd.data(), cmd.size())));
}

// The command of a Dockerfile's last CMD, its exec form joined with spaces, or empty.
std::string dockerfileCmd(const reposcan::FileSet& fs) {
  auto text = fs.ReadFile("Dockerfile");
  if (!text)
    return {};
  std::string cmd;
  std::string_view rest = *text;
  std::string pending;  // a line continued with a backslash
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = reposcan::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\\')) {
      pending.append(line.substr(0, line.size() - 1)).append(" ");
      continue;
    }
    std::string whole = pending + std::string(line);
    pending.clear();
    if (whole.size() > 4 && reposcan::asciiLower(whole.substr(0, 4)) == "cmd ")
      cmd = std::string(reposcan::trimSpace(whole.substr(4)));
  }
  if (!cmd.starts_with('['))
    return cmd;
  std::string joined;
  static const RE2 kItem(R"re("((?:[^"\\]|\\.)*)")re");
  re2::StringPiece input(cmd);
  std::string item;
  while (RE2::FindAndConsume(&input, kItem, &item))
    joined += (joined.empty() ? "" : " ") + item;
  return joined;
}

// Whether config/database.yml gives production an SQLite database: its own adapter, or the
// block it merges in (<<: *default).
bool railsProductionSqlite(const reposcan::FileSet& fs) {
  auto text = fs.ReadFile("config/database.yml");
  if (!text)
    return false;
  std::map<std::string, std::string> blocks;   // top-level key -> its lines
  std::map<std::string, std::string> anchors;  // anchor name -> top-level key
  std::string key;
  std::string_view rest = *text;
  static const RE2 kTop(R"re(([A-Za-z_][\w-]*)\s*:\s*(?:&(\w+))?.*)re");
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string name, anchor;
    if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '#' &&
        RE2::FullMatch(line, kTop, &name, &anchor)) {
      key = name;
      if (!anchor.empty())
        anchors[anchor] = key;
      continue;
    }
    if (!key.empty())
      blocks[key].append(line).append("\n");
  }
  auto it = blocks.find("production");
  if (it == blocks.end())
    return false;
  const std::string prod = reposcan::asciiLower(it->second);
  if (prod.find("url:") != std::string::npos)
    return false;
  if (prod.find("adapter:") != std::string::npos)
    return prod.find("sqlite") != std::string::npos;
  static const RE2 kMerge(R"re(<<:\s*\*(\w+))re");
  std::string base;
  if (RE2::PartialMatch(it->second, kMerge, &base) && anchors.count(base))
    return reposcan::asciiLower(blocks[anchors[base]]).find("sqlite") != std::string::npos;
  return false;
}

// The items of a list in prose: "a", "a and b", "a, b and c".
std::string joinAnd(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// What the rules know beyond the target tree: what the deploy would upload, and where the
// target lies inside the deployed directory.
struct UploadContext {
  const uploadView* view = nullptr;
  std::string targetRel;  // the target's path inside the deployed directory; "" for itself
  bool targetMissing = false;
  std::string rootDir;  // root_dir as configured, for the message
};

// The name of a path of the deployed directory as seen from the target.
std::string fromTarget(const UploadContext& ctx, const std::string& rel) {
  if (ctx.targetRel.empty())
    return rel;
  if (rel.starts_with(ctx.targetRel + "/"))
    return rel.substr(ctx.targetRel.size() + 1);
  if (ctx.targetRel.starts_with(".."))
    return rel;
  std::string up;
  for (std::size_t i = 0; i <= ctx.targetRel.size(); ++i) {
    if (i == ctx.targetRel.size() || ctx.targetRel[i] == '/')
      up += "../";
  }
  return up + rel;
}

// A target-relative path as a path of the deployed directory, for the archive's rules.
std::string fromTop(const UploadContext& ctx, const std::string& rel) {
  return ctx.targetRel.empty() ? rel : ctx.targetRel + "/" + rel;
}

void uploadFindings(const UploadContext& ctx, std::vector<preflightFinding>& out) {
  const uploadView& v = *ctx.view;
  constexpr std::size_t kMaxEnvFiles = 5;
  for (std::size_t i = 0; i < v.envFiles.size() && i < kMaxEnvFiles; ++i) {
    const std::string shown = fromTarget(ctx, v.envFiles[i]);
    out.push_back(makeFinding(Rule::kEnvFileUploaded, shown, {shown}, {v.envFiles[i]}));
  }
  constexpr std::size_t kMaxNamed = 3;
  auto named = [&](const std::vector<uploadedTree>& trees, std::size_t limit) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < trees.size() && i < limit; ++i)
      items.push_back(trees[i].path + " (" + fmtBytes(static_cast<int64_t>(trees[i].bytes)) + ")");
    if (trees.size() > limit)
      items.push_back(std::to_string(trees.size() - limit) + " more");
    return joinAnd(items);
  };
  if (!v.generated.empty()) {
    std::vector<uploadedTree> largest = v.generated;
    std::stable_sort(
        largest.begin(), largest.end(),
        [](const uploadedTree& a, const uploadedTree& b) { return a.bytes > b.bytes; });
    out.push_back(makeFinding(Rule::kGeneratedUploaded, "", {named(largest, kMaxNamed)}));
  }
  // Those already named by the rules above are left out here.
  std::vector<uploadedTree> ignored;
  for (const auto& t : v.gitignored) {
    const bool isEnv = std::find(v.envFiles.begin(), v.envFiles.end(), t.path) != v.envFiles.end();
    if (!isEnv)
      ignored.push_back(t);
  }
  if (ignored.size() == 1)
    out.push_back(makeFinding(Rule::kGitignoredOne, "", {named(ignored, kMaxNamed)}));
  else if (ignored.size() > 1)
    out.push_back(makeFinding(Rule::kGitignoredMany, "", {named(ignored, kMaxNamed)}));
}

// The scripts of package.json and what runs the app besides them.
void startFindings(const reposcan::FileSet& fs, const deployConfig& cfg, bool fromDockerfile,
                   std::vector<preflightFinding>& out) {
  const std::string web = procfileWeb(fs);
  const std::string id = reposcan::DetectFramework(fs);
  const bool ownStart = fromDockerfile || !cfg.startCommand.empty() || !web.empty();

  if (auto pkg = reposcan::readPackageJSON(fs)) {
    auto start = pkg->scripts.find("start");
    const std::string startScript = start == pkg->scripts.end() ? "" : start->second;
    if (startScript.empty() && !ownStart && id == "node")
      out.push_back(makeFinding(Rule::kMissingStartScript, "package.json"));
    for (const auto& [name, command] : pkg->scripts) {
      if (patterns().scriptLoopback.partialMatch(command)) {
        out.push_back(makeFinding(Rule::kScriptLoopback, "package.json", {goQuote(name)}));
        break;
      }
    }
    if (!startScript.empty() && cfg.startCommand.empty()) {
      const std::string port = fixedPort(patterns().scriptPort, startScript);
      if (!port.empty() && !readsPortVariable(startScript)) {
        out.push_back(
            makeFinding(Rule::kScriptFixedPort, "package.json", {goQuote("start"), port}));
      }
      if (const std::string dev = devServerIn(startScript); !dev.empty())
        out.push_back(makeFinding(Rule::kDevServerStart, "package.json", {dev}));
    }
    for (std::string_view p : kSqlitePackages) {
      if (pkg->dependencies.count(std::string(p))) {
        out.push_back(makeFinding(Rule::kSqlite, "package.json"));
        break;
      }
    }
    if (startScript.empty() && !ownStart) {
      std::string suggestion;
      const std::string label = reposcan::stackLabel(id, fs);
      if (id == "vue") {
        const bool nuxt = pkg->dependencies.count("nuxt") || pkg->devDependencies.count("nuxt") ||
                          pkg->dependencies.count("nuxt3") || pkg->devDependencies.count("nuxt3") ||
                          fs.HasFile("nuxt.config.ts") || fs.HasFile("nuxt.config.js") ||
                          fs.HasFile("nuxt.config.mjs");
        suggestion = nuxt ? "Add \"start\": \"node .output/server/index.mjs\""
                          : "Add a \"start\" script that serves the build (e.g. \"serve -s dist "
                            "-l $PORT\")";
      } else if (id == "svelte") {
        std::string adapter;
        for (const char* name : {"svelte.config.js", "svelte.config.mjs", "svelte.config.ts"}) {
          if (auto text = fs.ReadFile(name)) {
            patterns().svelteAdapter.partialMatch(*text, &adapter);
            break;
          }
        }
        if (!adapter.empty() && adapter != "node" && adapter != "static") {
          suggestion = "Switch svelte.config.js from @sveltejs/adapter-" + adapter +
                       " to @sveltejs/adapter-node and add \"start\": \"node build\"";
        }
      }
      if (!suggestion.empty())
        out.push_back(
            makeFinding(Rule::kFrameworkStartMissing, "package.json", {label}, {suggestion}));
    }
  }
  if (id == "laravel" && fs.HasFile("package.json") && !ownStart) {
    out.push_back(makeFinding(
        Rule::kFrameworkStartMissing, "package.json", {"Laravel"},
        {"Add a Procfile with a web process (e.g. \"web: php artisan serve --host=0.0.0.0 "
         "--port=$PORT\")"}));
  }

  if (!cfg.startCommand.empty())
    return;
  if (!web.empty()) {
    out.push_back(makeFinding(Rule::kProcfileStart, "Procfile",
                              {reposcan::stackLabel(id, fs), goQuote(web)}));
    const std::string port = fixedPort(patterns().commandPort, web);
    if (!port.empty() && !readsPortVariable(web))
      out.push_back(makeFinding(Rule::kCommandFixedPort, "Procfile", {"Procfile", port}));
  }
  if (cfg.dockerfile.empty() && fs.HasFile("Dockerfile")) {
    if (const std::string cmd = dockerfileCmd(fs); !cmd.empty()) {
      out.push_back(makeFinding(Rule::kDockerfileStart, "Dockerfile", {goQuote(cmd)}));
      const std::string port = fixedPort(patterns().commandPort, cmd);
      if (!port.empty() && !readsPortVariable(cmd))
        out.push_back(makeFinding(Rule::kCommandFixedPort, "Dockerfile", {"Dockerfile", port}));
    }
  }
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
  std::map<std::string, bool> names;  // name -> an example file gives it a value
  for (const auto& f : reposcan::ScanEnvVars(fs)) {
    if (contains(kWellKnownVars, f.Key) || defined.count(f.Key) || required.count(f.Key))
      continue;
    names[f.Key] = names[f.Key] || !f.ExampleValue.empty();
  }
  std::vector<std::string> shown;
  for (const auto& [name, hasDefault] : names)
    shown.push_back(name);
  if (shown.size() > kMaxNames) {
    // Those without a default are the ones the deploy cannot do without: they come first.
    std::stable_partition(shown.begin(), shown.end(),
                          [&](const std::string& n) { return !names[n]; });
    const std::size_t rest = shown.size() - kMaxNames;
    shown.resize(kMaxNames);
    shown.push_back("… and " + std::to_string(rest) + " more");
  }
  std::string joined;
  for (const auto& n : shown) {
    if (!joined.empty())
      joined += ", ";
    joined += n;
  }
  return joined;
}

// The rules over the target tree; ctx adds what only a directory on disk can tell.
std::vector<preflightFinding> preflightOf(const reposcan::FileSet& fs, const deployConfig& cfg,
                                          const UploadContext& ctx) {
  std::vector<preflightFinding> out;
  if (ctx.targetMissing)
    out.push_back(makeFinding(Rule::kRootDirMissing, kDeployConfigFile, {goQuote(ctx.rootDir)}));
  const bool fromDockerfile = fs.HasFile("Dockerfile") || !cfg.dockerfile.empty();
  const bool ownStart = fromDockerfile || !cfg.startCommand.empty();

  startFindings(fs, cfg, fromDockerfile, out);
  if (fs.HasFile("Gemfile") && railsProductionSqlite(fs)) {
    auto gemfile = fs.ReadFile("Gemfile");
    if (gemfile && patterns().sqliteGem.partialMatch(*gemfile))
      out.push_back(makeFinding(Rule::kSqlite, "config/database.yml"));
  }

  std::vector<reposcan::SubApp> subApps;
  if (!ownStart)
    subApps = reposcan::findSubApps(fs);
  if (!subApps.empty()) {
    std::vector<std::string> items;
    for (const auto& app : subApps)
      items.push_back(app.dir + " (" + app.label + ")");
    out.push_back(makeFinding(Rule::kMonorepoRoot, "", {joinAnd(items)}, {subApps[0].dir}));
  }

  const CodeSigns signs = scanCode(fs, out);
  if (signs.sqlite > 0)
    out.push_back(makeFinding(Rule::kSqlite, ""));
  // In a monorepo each app lists its own dependencies.
  if (signs.pythonFiles > 0 && !ownStart && subApps.empty() &&
      std::none_of(kPythonManifests.begin(), kPythonManifests.end(),
                   [&](std::string_view m) { return fs.HasFile(m); })) {
    out.push_back(makeFinding(Rule::kMissingPythonRequirements, ""));
  }

  if (ctx.view != nullptr)
    uploadFindings(ctx, out);
  for (auto& s : reposcan::secretFindings(fs)) {
    if (ctx.view != nullptr) {
      // The .env files come from what would be uploaded, and a file the archive leaves out
      // exposes nothing.
      if (s.Code == "committed_env_file" || !ctx.view->packs(fromTop(ctx, s.File)))
        continue;
    }
    out.push_back(preflightFinding{std::move(s.Code), std::move(s.Severity), std::move(s.File),
                                   std::move(s.Message), std::move(s.Action)});
  }

  for (const auto& [name, value] : cfg.env) {
    if (patterns().secretName.partialMatch(name) && !reposcan::trimSpace(value).empty())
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

}  // namespace

std::vector<preflightFinding> runPreflight(const reposcan::FileSet& fs, const deployConfig& cfg) {
  return preflightOf(fs, cfg, UploadContext{});
}

std::vector<preflightFinding> runPreflight(const std::string& dir, const deployConfig& cfg) {
  UploadContext ctx;
  const uploadView view = scanUpload(dir);
  if (view.found)
    ctx.view = &view;
  // Joined as paths are joined: an absolute root_dir still lies below dir.
  std::string target = dir;
  if (!cfg.rootDir.empty()) {
    target = cleanPath(dir.empty() ? cfg.rootDir : dir + "/" + cfg.rootDir);
    std::string rel = cleanPath(cfg.rootDir);
    while (rel.starts_with('/'))
      rel.erase(0, 1);
    ctx.targetRel = rel.empty() || rel == "." ? "" : rel;
    struct stat st;
    ctx.rootDir = cfg.rootDir;
    ctx.targetMissing = view.found && (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode));
  }
  return preflightOf(reposcan::dirFileSet(target), cfg, ctx);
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

void printPreflight(std::ostream& out, const std::vector<preflightFinding>& findings) {
  out << formatPreflight(findings) << std::flush;
}

}  // namespace tolvane
