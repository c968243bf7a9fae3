// Source uploads: the request body streamed to disk as it arrives (a multipart form whose file
// part is the archive, or the archive itself as the raw body), then unpacked into a tree of
// its own. Nothing of the archive is held in memory. This runs before the request takes the
// common path (journal, faults, routing), and without the state lock, so a large upload does
// not stall the other requests.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "http.h"
#include "state.h"

namespace emulator {

struct Upload {
  std::map<std::string, std::string> fields;  // the text parts, by name
  bool has_file = false;
  std::string file_field;  // the file part's form name ("source" from the client)
  std::string file_name;
  int64_t file_bytes = 0;
  // The unpacked tree, removed with the Upload unless a handler moved it away.
  std::string tree_dir;
  // Why the body or the archive was refused ("" when both are fine); answered with 400.
  std::string error;
  // What the journal records of the body: the text parts as sent, the file part's bytes
  // replaced by their count, so a test can read the form without the archive in memory.
  std::string journal_body;

  Upload() = default;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();
};

// Reads the body of an upload request into `out`: text parts (at most 1 MiB each), the file
// part (or a raw body) to a temporary file in the state's data directory, then unpacked. An
// archive with an absolute path, a ".." element, or a link pointing out of the tree is refused.
void receiveUpload(const Request& req, const BodyReader& reader, State& st, Upload& out);

// Unpacks the gzip tar at `archive` into `dest` (created), only directories and regular files;
// links are checked and then left out. "" on success, else why the archive was refused.
std::string unpackArchive(const std::string& archive, const std::string& dest);

// The directory that holds the emulator's unpacked sources, created on first use (under
// $TMPDIR); removeDataDir deletes it with everything in it.
std::string dataDir(State& st);
void removeDataDir(State& st);

}  // namespace emulator
