// login, logout and whoami: the one stored credential.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tolvane/commands/commands.h"
#include "tolvane/core/api.h"
#include "tolvane/core/config.h"
#include "tolvane/core/flags.h"
#include "tolvane/core/term.h"

namespace tolvane {

namespace {

// The name the platform shows for this sign-in: the computer's host name.
std::string clientName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0)
    return "cli";
  buf[sizeof buf - 1] = '\0';
  std::string s = buf;
  return s.empty() ? "cli" : s;
}

std::string stringField(const nlohmann::json& j, const char* key) {
  if (!j.is_object())
    return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t intField(const nlohmann::json& j, const char* key) {
  if (!j.is_object())
    return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

Status loginWithBrowser(const std::string& base, bool noBrowser) {
  Client c(base, "");
  nlohmann::json body = {{"name", clientName()}};
  nlohmann::json start;
  if (auto st = c.post("/api/auth/cli/device", &body, &start); !st) {
    const ApiError* ae = errorAs<ApiError>(st.error());
    if (ae != nullptr && ae->status == 404) {
      return fail(
          "this Tolvane API does not support browser login yet — use `tolvane login --password`");
    }
    return st;
  }
  const std::string deviceCode = stringField(start, "device_code");
  const std::string userCode = stringField(start, "user_code");
  const std::string url = stringField(start, "verification_url");
  if (deviceCode.empty() || url.empty())
    return fail("the API returned an incomplete login request");

  std::cout << "\n  Confirm this code in your browser:  " << userCode << "\n\n";
  std::cout << "  " << url << "\n\n" << std::flush;
  if (noBrowser) {
    std::cout << "  Open that URL to finish signing in.\n" << std::flush;
  } else if (!openBrowser(url)) {
    std::cout << "  Couldn't open a browser automatically — open the URL above.\n" << std::flush;
  }

  int64_t expiresIn = intField(start, "expires_in");
  int64_t interval = intField(start, "interval");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(expiresIn > 0 ? expiresIn : 600);
  auto wait = std::chrono::seconds(interval > 0 ? interval : 1);
  Step step("Waiting for approval in the browser");
  const nlohmann::json pollBody = {{"device_code", deviceCode}};
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(wait);
    step.tick();
    nlohmann::json poll;
    auto st = c.post("/api/auth/cli/device/token", &pollBody, &poll);
    if (!st) {
      const ApiError* ae = errorAs<ApiError>(st.error());
      if (ae != nullptr && ae->status == 429) {
        wait *= 2;
      } else if (ae != nullptr && ae->status >= 400 && ae->status <= 499) {
        step.fail();
        return st;
      }
      // A server error or a transport failure: the next poll may succeed.
      continue;
    }
    const std::string token = stringField(poll, "token");
    if (stringField(poll, "status") == "approved" && !token.empty()) {
      step.done();
      TRY(saveConfig(Config{base, token}));
      std::cout << "✓ Logged in. Token saved.\n" << std::flush;
      return {};
    }
    if (int64_t next = intField(poll, "interval"); next > 0)
      wait = std::chrono::seconds(next);
  }
  step.fail();
  return fail("login timed out — run `tolvane login` again");
}

Status loginWithToken(const std::string& base, const std::string& token) {
  Client c(base, token);
  auto email = currentAccountEmail(c);
  if (!email)
    return failWrap("that token was not accepted: ", email.error());
  TRY(saveConfig(Config{base, token}));
  std::cout << "✓ Logged in as " << *email << ". Token saved.\n" << std::flush;
  return {};
}

Status loginWithPassword(const std::string& base) {
  std::cout << "Logging in to " << base << "\n" << std::flush;
  TRY_ASSIGN(std::string identifier, prompt("Email or phone: "));
  TRY_ASSIGN(std::string password, promptSecret("Password: "));
  Client c(base, "");
  nlohmann::json body = {
      {"identifier", identifier}, {"password", password}, {"name", clientName()}};
  nlohmann::json answer;
  TRY(c.post("/api/auth/cli/login", &body, &answer));
  const std::string token = stringField(answer, "token");
  // Saving an empty token and reporting success would leave the user signed out unawares.
  if (token.empty())
    return fail("the API returned no token");
  TRY(saveConfig(Config{base, token}));
  std::cout << "✓ Logged in. Token saved.\n" << std::flush;
  return {};
}

}  // namespace

Status cmdLogin(const Args& args) {
  FlagSet fs("login");
  std::string* api = fs.String("api", "", "API base URL");
  bool* noBrowser =
      fs.Bool("no-browser", false, "print the login URL instead of opening a browser");
  bool* password =
      fs.Bool("password", false, "log in with email/phone + password instead of the browser");
  std::string* token =
      fs.String("token", "", "save an existing CLI token instead of logging in interactively");
  TRY(fs.parse(args));

  TRY_ASSIGN(Config cfg, loadConfig());
  if (!api->empty())
    cfg.baseURL = trimRight(*api, '/');
  const std::string base = cfg.baseURLOrDefault();

  if (std::string t = trimSpace(*token); !t.empty())
    return loginWithToken(base, t);
  if (*password)
    return loginWithPassword(base);
  return loginWithBrowser(base, *noBrowser);
}

Status cmdLogout(const Args&) {
  TRY(clearConfig());
  std::cout << "✓ Logged out.\n" << std::flush;
  return {};
}

Status cmdWhoami(const Args&) {
  TRY_ASSIGN(Config cfg, requireToken());
  Client c = newClient(cfg);
  TRY_ASSIGN(std::string email, currentAccountEmail(c));
  std::cout << "email: " << email << "\n" << std::flush;
  return {};
}

}  // namespace tolvane
