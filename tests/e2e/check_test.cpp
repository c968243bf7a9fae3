// `tolvane check`: the preflight of a directory printed for a person and as JSON, and the
// few ways the command itself fails.
#include <string>

#include "harness.h"

namespace e2e {
namespace {

const std::string kMonorepo = std::string(TEST_DATA_DIR) + "/check/monorepo";
const char kNoConfigLine[] = "No tolvane.json (optional) — see 'tolvane help' for the fields.\n";

class CheckTest : public E2ETest {
 protected:
  // A Node.js app with most of the classic first-deploy mistakes. The token in its .env is
  // put together here so that no credential is ever committed.
  std::string writeNodeApp() {
    const std::string dir = home() + "/web";
    const std::string token = std::string("gh") + "p_" + "a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8";
    writeFile(dir + "/package.json",
              R"({"name":"web","scripts":{"build":"tsc","dev":"next dev -H localhost"},)"
              R"("dependencies":{"express":"^4.19.0"}})");
    writeFile(dir + "/server.js",
              "const app = require(\"express\")();\n"
              "const db = process.env.DATABASE_URL;\n"
              "const cache = process.env.REDIS_URL;\n"
              "app.listen(8080);\n");
    writeFile(dir + "/.env", "GITHUB_TOKEN=" + token + "\n");
    writeFile(dir + "/tolvane.json", R"({"env":{"APP_NAME":"web","SESSION_SECRET":"s3cr3t"},)"
                                     R"("env_required":["DATABASE_URL","STRIPE_KEY"]})");
    return dir;
  }
};

TEST_F(CheckTest, NodeAppFindingsForAPerson) {
  writeNodeApp();
  RunOptions opts;
  opts.cwd = home();
  auto r = run({"check", "web"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.describe();  // findings, even errors, never fail the check
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "! [error] package.json has no \"start\" script, so the container has nothing to run. "
      "(package.json)\n"
      "    → Add a \"start\" script (e.g. \"node server.js\"), or set start_command in "
      "tolvane.json.\n"
      "! [warn] Script \"dev\" binds to localhost, which the platform's router cannot reach. "
      "(package.json)\n"
      "    → Bind to 0.0.0.0 (e.g. --hostname 0.0.0.0) and to the PORT environment variable.\n"
      "! [warn] server.js listens on a fixed port (8080) and never reads PORT. (server.js)\n"
      "    → Listen on the PORT environment variable (process.env.PORT / os.environ[\"PORT\"] / "
      "os.Getenv(\"PORT\")), or set port in tolvane.json to match.\n"
      "! [warn] .env is uploaded with the source and ends up in the build context. (.env)\n"
      "    → Set those values with tolvane_set_variable instead, and add .env to .tolvaneignore "
      "(and .gitignore).\n"
      "! [warn] .env looks like it contains a hard-coded credential (github_token, line 1). "
      "(.env)\n"
      "    → Move it to an environment variable (tolvane_set_variable, secret=true) and rotate "
      "the exposed value.\n"
      "! [warn] SESSION_SECRET in tolvane.json looks like a secret, and that file is committed. "
      "(tolvane.json)\n"
      "    → Remove it from tolvane.json and set it with tolvane_set_variable (secret=true); "
      "list SESSION_SECRET in env_required instead.\n"
      "! [warn] DATABASE_URL is listed in env_required but is not set locally. (tolvane.json)\n"
      "    → Make sure DATABASE_URL exists on the service (tolvane_list_variables); set it with "
      "tolvane_set_variable before deploying.\n"
      "! [warn] STRIPE_KEY is listed in env_required but is not set locally. (tolvane.json)\n"
      "    → Make sure STRIPE_KEY exists on the service (tolvane_list_variables); set it with "
      "tolvane_set_variable before deploying.\n"
      "! [info] The code reads environment variables that are not defined locally: "
      "REDIS_URL.\n"
      "    → Unless each has a default in code, set it with tolvane_set_variable (or bind an "
      "add-on, which injects its connection variables) and list the essential ones in "
      "env_required.\n");
  // Nothing about the credential itself is shown.
  EXPECT_EQ(r.out.find("a1B2"), std::string::npos);
}

// The app of a monorepo lives under root_dir; files are named from there, and what lies
// outside it is not looked at.
TEST_F(CheckTest, MonorepoAppUnderRootDir) {
  auto r = run({"check", kMonorepo});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "! [error] Python files were found but there is no requirements.txt, pyproject.toml "
            "or Pipfile, so no dependencies will be installed.\n"
            "    → Add a requirements.txt listing every package the app imports (including the "
            "server, e.g. gunicorn or uvicorn).\n"
            "! [warn] app.py listens on a fixed port (5000) and never reads PORT. (app.py)\n"
            "    → Listen on the PORT environment variable (process.env.PORT / "
            "os.environ[\"PORT\"] / os.Getenv(\"PORT\")), or set port in tolvane.json to "
            "match.\n"
            "! [warn] app.py binds to localhost/127.0.0.1, which the platform's router cannot "
            "reach. (app.py)\n"
            "    → Bind to 0.0.0.0 instead.\n"
            "! [warn] The app uses SQLite. The container filesystem is replaced on every "
            "deploy, so the data would be lost.\n"
            "    → Use a managed Postgres add-on (tolvane_create_addon + tolvane_bind_addon), or "
            "keep the database file on a volume.\n"
            "! [info] The code reads environment variables that are not defined locally: "
            "FLASK_SECRET.\n"
            "    → Unless each has a default in code, set it with tolvane_set_variable (or bind "
            "an add-on, which injects its connection variables) and list the essential ones in "
            "env_required.\n");

  // As JSON: the members sorted, the file left out where there is none, the configuration
  // itself not printed.
  r = run({"check", "--json", kMonorepo});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, R"({
  "config_found": true,
  "findings": [
    {
      "action": "Add a requirements.txt listing every package the app imports (including the server, e.g. gunicorn or uvicorn).",
      "code": "missing_python_requirements",
      "message": "Python files were found but there is no requirements.txt, pyproject.toml or Pipfile, so no dependencies will be installed.",
      "severity": "error"
    },
    {
      "action": "Listen on the PORT environment variable (process.env.PORT / os.environ[\"PORT\"] / os.Getenv(\"PORT\")), or set port in tolvane.json to match.",
      "code": "hardcoded_port",
      "file": "app.py",
      "message": "app.py listens on a fixed port (5000) and never reads PORT.",
      "severity": "warn"
    },
    {
      "action": "Bind to 0.0.0.0 instead.",
      "code": "bound_to_loopback",
      "file": "app.py",
      "message": "app.py binds to localhost/127.0.0.1, which the platform's router cannot reach.",
      "severity": "warn"
    },
    {
      "action": "Use a managed Postgres add-on (tolvane_create_addon + tolvane_bind_addon), or keep the database file on a volume.",
      "code": "sqlite_on_ephemeral_disk",
      "message": "The app uses SQLite. The container filesystem is replaced on every deploy, so the data would be lost.",
      "severity": "warn"
    },
    {
      "action": "Unless each has a default in code, set it with tolvane_set_variable (or bind an add-on, which injects its connection variables) and list the essential ones in env_required.",
      "code": "env_vars_referenced",
      "message": "The code reads environment variables that are not defined locally: FLASK_SECRET.",
      "severity": "info"
    }
  ]
}
)");
}

TEST_F(CheckTest, CleanDirectoryDefaultsToTheCurrentOne) {
  const std::string dir = home() + "/site";
  writeFile(dir + "/index.html", "<h1>hi</h1>\n");
  RunOptions opts;
  opts.cwd = dir;
  auto r = run({"check"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, std::string(kNoConfigLine) + "✓ No problems found\n");

  r = run({"check", "--json"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, "{\n  \"config_found\": false,\n  \"findings\": []\n}\n");

  // Flags stop at the first argument that is not one, so a trailing --json is a second
  // positional argument, ignored like any other.
  r = run({"check", ".", "--json"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, std::string(kNoConfigLine) + "✓ No problems found\n");
}

TEST_F(CheckTest, Failures) {
  writeFile(home() + "/file.txt", "x");
  writeFile(home() + "/bad/tolvane.json", R"({"name":"x","region":"eu"})");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"check", "missing dir"}, "Error: \"missing dir\" is not a directory\n"},
      {{"check", "file.txt"}, "Error: \"file.txt\" is not a directory\n"},
      {{"check", "bad"}, "Error: tolvane.json: json: unknown field \"region\"\n"},
      {{"check", "--verbose"},
       "flag provided but not defined: -verbose\nUsage of check:\n  -json\n    \tprint findings "
       "as JSON\nError: flag provided but not defined: -verbose\n"},
  };
  RunOptions opts;
  opts.cwd = home();
  for (const auto& c : cases) {
    auto r = run(c.args, opts);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

}  // namespace
}  // namespace e2e
