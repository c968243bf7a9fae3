// Fix hints: every rule with the hint it forms, the order and limits across rules, and the
// loopback hint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnose/diagnose.h"

namespace diagnose {
namespace {

struct HintCase {
  const char* name;
  std::vector<std::string> texts;
  std::vector<FixHint> want;
};

const char* const kEnvAction =
    " with tolvane_set_variable (use secret=true for credentials), then redeploy.";

TEST(DeriveFixHints, EachRuleFormsItsHint) {
  const std::vector<HintCase> cases = {
      {"node module",
       {"Error: Cannot find module 'express'\nRequire stack:\n- /app/server.js"},
       {{"missing_node_module", R"(Node cannot load the module "express".)",
         R"(Add "express" to "dependencies" (not devDependencies) in package.json, commit the lockfile, and redeploy.)",
         "Cannot find module 'express'"}}},
      {"scoped node module",
       {"Cannot find module '@nestjs/core'"},
       {{"missing_node_module", R"(Node cannot load the module "@nestjs/core".)",
         R"(Add "@nestjs/core" to "dependencies" (not devDependencies) in package.json, commit the lockfile, and redeploy.)",
         "Cannot find module '@nestjs/core'"}}},
      {"relative node module is the app's own file", {"Cannot find module './routes'"}, {}},
      {"absolute node module path", {"Cannot find module '/app/dist/main.js'"}, {}},
      {"python module names only the top-level package",
       {"Traceback (most recent call last):\nModuleNotFoundError: No module named "
        "'google.cloud.storage'"},
       {{"missing_python_module", R"(Python cannot import "google.cloud.storage".)",
         R"(Add the package that provides "google" to requirements.txt (or pyproject.toml) and redeploy.)",
         "ModuleNotFoundError: No module named 'google.cloud.storage'"}}},
      {"start script, any case",
       {"npm ERR! Missing script: \"start\""},
       {{"missing_start_script",
         R"(package.json has no "start" script, so the container has nothing to run.)",
         R"(Add a "start" script to package.json (for example "node server.js" or "next start"), or set the service's start command.)",
         "Missing script: \"start\""}}},
      {"port in use",
       {"Error: listen EADDRINUSE: address already in use :::3000"},
       {{"port_in_use", "The app tried to bind port 3000, which is already taken.",
         R"(Listen on the port in the PORT environment variable (process.env.PORT / os.environ["PORT"]) instead of a hard-coded number.)",
         "EADDRINUSE: address already in use :::3000"}}},
      {"port on the next line is another line", {"EADDRINUSE", ":3000"}, {}},
      {"KeyError names the variable",
       {"    raise KeyError(key) from None\nKeyError: 'DATABASE_URL'"},
       {{"missing_env_var",
         "The app needs the environment variable DATABASE_URL, which is not set.",
         std::string("Set DATABASE_URL") + kEnvAction, "KeyError: 'DATABASE_URL'"}}},
      {"KeyError on a two-letter name", {"KeyError: 'DB'"}, {}},
      {"missing required variable",
       {"Error: Missing required environment variable: STRIPE_KEY"},
       {{"missing_env_var", "The app needs the environment variable STRIPE_KEY, which is not set.",
         std::string("Set STRIPE_KEY") + kEnvAction,
         "Missing required environment variable: STRIPE_KEY"}}},
      {"variable is not set",
       {"fatal: environment variable \"JWT_SECRET\" is not set"},
       {{"missing_env_var", "The app needs the environment variable JWT_SECRET, which is not set.",
         std::string("Set JWT_SECRET") + kEnvAction,
         "environment variable \"JWT_SECRET\" is not set"}}},
      {"database on localhost",
       {"Error: connect ECONNREFUSED 127.0.0.1:5432\n    at TCPConnectWrap"},
       {{"database_unreachable",
         "The app is connecting to a database on localhost, but no database runs inside the "
         "container.",
         "Create a managed add-on (tolvane_create_addon) and bind it to the service "
         "(tolvane_bind_addon); read the connection URL from the injected env var instead of "
         "localhost.",
         "ECONNREFUSED 127.0.0.1:5432"}}},
      {"refused connection elsewhere is not a local database",
       {"connection refused by db.internal:5432"},
       {}},
      {"sqlite",
       {"SqliteError: unable to open database file"},
       {{"sqlite_on_ephemeral_disk",
         "SQLite cannot open or write its database file; the container filesystem is not a "
         "place to keep data.",
         "Use a managed Postgres add-on, or mount a volume and point the SQLite path at it.",
         "unable to open database file"}}},
      {"out of memory",
       {"FATAL ERROR: Reached heap limit Allocation failed - JavaScript heap out of memory"},
       {{"out_of_memory", "The process ran out of memory and was killed.",
         "Raise the service's memory (tolvane_update_service / scale) or reduce build-time "
         "memory use (for Node set NODE_OPTIONS=--max-old-space-size=…).",
         "JavaScript heap out of memory"}}},
      {"next without a build",
       {"Error: Could not find a production build in the '.next' directory."},
       {{"missing_production_build", "`next start` ran without a production build.",
         R"(Make sure the build command runs `next build` before start (package.json "build" script), and redeploy.)",
         "Could not find a production build"}}},
      {"nothing known", {"", "Compiled successfully", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeriveFixHints(c.texts), c.want) << c.name;
  }
}

// Which rules fire, in which order, with which evidence.
TEST(DeriveFixHints, OrderLimitsAndEvidence) {
  const std::string longGap(200, 'x');
  const std::string gap149(149, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::string>> want;  // code, evidence
  };
  const std::vector<Case> cases = {
      {"table order, not text order, each with its own evidence",
       {"Killed npm run build", "Error: Cannot find module 'next'"},
       {{"missing_node_module", "Cannot find module 'next'"}, {"out_of_memory", "Killed npm"}}},
      {"a rule gives one hint, from its first match",
       {"Cannot find module 'a-lib'\nCannot find module 'b-lib'"},
       {{"missing_node_module", "Cannot find module 'a-lib'"}}},
      {"at most five",
       {"Cannot find module 'x'", "ModuleNotFoundError: No module named 'y'",
        "missing script: start", "EADDRINUSE :80", "KeyError: 'SECRET_KEY'", "exit code 137"},
       {{"missing_node_module", "Cannot find module 'x'"},
        {"missing_python_module", "ModuleNotFoundError: No module named 'y'"},
        {"missing_start_script", "missing script: start"},
        {"port_in_use", "EADDRINUSE :80"},
        {"missing_env_var", "KeyError: 'SECRET_KEY'"}}},
      {"long evidence is cut to 160 bytes",
       {"EADDRINUSE" + longGap + ":8080"},
       {{"port_in_use", "EADDRINUSE" + longGap.substr(0, 150) + "…"}}},
      {"the cut does not split a character",
       {"EADDRINUSE" + gap149 + "é:8080"},
       {{"port_in_use", "EADDRINUSE" + gap149 + "…"}}},
      {"a stray byte reads as a replacement character",
       {"Cannot find module 'caf\xe9'"},
       {{"missing_node_module", "Cannot find module 'caf\xef\xbf\xbd'"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& h : DeriveFixHints(c.texts))
      got.emplace_back(h.code, h.evidence);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(BindHint, LoopbackListenersOnly) {
  const FixHint loopback = {
      "bound_to_loopback",
      "The app reports listening on localhost/127.0.0.1, which the platform's router cannot "
      "reach.",
      "Bind to 0.0.0.0 and to the PORT environment variable (e.g. app.listen(process.env.PORT, "
      "\"0.0.0.0\"), uvicorn --host 0.0.0.0 --port $PORT).",
      ""};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Server listening on http://localhost:3000", true},
      {"INFO:     Uvicorn running on http://127.0.0.1:8000 (Press CTRL+C to quit)", true},
      {"Listening on 0.0.0.0:8080", false},
      {"started\nlocalhost resolved", false},  // not on one line
      {"", false},
  };
  for (const auto& [logs, hit] : cases) {
    auto got = BindHint(logs);
    EXPECT_EQ(got, hit ? std::vector<FixHint>{loopback} : std::vector<FixHint>{}) << logs;
  }
}

TEST(Records, EncodeWithTheirKeysAndOmissions) {
  FixHint h{"out_of_memory", "s", "a", ""};
  EXPECT_EQ(tolvane::encodeRecord(h, {true, ""}),
            R"({"code":"out_of_memory","summary":"s","action":"a"})");
  Verification v;
  v.url = "https://a.app";
  v.checked = true;
  v.statusCode = 503;
  v.latencyMS = 12;
  v.snippet = "Down";
  EXPECT_EQ(
      tolvane::encodeRecord(v, {true, ""}),
      R"({"url":"https://a.app","checked":true,"ok":false,"status_code":503,"latency_ms":12,"body_snippet":"Down"})");
}

}  // namespace
}  // namespace diagnose
