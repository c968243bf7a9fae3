#include "state.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace emulator {

using nlohmann::json;

namespace {
// Without the generator no secret can be made; an emulator that hands out guessable tokens is
// worse than one that stops.
[[noreturn]] void noRandomness() {
  std::fputs("tolvane-emulator: the system's random generator failed\n", stderr);
  std::abort();
}
}  // namespace

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    noRandomness();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string randomUserCode() {
  static const char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";  // 20 letters, no vowels, no words
  unsigned char buf[8];
  if (RAND_bytes(buf, sizeof buf) != 1)
    noRandomness();
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == 4)
      out.push_back('-');
    out.push_back(kLetters[buf[i] % 20]);
  }
  return out;
}

std::string slugify(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      if (dash && !out.empty())
        out.push_back('-');
      dash = false;
      out.push_back(static_cast<char>(std::tolower(u)));
    } else {
      dash = true;
    }
  }
  return out.empty() ? "item" : out;
}

std::string State::timestamp() const {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + clock_skew);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string State::newId(std::string_view prefix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(next_id++));
  return std::string(prefix) + "_" + buf;
}

const Account* State::accountById(std::string_view id) const {
  for (const auto& a : accounts) {
    if (a.id == id)
      return &a;
  }
  return nullptr;
}

CliToken* State::tokenByValue(std::string_view token) {
  if (token.empty())
    return nullptr;
  for (auto& t : tokens) {
    if (t.token == token)
      return &t;
  }
  return nullptr;
}

std::string State::mintToken(const std::string& account_id, const std::string& name) {
  CliToken t;
  t.id = newId("tok");
  t.token = "tlv_" + randomHex(20);
  t.account_id = account_id;
  t.name = name;
  t.created_at = timestamp();
  tokens.push_back(t);
  return t.token;
}

json State::toJSON() const {
  json j;
  j["next_id"] = next_id;
  j["seed_account_id"] = seed_account_id;
  j["seed_token"] = seed_token;
  j["accounts"] = json::array();
  for (const auto& a : accounts) {
    j["accounts"].push_back({{"id", a.id},
                             {"email", a.email},
                             {"phone", a.phone},
                             {"name", a.name},
                             {"password", a.password}});
  }
  j["tokens"] = json::array();
  for (const auto& t : tokens) {
    json o = {{"id", t.id},
              {"token", t.token},
              {"account_id", t.account_id},
              {"name", t.name},
              {"scope", t.scope},
              {"project_id", t.project_id},
              {"created_at", t.created_at},
              {"last_used_at", t.last_used_at}};
    o["spend_cap_cents"] = t.spend_cap_cents ? json(*t.spend_cap_cents) : json(nullptr);
    j["tokens"].push_back(o);
  }
  j["projects"] = json::array();
  for (const auto& p : projects) {
    j["projects"].push_back({{"id", p.id},
                             {"slug", p.slug},
                             {"name", p.name},
                             {"description", p.description},
                             {"account_id", p.account_id},
                             {"created_at", p.created_at}});
  }
  return j;
}

bool State::fromJSON(const json& j, std::string& err) {
  try {
    State fresh;
    fresh.next_id = j.at("next_id").get<uint64_t>();
    fresh.seed_account_id = j.at("seed_account_id").get<std::string>();
    fresh.seed_token = j.at("seed_token").get<std::string>();
    for (const auto& o : j.at("accounts")) {
      fresh.accounts.push_back({o.at("id").get<std::string>(), o.at("email").get<std::string>(),
                                o.value("phone", ""), o.value("name", ""),
                                o.at("password").get<std::string>()});
    }
    for (const auto& o : j.at("tokens")) {
      CliToken t;
      t.id = o.at("id").get<std::string>();
      t.token = o.at("token").get<std::string>();
      t.account_id = o.at("account_id").get<std::string>();
      t.name = o.value("name", "");
      t.scope = o.value("scope", "full");
      t.project_id = o.value("project_id", "");
      if (o.contains("spend_cap_cents") && o["spend_cap_cents"].is_number_integer()) {
        t.spend_cap_cents = o["spend_cap_cents"].get<int64_t>();
      }
      t.created_at = o.value("created_at", "");
      t.last_used_at = o.value("last_used_at", "");
      fresh.tokens.push_back(t);
    }
    for (const auto& o : j.at("projects")) {
      fresh.projects.push_back({o.at("id").get<std::string>(), o.at("slug").get<std::string>(),
                                o.at("name").get<std::string>(), o.value("description", ""),
                                o.value("account_id", ""), o.value("created_at", "")});
    }
    next_id = fresh.next_id;
    seed_account_id = fresh.seed_account_id;
    seed_token = fresh.seed_token;
    accounts = std::move(fresh.accounts);
    tokens = std::move(fresh.tokens);
    projects = std::move(fresh.projects);
    return true;
  } catch (const json::exception& e) {
    err = e.what();
    return false;
  }
}

}  // namespace emulator
