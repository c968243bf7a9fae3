// login, logout and whoami: the one stored credential.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>

#include "core/flags.h"
#include "core/term.h"
#include "tolvane/api/client.h"
#include "tolvane/api/config.h"
#include "tolvane/commands/commands.h"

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

// The server's numbers of seconds, within [0, kMaxWaitSeconds]: anything larger (up to the
// largest integer or float JSON holds) would overflow a deadline or sleep past it.
constexpr int64_t kMaxWaitSeconds = 3600;

int64_t secondsField(const nlohmann::json& j, const char* key) {
  if (!j.is_object())
    return 0;
  auto it = j.find(key);
  if (it == j.end())
    return 0;
  if (it->is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), kMaxWaitSeconds));
  if (it->is_number_integer())
    return std::clamp<int64_t>(it->get<int64_t>(), 0, kMaxWaitSeconds);
  if (it->is_number_float())
    return static_cast<int64_t>(std::clamp<double>(it->get<double>(), 0, kMaxWaitSeconds));
  return 0;
}

// A token from the platform is stored and later sent in a header line.
Status checkIssuedToken(const std::string& token) {
  if (!checkToken(token, "the API"))
    return fail("the API returned a token with control characters");
  return {};
}

Status loginWithBrowser(Context& ctx, const std::string& base, const ClientSettings& from,
                        bool noBrowser) {
  const Client c = Client(base, "", from).withTransport(ctx.transport);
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

  ctx.out << "\n  Confirm this code in your browser:  " << userCode << "\n\n";
  ctx.out << "  " << url << "\n\n" << std::flush;
  if (noBrowser) {
    ctx.out << "  Open that URL to finish signing in.\n" << std::flush;
  } else if (!openBrowser(url)) {
    ctx.out << "  Couldn't open a browser automatically — open the URL above.\n" << std::flush;
  }

  using std::chrono::seconds;
  const int64_t expiresIn = secondsField(start, "expires_in");
  const int64_t interval = secondsField(start, "interval");
  const auto deadline = ctx.clock.now() + seconds(expiresIn > 0 ? expiresIn : 600);
  auto wait = seconds(interval > 0 ? interval : 1);
  Step step(ctx.out, "Waiting for approval in the browser");
  const nlohmann::json pollBody = {{"device_code", deviceCode}};
  for (auto now = ctx.clock.now(); now < deadline; now = ctx.clock.now()) {
    // A wait longer than the code lives would only sleep past the deadline: the last poll
    // goes out when it comes.
    ctx.clock.sleep(std::min<Clock::Duration>(wait, deadline - now));
    step.tick();
    nlohmann::json poll;
    auto st = c.post("/api/auth/cli/device/token", &pollBody, &poll);
    if (!st) {
      const ApiError* ae = errorAs<ApiError>(st.error());
      if (ae != nullptr && ae->status == 429) {
        wait = std::min(wait * 2, seconds(kMaxWaitSeconds));
      } else if (ae != nullptr && ae->status >= 400 && ae->status <= 499) {
        step.fail();
        return st;
      }
      // A server error or a transport failure: the next poll may succeed.
      continue;
    }
    const std::string token = stringField(poll, "token");
    if (stringField(poll, "status") == "approved" && !token.empty()) {
      if (auto bad = checkIssuedToken(token); !bad) {
        step.fail();
        return bad;
      }
      step.done();
      TRY(saveConfig(Config{base, token}, ctx.env));
      ctx.out << "✓ Logged in. Token saved.\n" << std::flush;
      return {};
    }
    if (int64_t next = secondsField(poll, "interval"); next > 0)
      wait = seconds(next);
  }
  step.fail();
  return fail("login timed out — run `tolvane login` again");
}

Status loginWithToken(Context& ctx, const std::string& base, const std::string& token,
                      ClientSettings from) {
  from.token = "--token";
  // Checked here as well as before each request: the token is never even offered otherwise.
  TRY(checkToken(token, from.token));
  const Client c = Client(base, token, from).withTransport(ctx.transport);
  TRY(c.checkSettings());  // a refused setting is no verdict on the token
  auto email = currentAccountEmail(c);
  if (!email)
    return failWrap("that token was not accepted: ", email.error());
  TRY(saveConfig(Config{base, token}, ctx.env));
  ctx.out << "✓ Logged in as " << *email << ". Token saved.\n" << std::flush;
  return {};
}

Status loginWithPassword(Context& ctx, const std::string& base, const ClientSettings& from) {
  const Client c = Client(base, "", from).withTransport(ctx.transport);
  TRY(c.checkSettings());  // before the password is typed, not after
  ctx.out << "Logging in to " << base << "\n" << std::flush;
  TRY_ASSIGN(std::string identifier, prompt("Email or phone: "));
  TRY_ASSIGN(std::string password, promptSecret("Password: "));
  nlohmann::json body = {
      {"identifier", identifier}, {"password", password}, {"name", clientName()}};
  nlohmann::json answer;
  TRY(c.post("/api/auth/cli/login", &body, &answer));
  const std::string token = stringField(answer, "token");
  // Saving an empty token and reporting success would leave the user signed out unawares.
  if (token.empty())
    return fail("the API returned no token");
  TRY(checkIssuedToken(token));
  TRY(saveConfig(Config{base, token}, ctx.env));
  ctx.out << "✓ Logged in. Token saved.\n" << std::flush;
  return {};
}

}  // namespace

Status cmdLogin(Context& ctx, const Args& args) {
  FlagSet fs("login");
  std::string* api = fs.String("api", "", "API base URL");
  bool* noBrowser =
      fs.Bool("no-browser", false, "print the login URL instead of opening a browser");
  bool* password =
      fs.Bool("password", false, "log in with email/phone + password instead of the browser");
  std::string* token =
      fs.String("token", "", "save an existing CLI token instead of logging in interactively");
  TRY(fs.parse(args));

  TRY_ASSIGN(Config cfg, ctx.config());
  ClientSettings from = configSettings(ctx.env);
  if (!api->empty()) {
    cfg.baseURL = trimRight(*api, '/');
    from.baseURL = "--api";
  }
  const std::string base = cfg.baseURLOrDefault();

  if (std::string t = trimSpace(*token); !t.empty())
    return loginWithToken(ctx, base, t, from);
  if (*password)
    return loginWithPassword(ctx, base, from);
  return loginWithBrowser(ctx, base, from, *noBrowser);
}

Status cmdLogout(Context& ctx, const Args&) {
  TRY(clearConfig(ctx.env));
  ctx.out << "✓ Logged out.\n" << std::flush;
  return {};
}

Status cmdWhoami(Context& ctx, const Args&) {
  TRY_ASSIGN(Config cfg, ctx.requireToken());
  Client c = ctx.client(cfg);
  TRY_ASSIGN(std::string email, currentAccountEmail(c));
  ctx.out << "email: " << email << "\n" << std::flush;
  return {};
}

}  // namespace tolvane
