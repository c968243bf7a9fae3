// Rollback of an app to an earlier build, as an operation on the emulator's clock: when it
// ends, that build's release is live again and the one it replaces is superseded. Also the
// build and release history of the seeded apps, one of whose releases failed.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "areas.h"

namespace emulator {

using nlohmann::json;

namespace {

Deploy* findBuild(State& st, const std::string& service_id, const std::string& build_id) {
  for (auto& d : st.deploys) {
    if (d.service_id == service_id && d.id == build_id)
      return &d;
  }
  return nullptr;
}

bool serviceBusy(const State& st, const std::string& service_id) {
  if (std::any_of(st.operations.begin(), st.operations.end(), [&](const Operation& op) {
        return op.service_id == service_id && !op.applied;
      })) {
    return true;
  }
  return std::any_of(st.deploys.begin(), st.deploys.end(),
                     [&](const Deploy& d) { return d.service_id == service_id && !d.settled; });
}

void rollback(Call& c) {
  json body;
  if (!readJSONObject(c, body))
    return;
  const std::string build_id = stringField(body, "build_id");
  if (build_id.empty()) {
    replyError(c.res, 400, "build_id is required");
    return;
  }
  std::lock_guard lock(c.state.mu);
  State& st = c.state;
  Service* s = callerService(c);
  if (s == nullptr)
    return;
  Deploy* d = findBuild(st, s->id, build_id);
  if (d == nullptr) {
    replyError(c.res, 404, "build " + build_id + " not found");
    return;
  }
  if (d->canceled || d->build_fails || !d->settled) {
    replyError(c.res, 400, "build " + build_id + " has no image to roll back to");
    return;
  }
  if (d->live) {
    replyError(c.res, 409, "build " + build_id + " is already live");
    return;
  }
  if (serviceBusy(st, s->id)) {
    replyError(c.res, 409, "another operation is in progress on this service");
    return;
  }
  Operation op;
  op.id = st.newId("op");
  op.service_id = s->id;
  op.account_id = c.account_id;
  op.type = "rollback";
  op.target = build_id;
  op.started_ms = st.wallMs();
  op.ends_ms = op.started_ms + int64_t{st.operation_seconds} * 1000;
  op.status_before = s->status;
  auto scripted = std::find_if(
      st.scripted_failures.begin(), st.scripted_failures.end(), [&](const ScriptedFailure& f) {
        return f.type == "rollback" && (f.service_id.empty() || f.service_id == s->id);
      });
  if (scripted != st.scripted_failures.end()) {
    op.fails = true;
    op.last_error = scripted->last_error;
    st.scripted_failures.erase(scripted);
  } else if (d->release_fails) {
    // Its image never started; it does not start now either.
    op.fails = true;
    op.last_error = d->error;
  }
  s->status = "deploying";
  s->appendLog(op.started_ms, "info", "rollback to build " + build_id + " requested");
  st.operations.push_back(op);
  settleOperations(st);  // with no delay it is over already
  replyJSON(c.res, 202,
            {{"operation_id", op.id}, {"id", op.id}, {"type", "rollback"}, {"build_id", build_id}});
}

// One seeded deploy, long settled: built at `ago_ms` before now.
Deploy& seedDeploy(State& st, const Service& s, int64_t now, int64_t ago_ms, std::string sha,
                   std::string builder, std::vector<std::string> log) {
  Deploy d;
  d.id = st.newId("bld");
  d.service_id = s.id;
  d.account_id = st.seed_account_id;
  d.operation_id = st.newId("op");
  d.release_id = st.newId("rel");
  d.commit_sha = std::move(sha);
  d.builder = std::move(builder);
  d.created_ms = now - ago_ms;
  d.build_start_ms = d.created_ms + 4'000;
  d.build_end_ms = d.build_start_ms + 83'000;
  d.live_ms = d.build_end_ms + 9'000;
  d.url = s.url;
  for (size_t i = 0; i < log.size(); ++i)
    d.log.push_back({d.build_start_ms + static_cast<int64_t>(i) * 5'000, "info", log[i]});
  d.started = true;
  d.settled = true;
  st.deploys.push_back(std::move(d));
  return st.deploys.back();
}

std::vector<std::string> nodeLog(const std::string& slug, const std::string& sha) {
  return {"==> Detected Node.js (package.json)",
          "==> npm ci",
          "added 412 packages in 21s",
          "==> npm run build",
          "> " + slug + "@1.0.0 build",
          "> next build",
          "✓ Compiled successfully",
          "==> Pushing image registry.tolvane.app/" + slug + ":" + sha.substr(0, 7),
          "==> Build succeeded"};
}

}  // namespace

void applyRollbackEnd(State& st, const Operation& op) {
  Service* s = st.serviceById(op.service_id);
  Deploy* target = s != nullptr ? findBuild(st, s->id, op.target) : nullptr;
  if (target == nullptr)
    return;
  for (auto& d : st.deploys) {
    if (d.service_id == s->id && d.live) {
      d.live = false;
      d.superseded = true;
    }
  }
  target->live = true;
  target->superseded = false;
  s->status = "running";
  s->error.clear();
  s->image = "registry.tolvane.app/" + s->slug + ":" + target->commit_sha.substr(0, 7);
  s->appendLog(op.ends_ms, "info", "Rolled back to build " + target->id);
  s->appendLog(op.ends_ms, "info", "Container started from " + s->image);
}

void seedBuilds(State& st) {
  const int64_t now = st.wallMs();
  constexpr int64_t kHour = 3'600'000;
  for (const auto& s : st.services) {
    if (s.slug == "web") {
      const std::string a = "4f9a2c1e8b7d6a5f4e3d2c1b0a9f8e7d6c5b4a39";
      const std::string b = "9b3e77d05c4a3b2a1f0e9d8c7b6a5f4e3d2c1b0a";
      const std::string live = "7c1e4b2a9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a";
      seedDeploy(st, s, now, 72 * kHour, a, "node", nodeLog(s.slug, a)).superseded = true;
      Deploy& bad = seedDeploy(st, s, now, 26 * kHour, b, "node", nodeLog(s.slug, b));
      bad.release_fails = true;
      bad.error = "Cannot find module 'dotenv'";
      Deploy& ok = seedDeploy(st, s, now, 2 * kHour, live, "node", nodeLog(s.slug, live));
      ok.live = true;
    } else if (s.slug == "worker") {
      const std::string a = "0d4c3b2a1f0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c";
      const std::string b = "7c1e4b2a9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a";
      Deploy& failed = seedDeploy(
          st, s, now, 30 * kHour, a, "node",
          {"==> Detected Node.js (package.json)", "==> npm ci", "added 87 packages in 6s",
           "==> npm start", "npm ERR! Missing script: \"start\""});
      failed.build_fails = true;
      failed.error = "npm ERR! Missing script: \"start\"";
      failed.error_code = "missing_start_script";
      failed.explanation = "اسکریپت start در package.json تعریف نشده است.";
      failed.suggested_action = "Add a \"start\" script to package.json and redeploy.";
      seedDeploy(st, s, now, 29 * kHour, b, "node", nodeLog(s.slug, b)).live = true;
    }
  }
}

void registerRollbackRoutes(Router& r) {
  r.add("POST", "/api/services/{id}/rollback", Access::Bearer, rollback);
}

}  // namespace emulator
