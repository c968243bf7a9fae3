#include "state.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "areas.h"
#include "persist.h"
#include "secrets.h"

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

std::string rfc3339(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t State::wallMs() const {
  auto d = (std::chrono::system_clock::now() + clock_skew).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string State::timestamp() const {
  return rfc3339(wallMs());
}

void Service::appendLog(int64_t ms, std::string level, std::string text) {
  logs.push_back({ms, std::move(level), std::move(text)});
  if (logs.size() > kMaxLogLines)
    logs.erase(logs.begin(), logs.begin() + static_cast<long>(logs.size() - kMaxLogLines));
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

Project* State::projectById(std::string_view id) {
  for (auto& p : projects) {
    if (p.id == id)
      return &p;
  }
  return nullptr;
}

Service* State::serviceById(std::string_view id) {
  for (auto& s : services) {
    if (s.id == id)
      return &s;
  }
  return nullptr;
}

Environment* State::environmentById(std::string_view id) {
  for (auto& e : environments) {
    if (e.id == id)
      return &e;
  }
  return nullptr;
}

CliToken* State::tokenByValue(std::string_view token) {
  if (token.empty())
    return nullptr;
  const std::string digest = tokenDigest(token);
  for (auto& t : tokens) {
    if (sameSecret(t.token_sha256, digest))
      return &t;
  }
  return nullptr;
}

std::string State::mintToken(const std::string& account_id, const std::string& name) {
  CliToken t;
  t.id = newId("tok");
  std::string value = "tlv_" + randomHex(20);
  t.token_sha256 = tokenDigest(value);
  t.account_id = account_id;
  t.name = name;
  t.created_at = timestamp();
  tokens.push_back(t);
  return value;
}

json State::toJSON() const {
  json j;
  j["next_id"] = next_id;
  j["seed_account_id"] = seed_account_id;
  j["accounts"] = json::array();
  for (const auto& a : accounts) {
    j["accounts"].push_back({{"id", a.id},
                             {"email", a.email},
                             {"phone", a.phone},
                             {"name", a.name},
                             {"password_hash", a.password_hash}});
  }
  j["tokens"] = json::array();
  for (const auto& t : tokens) {
    json o = {{"id", t.id},
              {"token_sha256", t.token_sha256},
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
  j["services"] = json::array();
  for (const auto& s : services) {
    json o = {{"id", s.id},
              {"slug", s.slug},
              {"name", s.name},
              {"image", s.image},
              {"kind", s.kind},
              {"source_type", s.source_type},
              {"status", s.status},
              {"url", s.url},
              {"private", s.is_private},
              {"project_id", s.project_id},
              {"private_name", s.private_name},
              {"env", s.env},
              {"created_at", s.created_at}};
    if (s.tcp_endpoint)
      o["tcp_endpoint"] = {{"host", s.tcp_endpoint->host}, {"port", s.tcp_endpoint->port}};
    o["domains"] = json::array();
    for (const auto& d : s.domains) {
      o["domains"].push_back({{"id", d.id},
                              {"domain", d.domain},
                              {"verified", d.verified},
                              {"added_ms", d.added_ms},
                              {"dns_published", d.dns_published}});
    }
    saveServiceSettings(s, o);
    o["error"] = s.error;
    o["logs"] = json::array();
    for (const auto& l : s.logs)
      o["logs"].push_back(json::array({l.ms, l.level, l.text}));
    j["services"].push_back(std::move(o));
  }
  j["operations"] = json::array();
  for (const auto& op : operations) {
    j["operations"].push_back({{"id", op.id},
                               {"service_id", op.service_id},
                               {"account_id", op.account_id},
                               {"type", op.type},
                               {"started_ms", op.started_ms},
                               {"ends_ms", op.ends_ms},
                               {"fails", op.fails},
                               {"last_error", op.last_error},
                               {"status_before", op.status_before},
                               {"applied", op.applied},
                               {"target", op.target}});
  }
  j["environments"] = json::array();
  for (const auto& e : environments) {
    json vars = json::array();
    for (const auto& v : e.vars)
      vars.push_back({{"key", v.key}, {"value", v.value}, {"build_time", v.build_time}});
    j["environments"].push_back({{"id", e.id},
                                 {"project_id", e.project_id},
                                 {"name", e.name},
                                 {"type", e.type},
                                 {"source_branch", e.source_branch},
                                 {"auto_deploy", e.auto_deploy},
                                 {"status", e.status},
                                 {"variables", vars},
                                 {"created_at", e.created_at}});
  }
  savePlatformRecords(*this, j);
  return j;
}

bool State::fromJSON(const json& j, std::string& err) {
  try {
    State fresh;
    fresh.next_id = j.at("next_id").get<uint64_t>();
    fresh.seed_account_id = j.at("seed_account_id").get<std::string>();
    // Files of earlier versions hold the password and the token values themselves (and the
    // seed token's once more, which is dropped): they are hashed as they are read, and the
    // next save writes only the hashes.
    for (const auto& o : j.at("accounts")) {
      fresh.accounts.push_back({o.at("id").get<std::string>(), o.at("email").get<std::string>(),
                                o.value("phone", ""), o.value("name", ""),
                                o.contains("password_hash")
                                    ? o["password_hash"].get<std::string>()
                                    : hashPassword(o.at("password").get<std::string>())});
    }
    for (const auto& o : j.at("tokens")) {
      CliToken t;
      t.id = o.at("id").get<std::string>();
      t.token_sha256 = o.contains("token_sha256") ? o["token_sha256"].get<std::string>()
                                                  : tokenDigest(o.at("token").get<std::string>());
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
    // Files written before services and environments existed simply have none.
    for (const auto& o : j.value("services", json::array())) {
      Service s;
      s.id = o.at("id").get<std::string>();
      s.slug = o.at("slug").get<std::string>();
      s.name = o.value("name", "");
      s.image = o.value("image", "");
      s.kind = o.value("kind", "");
      s.source_type = o.value("source_type", "");
      s.status = o.value("status", "");
      s.url = o.value("url", "");
      s.is_private = o.value("private", false);
      s.project_id = o.value("project_id", "");
      s.private_name = o.value("private_name", "");
      s.env = o.value("env", std::map<std::string, std::string>{});
      s.created_at = o.value("created_at", "");
      if (o.contains("tcp_endpoint") && o["tcp_endpoint"].is_object()) {
        s.tcp_endpoint = TcpEndpoint{o["tcp_endpoint"].at("host").get<std::string>(),
                                     o["tcp_endpoint"].at("port").get<int>()};
      }
      for (const auto& d : o.value("domains", json::array())) {
        s.domains.push_back({d.value("id", ""), d.at("domain").get<std::string>(),
                             d.value("verified", false), d.value("added_ms", int64_t{0}),
                             d.value("dns_published", false)});
      }
      loadServiceSettings(o, s);
      s.error = o.value("error", "");
      for (const auto& l : o.value("logs", json::array())) {
        s.logs.push_back(
            {l.at(0).get<int64_t>(), l.at(1).get<std::string>(), l.at(2).get<std::string>()});
      }
      fresh.services.push_back(std::move(s));
    }
    for (const auto& o : j.value("operations", json::array())) {
      Operation op;
      op.id = o.at("id").get<std::string>();
      op.service_id = o.at("service_id").get<std::string>();
      op.account_id = o.value("account_id", "");
      op.type = o.at("type").get<std::string>();
      op.started_ms = o.at("started_ms").get<int64_t>();
      op.ends_ms = o.at("ends_ms").get<int64_t>();
      op.fails = o.value("fails", false);
      op.last_error = o.value("last_error", "");
      op.status_before = o.value("status_before", "");
      op.applied = o.value("applied", false);
      op.target = o.value("target", "");
      fresh.operations.push_back(std::move(op));
    }
    for (const auto& o : j.value("environments", json::array())) {
      Environment e;
      e.id = o.at("id").get<std::string>();
      e.project_id = o.at("project_id").get<std::string>();
      e.name = o.at("name").get<std::string>();
      e.type = o.value("type", "");
      e.source_branch = o.value("source_branch", "");
      e.auto_deploy = o.value("auto_deploy", true);
      e.status = o.value("status", "active");
      e.created_at = o.value("created_at", "");
      for (const auto& v : o.value("variables", json::array())) {
        e.vars.push_back(
            {v.at("key").get<std::string>(), v.value("value", ""), v.value("build_time", false)});
      }
      fresh.environments.push_back(std::move(e));
    }
    loadPlatformRecords(j, data_dir, fresh);
    next_id = fresh.next_id;
    seed_account_id = fresh.seed_account_id;
    seed_token.clear();
    accounts = std::move(fresh.accounts);
    tokens = std::move(fresh.tokens);
    projects = std::move(fresh.projects);
    services = std::move(fresh.services);
    operations = std::move(fresh.operations);
    environments = std::move(fresh.environments);
    deploys = std::move(fresh.deploys);
    addons = std::move(fresh.addons);
    console_links = std::move(fresh.console_links);
    tickets = std::move(fresh.tickets);
    console_warmup = fresh.console_warmup;
    billing_currency = fresh.billing_currency;
    return true;
  } catch (const json::exception& e) {
    err = e.what();
    return false;
  }
}

}  // namespace emulator
