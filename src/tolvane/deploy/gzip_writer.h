// A gzip compressor that uses every core the process may use and still writes one gzip
// member, readable by any gzip reader.
//
// The input is cut into blocks that a small pool compresses side by side. Each block is
// primed with the 32 KiB that precede it, so the ratio stays that of one continuous stream;
// every block but the last ends on a byte boundary (a sync flush), so the compressed
// blocks join into one deflate stream; the CRC of the whole is combined from the blocks'.
// Blocks are written to the sink in order, and only a few are in flight at once, so memory
// stays bounded whatever the input's length. With one core it is one plain stream.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/error.h"

namespace tolvane {

using ByteSink = std::function<Status(const char* data, size_t n)>;

class GzipWriter {
 public:
  // threads == 0: one per core the process may run on.
  static Result<std::unique_ptr<GzipWriter>> open(const ByteSink& sink, unsigned threads = 0);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(const char* data, size_t n);
  // The last block and the trailer. After a failure, write and finish report it again.
  Status finish();

  // The cores this process may run on (its CPU affinity), at least 1.
  static unsigned usableCores();

  class Impl;

 private:
  explicit GzipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane
