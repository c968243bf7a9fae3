#include "tolvane/deploy/gzip_writer.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dynlib.h"

namespace tolvane {

namespace {

// zlib is opened with the archive writer, on the first pack; every call goes through here.
// clang-format off
#define TOLVANE_ZLIB_FUNCTIONS(X)                                                        \
  X(deflateInit2_, deflateInit2_) X(deflate, deflate) X(deflateEnd, deflateEnd)          \
  X(deflateReset, deflateReset) X(deflateSetDictionary, deflateSetDictionary)            \
  X(crc32, crc32) X(crc32_combine, crc32_combine) X(zlibVersion, zlibVersion)
// clang-format on
// zlib's own symbol names, trailing underscore and all.
// NOLINTNEXTLINE(readability-identifier-naming)
TOLVANE_DYNLIB_TABLE(ZlibApi, zlibLoaded, "libz.so.1", TOLVANE_ZLIB_FUNCTIONS)

// Deflate's window: what a block may refer back to, and so what primes the next block.
constexpr size_t kWindow = 32 * 1024;
// Large enough that a block's sync flush and fresh start cost nothing measurable, small
// enough that a few in flight per core stay far below any memory concern.
constexpr size_t kBlock = 256 * 1024;
// The single stream's output buffer.
constexpr size_t kOutBuffer = 64 * 1024;
// The cores used, at most: beyond this the packer's own reading is the limit.
constexpr unsigned kMaxThreads = 32;

// gzip's own default, as `gzip` and the classic single-stream writer use.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;
constexpr int kMemLevel = 8;

// ID1 ID2 CM=deflate FLG=0 MTIME=0 (none, so the same tree packs to the same bytes)
// XFL=0 OS=3 (Unix).
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

Error zlibError(const char* what, int code) {
  return Error(std::string("gzip: ") + what + " failed (zlib error " + std::to_string(code) + ")");
}

// Raw deflate (no zlib wrapper): the gzip header and trailer are written here.
Status initDeflate(const ZlibApi& z, z_stream& s) {
  std::memset(&s, 0, sizeof s);
  int rc = z.deflateInit2_(&s, kLevel, Z_DEFLATED, -15, kMemLevel, Z_DEFAULT_STRATEGY,
                           z.zlibVersion(), static_cast<int>(sizeof(z_stream)));
  if (rc != Z_OK)
    return fail(zlibError("deflateInit2", rc));
  return {};
}

void putLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

class GzipWriter::Impl {
 public:
  Impl(const ByteSink& sink, const ZlibApi& z, unsigned threads)
      : sink_(sink), z_(z), threads_(threads) {}

  ~Impl() {
    stopWorkers();
    if (streamOpen_)
      z_.deflateEnd(&stream_);
  }

  Status start() {
    TRY(emit(reinterpret_cast<const char*>(kHeader), sizeof kHeader));
    if (threads_ <= 1) {
      TRY(initDeflate(z_, stream_));
      streamOpen_ = true;
      out_.resize(kOutBuffer);
      return {};
    }
    maxInFlight_ = 2 * threads_;
    current_ = newBlockInput();
    for (unsigned i = 0; i < threads_; ++i)
      workers_.emplace_back([this] { workerLoop(); });
    return {};
  }

  Status write(const char* data, size_t n) {
    if (failed_)
      return fail(*failed_);
    Status st = threads_ <= 1 ? writeStream(data, n, Z_NO_FLUSH) : writeBlocks(data, n);
    return remember(std::move(st));
  }

  Status finish() {
    if (failed_)
      return fail(*failed_);
    if (finished_)
      return {};
    finished_ = true;
    Status st = threads_ <= 1 ? writeStream(nullptr, 0, Z_FINISH) : finishBlocks();
    if (st)
      st = writeTrailer();
    return remember(std::move(st));
  }

 private:
  struct Job {
    // The 32 KiB before the block (fewer for the first), then the block itself.
    std::vector<char> input;
    size_t dictLen = 0;
    size_t len = 0;  // the block's own bytes
    bool last = false;
    std::vector<unsigned char> output;
    uint32_t crc = 0;
    int error = Z_OK;
    bool done = false;
  };

  Status remember(Status st) {
    if (!st)
      failed_ = st.error();
    return st;
  }

  Status emit(const char* data, size_t n) { return sink_(data, n); }

  // ---- one stream ----

  Status writeStream(const char* data, size_t n, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    size_t left = n;
    // The input is handed over in pieces zlib's 32-bit counters can hold.
    for (;;) {
      const auto piece = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      if (piece > 0)
        crc_ = static_cast<uint32_t>(z_.crc32(crc_, stream_.next_in, piece));
      stream_.avail_in = piece;
      left -= piece;
      total_ += piece;
      const int f = left == 0 ? flush : Z_NO_FLUSH;
      for (;;) {
        stream_.next_out = out_.data();
        stream_.avail_out = static_cast<uInt>(out_.size());
        const int rc = z_.deflate(&stream_, f);
        if (rc == Z_STREAM_ERROR)
          return fail(zlibError("deflate", rc));
        const size_t have = out_.size() - stream_.avail_out;
        if (have > 0)
          TRY(emit(reinterpret_cast<const char*>(out_.data()), have));
        // Z_FINISH is done only at the stream's end; otherwise unused output space means
        // every input byte was taken.
        if (f == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0)
          break;
      }
      if (left == 0)
        return {};
    }
  }

  // ---- blocks on the pool ----

  std::unique_ptr<Job> newBlockInput() {
    auto job = std::make_unique<Job>();
    job->input.reserve(kWindow + kBlock);
    job->input.assign(window_.begin(), window_.end());
    job->dictLen = window_.size();
    return job;
  }

  Status writeBlocks(const char* data, size_t n) {
    while (n > 0) {
      size_t room = current_->dictLen + kBlock - current_->input.size();
      size_t take = std::min(room, n);
      current_->input.insert(current_->input.end(), data, data + take);
      data += take;
      n -= take;
      if (current_->input.size() == current_->dictLen + kBlock)
        TRY(submit(false));
    }
    return {};
  }

  Status finishBlocks() {
    TRY(submit(true));
    return drain(0);
  }

  // Hands the current block to the pool and starts the next, primed with its tail.
  Status submit(bool last) {
    std::unique_ptr<Job> job = std::move(current_);
    job->last = last;
    const std::vector<char>& in = job->input;
    job->len = in.size() - job->dictLen;
    const size_t keep = std::min(kWindow, in.size());
    window_.assign(in.end() - static_cast<std::ptrdiff_t>(keep), in.end());
    total_ += job->len;
    // Wait for room before adding, so no more than maxInFlight_ blocks are ever held.
    TRY(drain(maxInFlight_ - 1));
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(job.get());
      inFlight_.push_back(std::move(job));
    }
    workAvailable_.notify_one();
    if (!last)
      current_ = newBlockInput();
    return {};
  }

  // Writes out finished blocks in order until at most `limit` remain in flight.
  Status drain(size_t limit) {
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (inFlight_.empty())
          return {};
        if (inFlight_.size() <= limit && !inFlight_.front()->done)
          return {};
        jobDone_.wait(lock, [this] { return inFlight_.front()->done; });
        job = std::move(inFlight_.front());
        inFlight_.pop_front();
      }
      if (job->error != Z_OK)
        return fail(zlibError("deflate", job->error));
      crc_ = first_ ? job->crc
                    : static_cast<uint32_t>(
                          z_.crc32_combine(crc_, job->crc, static_cast<z_off_t>(job->len)));
      first_ = false;
      TRY(emit(reinterpret_cast<const char*>(job->output.data()), job->output.size()));
    }
  }

  void workerLoop() {
    z_stream s;
    bool ready = static_cast<bool>(initDeflate(z_, s));
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        workAvailable_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
          break;
        job = queue_.front();
        queue_.pop_front();
      }
      job->error = ready ? compress(s, *job) : Z_MEM_ERROR;
      {
        std::lock_guard<std::mutex> lock(mu_);
        job->done = true;
      }
      jobDone_.notify_all();
    }
    if (ready)
      z_.deflateEnd(&s);
  }

  int compress(z_stream& s, Job& job) {
    int rc = z_.deflateReset(&s);
    if (rc != Z_OK)
      return rc;
    const auto* in = reinterpret_cast<const Bytef*>(job.input.data());
    const size_t len = job.len;
    if (job.dictLen > 0) {
      rc = z_.deflateSetDictionary(&s, in, static_cast<uInt>(job.dictLen));
      if (rc != Z_OK)
        return rc;
    }
    job.crc = static_cast<uint32_t>(z_.crc32(0, in + job.dictLen, static_cast<uInt>(len)));
    // A sync flush ends on a byte boundary with no final block, so the next block's
    // deflate data follows directly; the last block ends the stream.
    job.output.resize(len + len / 1000 + 64);
    s.next_in = const_cast<Bytef*>(in + job.dictLen);
    s.avail_in = static_cast<uInt>(len);
    size_t produced = 0;
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      s.next_out = job.output.data() + produced;
      s.avail_out = static_cast<uInt>(job.output.size() - produced);
      rc = z_.deflate(&s, flush);
      if (rc == Z_STREAM_ERROR)
        return rc;
      produced = job.output.size() - s.avail_out;
      bool complete = job.last ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0);
      if (complete)
        break;
      job.output.resize(job.output.size() * 2);
    }
    job.output.resize(produced);
    // The input is not needed again; its memory goes back before the block is written.
    std::vector<char>().swap(job.input);
    return Z_OK;
  }

  void stopWorkers() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    workAvailable_.notify_all();
    for (std::thread& t : workers_)
      t.join();
    workers_.clear();
  }

  Status writeTrailer() {
    unsigned char t[8];
    putLE32(t, crc_);
    putLE32(t + 4, static_cast<uint32_t>(total_));
    return emit(reinterpret_cast<const char*>(t), sizeof t);
  }

  const ByteSink& sink_;
  const ZlibApi& z_;
  unsigned threads_ = 1;
  std::optional<Error> failed_;
  bool finished_ = false;
  uint32_t crc_ = 0;
  uint64_t total_ = 0;

  // One stream.
  z_stream stream_{};
  bool streamOpen_ = false;
  std::vector<unsigned char> out_;

  // Blocks.
  size_t maxInFlight_ = 0;
  bool first_ = true;
  std::vector<char> window_;
  std::unique_ptr<Job> current_;
  std::mutex mu_;
  std::condition_variable workAvailable_;
  std::condition_variable jobDone_;
  std::deque<Job*> queue_;
  std::deque<std::unique_ptr<Job>> inFlight_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

unsigned GzipWriter::usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

Result<std::unique_ptr<GzipWriter>> GzipWriter::open(const ByteSink& sink, unsigned threads) {
  const Result<ZlibApi>& z = zlibLoaded();
  if (!z)
    return fail(z.error());
  if (threads == 0)
    threads = usableCores();
  threads = std::min(threads, kMaxThreads);
  auto impl = std::make_unique<Impl>(sink, *z, threads);
  TRY(impl->start());
  return std::unique_ptr<GzipWriter>(new GzipWriter(std::move(impl)));
}

GzipWriter::GzipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GzipWriter::~GzipWriter() = default;

Status GzipWriter::write(const char* data, size_t n) {
  return impl_->write(data, n);
}

Status GzipWriter::finish() {
  return impl_->finish();
}

}  // namespace tolvane
