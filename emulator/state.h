// The platform's state as the emulator keeps it: plain records in vectors, in the order the
// API lists them, all guarded by the one mutex `mu`. Handlers lock it for the whole of their
// work, so every request sees and leaves a consistent state.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

using Clock = std::chrono::steady_clock;

struct Account {
  std::string id;
  std::string email;
  std::string phone;
  std::string name;
  std::string password;
};

struct CliToken {
  std::string id;
  std::string token;  // the secret value, "tlv_" + random hex
  std::string account_id;
  std::string name;
  std::string scope = "full";  // "full" or "read"
  std::string project_id;      // empty when not confined to a project
  std::optional<int64_t> spend_cap_cents;
  std::string created_at;    // RFC 3339
  std::string last_used_at;  // RFC 3339, empty until first use
};

struct Project {
  std::string id;
  std::string slug;
  std::string name;
  std::string description;
  std::string account_id;
  std::string created_at;
};

// A browser sign-in in progress. Device codes live only in memory.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string name;  // the client's name, given to the token it gets
  Clock::time_point expires;
  bool approved = false;
  std::string account_id;  // who approved it
};

struct State {
  std::mutex mu;

  // Settings, fixed at start except for the device settings, which tests change.
  bool auto_approve = false;
  int build_seconds = 5;
  int device_expires_in = 600;
  int device_interval = 1;

  std::vector<Account> accounts;
  std::vector<CliToken> tokens;
  std::vector<Project> projects;
  std::vector<DeviceCode> device_codes;

  std::string seed_account_id;
  std::string seed_token;
  uint64_t next_id = 1;
  std::chrono::seconds clock_skew{0};  // advanced by tests instead of sleeping

  // The emulator's clock: real time plus what tests skipped.
  Clock::time_point now() const { return Clock::now() + clock_skew; }
  // The wall time on the emulator's clock as RFC 3339 in UTC ("2025-01-02T03:04:05Z").
  std::string timestamp() const;

  // A fresh id such as "prj_000007": a prefix and a counter, unique within the state.
  std::string newId(std::string_view prefix);

  const Account* accountById(std::string_view id) const;
  CliToken* tokenByValue(std::string_view token);
  // Issues a new CLI token for an account and returns its value.
  std::string mintToken(const std::string& account_id, const std::string& name);

  // Persistence of the platform records (not device codes, not settings).
  nlohmann::json toJSON() const;
  // Replaces the records by those of a saved state; false with `err` set on a malformed one.
  bool fromJSON(const nlohmann::json& j, std::string& err);
};

// Random bytes as lower-case hex (2 digits per byte), from the system's secure generator.
std::string randomHex(size_t bytes);
// A short code a person can compare by eye: "BCDF-GHJK", consonants only.
std::string randomUserCode();
// "Default" -> "default", "My App!" -> "my-app".
std::string slugify(std::string_view name);

}  // namespace emulator
