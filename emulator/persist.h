// The state file's share of the records kept by the deploy, add-on and ticket areas, and the
// data directories kept beside the file.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "state.h"

namespace emulator {

// Deploys (builds and releases), add-ons, console links, tickets, the console warm-up and the
// billing currency, as members of the state file's object. A deploy's unpacked tree is named
// relative to the state's data_dir, so the file and its directory may move together.
void savePlatformRecords(const State& st, nlohmann::json& out);
// The same records read back into `fresh`; missing members leave them empty (files written
// before these records were kept). A tree is found in `data_dir` or forgotten. Throws json
// exceptions on a malformed member, as the rest of the state's reading does.
void loadPlatformRecords(const nlohmann::json& in, const std::string& data_dir, State& fresh);

// Makes STATE_FILE.d/uploads and STATE_FILE.d/volumes (0700, no symbolic links) and points the
// state's data_dir and volumes_root at them, removing uploads a crash left half received.
// "" on success, else why the directories cannot be used.
std::string useStateDirectories(const std::string& state_file, State& st);

// Moves the public URLs of services and deploys from one base URL (http://127.0.0.1:PORT of
// an earlier run) to another. The lock must be held.
void rebaseURLs(State& st, const std::string& from, const std::string& to);

}  // namespace emulator
