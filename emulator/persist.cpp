// Records of the deploy, add-on and ticket areas in the state file. Each record's fields are
// listed once, in a visitor that writes them and reads them back alike, so a field added to
// one direction cannot be forgotten in the other.
#include "persist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace emulator {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

template <class T, class V>
void fields(T& d, V&& v) requires std::is_same_v<std::remove_const_t<T>, Deploy> {
  v("id", d.id);
  v("service_id", d.service_id);
  v("account_id", d.account_id);
  v("operation_id", d.operation_id);
  v("release_id", d.release_id);
  v("commit_sha", d.commit_sha);
  v("builder", d.builder);
  v("created_ms", d.created_ms);
  v("build_start_ms", d.build_start_ms);
  v("build_end_ms", d.build_end_ms);
  v("live_ms", d.live_ms);
  v("build_fails", d.build_fails);
  v("release_fails", d.release_fails);
  v("error", d.error);
  v("error_code", d.error_code);
  v("explanation", d.explanation);
  v("suggested_action", d.suggested_action);
  v("log", d.log);
  v("url", d.url);
  v("port", d.port);
  v("is_static", d.is_static);
  v("site_rel", d.site_rel);
  v("started", d.started);
  v("live", d.live);
  v("superseded", d.superseded);
  v("canceled", d.canceled);
  v("canceled_ms", d.canceled_ms);
  v("settled", d.settled);
}

template <class T, class V>
void fields(T& b, V&& v) requires std::is_same_v<std::remove_const_t<T>, AddonBinding> {
  v("service_id", b.service_id);
  v("env_prefix", b.env_prefix);
}

template <class T, class V>
void fields(T& a, V&& v) requires std::is_same_v<std::remove_const_t<T>, Addon> {
  v("id", a.id);
  v("project_id", a.project_id);
  v("kind", a.kind);
  v("name", a.name);
  v("slug", a.slug);
  v("version", a.version);
  v("internal_port", a.internal_port);
  v("storage_gb", a.storage_gb);
  v("created_ms", a.created_ms);
  v("ready_ms", a.ready_ms);
  v("bindings", a.bindings);
  v("console_waits_left", a.console_waits_left);
}

template <class T, class V>
void fields(T& l, V&& v) requires std::is_same_v<std::remove_const_t<T>, ConsoleLink> {
  v("token_sha256", l.token_sha256);
  v("addon_id", l.addon_id);
  v("expires_ms", l.expires_ms);
  v("used", l.used);
}

template <class T, class V>
void fields(T& m, V&& v) requires std::is_same_v<std::remove_const_t<T>, TicketMessage> {
  v("id", m.id);
  v("user_id", m.user_id);
  v("message", m.message);
  v("ms", m.ms);
}

template <class T, class V>
void fields(T& t, V&& v) requires std::is_same_v<std::remove_const_t<T>, Ticket> {
  v("id", t.id);
  v("account_id", t.account_id);
  v("subject", t.subject);
  v("department", t.department);
  v("priority", t.priority);
  v("status", t.status);
  v("service_id", t.service_id);
  v("thread", t.thread);
  v("created_ms", t.created_ms);
  v("updated_ms", t.updated_ms);
}

template <class R>
concept Record = requires(R& r) {
  fields(r, [](const char*, auto&) {});
};

// Declared ahead, as each calls the others for the members of a record.
json encode(const LogLine& l);
template <class T>
json encode(const T& v);
template <class T>
json encode(const std::vector<T>& list);
void decode(const json& j, LogLine& l);
template <class T>
void decode(const json& j, T& v);
template <class T>
void decode(const json& j, std::vector<T>& list);

json encode(const LogLine& l) {
  return json::array({l.ms, l.level, l.text});
}
template <class T>
json encode(const T& v) {
  if constexpr (Record<T>) {
    json o = json::object();
    fields(v, [&](const char* key, const auto& f) { o[key] = encode(f); });
    return o;
  } else {
    return json(v);
  }
}
template <class T>
json encode(const std::vector<T>& list) {
  json a = json::array();
  for (const auto& x : list)
    a.push_back(encode(x));
  return a;
}

void decode(const json& j, LogLine& l) {
  l = {j.at(0).get<int64_t>(), j.at(1).get<std::string>(), j.at(2).get<std::string>()};
}
template <class T>
void decode(const json& j, T& v) {
  if constexpr (Record<T>) {
    if (!j.is_object())
      throw json::type_error::create(302, "a record must be an object", &j);
    fields(v, [&](const char* key, auto& f) {
      auto it = j.find(key);
      if (it != j.end() && !it->is_null())
        decode(*it, f);
    });
  } else {
    v = j.get<T>();
  }
}
template <class T>
void decode(const json& j, std::vector<T>& list) {
  list.clear();
  for (const auto& x : j) {
    T item;
    decode(x, item);
    list.push_back(std::move(item));
  }
}

// A member of the file that is a list of records, each with an id.
template <class T>
void loadList(const json& in, const char* key, std::vector<T>& out) {
  out.clear();
  auto it = in.find(key);
  if (it == in.end() || it->is_null())
    return;
  if (!it->is_array())
    throw json::type_error::create(302, std::string(key) + " must be a list", &*it);
  for (const auto& o : *it) {
    T item;
    decode(o, item);
    if constexpr (requires { item.id; }) {
      if (item.id.empty())
        throw json::out_of_range::create(403, std::string(key) + ": a record without an id", &o);
    }
    out.push_back(std::move(item));
  }
}

// Names a tree may have inside the data directory: a deploy's id, nothing that leaves it.
bool plainName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// A private directory at `dir`, made when missing; "" on success.
std::string privateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create " + dir + ": " + std::strerror(errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return dir + " is not a directory";
  if (st.st_uid != ::geteuid())
    return dir + " belongs to another user";
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return "cannot make " + dir + " private: " + std::strerror(errno);
  return "";
}

}  // namespace

void savePlatformRecords(const State& st, json& out) {
  json deploys = json::array();
  const std::string prefix = st.data_dir + "/";
  for (const auto& d : st.deploys) {
    json o = encode(d);
    std::string tree;
    if (!st.data_dir.empty() && d.tree_dir.rfind(prefix, 0) == 0)
      tree = d.tree_dir.substr(prefix.size());
    o["tree"] = tree;
    deploys.push_back(std::move(o));
  }
  out["deploys"] = std::move(deploys);
  out["addons"] = encode(st.addons);
  out["console_links"] = encode(st.console_links);
  out["tickets"] = encode(st.tickets);
  out["console_warmup"] = st.console_warmup;
  out["billing_currency"] = st.billing_currency;
}

void loadPlatformRecords(const json& in, const std::string& data_dir, State& fresh) {
  loadList(in, "deploys", fresh.deploys);
  const json none = json::array();
  const json& saved = in.contains("deploys") && in["deploys"].is_array() ? in["deploys"] : none;
  for (size_t i = 0; i < fresh.deploys.size(); ++i) {
    std::string tree = saved[i].value("tree", "");
    std::error_code ec;
    fresh.deploys[i].tree_dir =
        !data_dir.empty() && plainName(tree) &&
                fs::is_directory(fs::symlink_status(data_dir + "/" + tree, ec))
            ? data_dir + "/" + tree
            : "";
  }
  loadList(in, "addons", fresh.addons);
  loadList(in, "console_links", fresh.console_links);
  loadList(in, "tickets", fresh.tickets);
  fresh.console_warmup = in.value("console_warmup", fresh.console_warmup);
  fresh.billing_currency = in.value("billing_currency", fresh.billing_currency);
}

std::string useStateDirectories(const std::string& state_file, State& st) {
  const std::string base = state_file + ".d";
  for (const std::string& dir : {base, base + "/uploads", base + "/volumes"}) {
    if (std::string err = privateDir(dir); !err.empty())
      return err;
  }
  // An upload is received under upload-XXXXXX and moved under its deploy's id once accepted;
  // what is still there was cut off by a crash.
  std::error_code ec;
  for (fs::directory_iterator it(base + "/uploads", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("upload-", 0) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  std::lock_guard lock(st.mu);
  st.data_dir = base + "/uploads";
  st.volumes_root = base + "/volumes";
  return "";
}

void rebaseURLs(State& st, const std::string& from, const std::string& to) {
  if (from.empty() || from == to)
    return;
  auto move = [&](std::string& url) {
    if (url.rfind(from + "/", 0) == 0)
      url = to + url.substr(from.size());
  };
  for (auto& s : st.services)
    move(s.url);
  for (auto& d : st.deploys)
    move(d.url);
}

}  // namespace emulator
