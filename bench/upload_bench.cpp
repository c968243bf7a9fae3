// Upload benchmark: the client's streamed multipart upload (the request `tolvane deploy`
// sends to redeploy a service) against curl sending the same archive with the same framing
// (`curl -F` in a chunked body) to the same endpoint of
// a tolvane-emulator started for the run. Each upload runs in a child process of its own, so
// its wall time and peak memory (getrusage) cover that upload and nothing else; the two
// kinds alternate, and the median of each is compared.
//
//   bench_upload_tool run [--mb N] [--repeat N] [--emulator PATH] [--keep FILE]
//   bench_upload_tool upload BASE_URL TOKEN SERVICE_ID FILE   (the child: one upload)
//
// The archive is a valid tar.gz of incompressible bytes stored without compression, so the
// emulator unpacks what it receives exactly as it would a real upload.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tolvane/api/client.h"
#include "tolvane/deploy/source_upload.h"

#ifndef EMULATOR_BIN
#define EMULATOR_BIN "tolvane-emulator"
#endif

namespace {

struct Options {
  int64_t megabytes = 200;
  int repeat = 3;
  std::string emulator = EMULATOR_BIN;
  std::string keep;  // keep the archive at this path
};

struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
};

// A tar.gz holding one file of `bytes` pseudo-random bytes, the gzip stream stored (level 0)
// so that making it takes a moment and its size is the payload's.
bool makeArchive(const std::string& path, int64_t bytes) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "0");
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), archive_error_string(a));
    return false;
  }
  auto add = [&](const char* name, int64_t size, bool random) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    archive_write_header(a, e);
    archive_entry_free(e);
    std::vector<uint64_t> block(64 * 1024 / 8);
    Rng rng;
    for (int64_t done = 0; done < size;) {
      for (auto& w : block)
        w = random ? rng.next() : 0x3c21646f63747970ULL;
      size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size() * 8));
      archive_write_data(a, block.data(), n);
      done += static_cast<int64_t>(n);
    }
  };
  add("index.html", 64, false);
  add("assets/blob.bin", bytes, true);
  bool ok = archive_write_close(a) == ARCHIVE_OK;
  archive_write_free(a);
  return ok;
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The child: one upload with the client's code path, then exit 0 on a 2xx answer.
int uploadChild(const std::string& base, const std::string& token, const std::string& id,
                const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(file.c_str());
    return 2;
  }
  tolvane::Client c(base, token);
  nlohmann::json answer;
  auto st = tolvane::uploadRedeploy(c, id, tolvane::fileSource(fd, file), &answer);
  ::close(fd);
  if (!st) {
    std::fprintf(stderr, "upload: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

struct Measured {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system: steadier than wall time on a busy machine
  long maxrss_kb = 0;
  int status = -1;
};

Measured runChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Measured m;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.maxrss_kb = ru.ru_maxrss;
  m.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

struct Emulator {
  pid_t pid = -1;
  std::string base, token;
  ~Emulator() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool startEmulator(const std::string& bin, Emulator& emu) {
  int out[2];
  if (::pipe(out) != 0)
    return false;
  emu.pid = ::fork();
  if (emu.pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(bin.c_str(), bin.c_str(), "--port", "0", "--build-seconds", "0", "--print-seed",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
      s.pop_back();
    if (s.rfind("listening on ", 0) == 0)
      emu.base = s.substr(13);
    else if (s.rfind("seed token: ", 0) == 0)
      emu.token = s.substr(12);
    if (!emu.base.empty() && !emu.token.empty())
      break;
  }
  // The emulator writes nothing more on standard output; the pipe may close with us.
  return !emu.base.empty() && !emu.token.empty();
}

// The CPU time (user + system) a running process has used so far, from /proc.
double processCPU(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr)
    return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields after the command name, which is in parentheses and may hold spaces.
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (p == nullptr || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                                  &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int runBench(const Options& o) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tolvane-bench-upload-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string archive = o.keep.empty() ? dir + "/source.tgz" : o.keep;
  std::printf("making a %" PRId64 " MB archive …\n", o.megabytes);
  std::fflush(stdout);
  if (!makeArchive(archive, o.megabytes * 1024 * 1024))
    return 1;
  const int64_t size = fileSize(archive);

  Emulator emu;
  if (!startEmulator(o.emulator, emu)) {
    std::fprintf(stderr, "cannot start %s\n", o.emulator.c_str());
    return 1;
  }
  // One service to redeploy, created with a small upload of its own.
  const std::string small = dir + "/small.tgz";
  makeArchive(small, 1024);
  tolvane::Client c(emu.base, emu.token);
  nlohmann::json created;
  int sfd = ::open(small.c_str(), O_RDONLY);
  auto st = tolvane::uploadCreate(c, {{"name", "bench"}, {"framework", "static"}},
                                  tolvane::fileSource(sfd, small), &created);
  ::close(sfd);
  if (!st) {
    std::fprintf(stderr, "create: %s\n", st.error().text().c_str());
    return 1;
  }
  const std::string id = created.value("id", "");
  const std::string url = emu.base + "/api/services/" + id + "/deploy/upload";

  std::vector<double> clientSecs, curlSecs;
  long peakKB = 0;
  for (int i = 0; i < o.repeat; ++i) {
    const double e0 = processCPU(emu.pid);
    Measured mc = runChild({"/proc/self/exe", "upload", emu.base, emu.token, id, archive});
    const double e1 = processCPU(emu.pid);
    // The same framing as the client's: a multipart form in a chunked body, so the
    // emulator's share of the work is the same on both sides.
    Measured mu = runChild(
        {"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer " + emu.token, "-H",
         "Expect:", "-H", "Transfer-Encoding: chunked", "-F",
         "source=@" + archive + ";filename=source.tgz;type=application/octet-stream", url});
    const double e2 = processCPU(emu.pid);
    // For reference: a plain body of known length, which the emulator reads without chunk
    // or form parsing.
    Measured mt = runChild({"curl", "-sS", "-f", "-o", "/dev/null", "-X", "POST", "-H",
                            "Authorization: Bearer " + emu.token, "-H",
                            "Content-Type: application/gzip", "-H", "Expect:", "-T", archive, url});
    const double e3 = processCPU(emu.pid);
    if (mc.status != 0 || mu.status != 0 || mt.status != 0) {
      std::fprintf(stderr, "an upload failed (client %d, curl %d)\n", mc.status, mu.status);
      return 1;
    }
    clientSecs.push_back(mc.seconds);
    curlSecs.push_back(mu.seconds);
    peakKB = std::max(peakKB, mc.maxrss_kb);
    std::printf(
        "round %d: client %.2f s (cpu %.2f s, emulator %.2f s), curl -F %.2f s (cpu %.2f s, "
        "emulator %.2f s), curl -T %.2f s (emulator %.2f s), client peak %.1f MB\n",
        i + 1, mc.seconds, mc.cpuSeconds, e1 - e0, mu.seconds, mu.cpuSeconds, e2 - e1, mt.seconds,
        e3 - e2, mc.maxrss_kb / 1024.0);
    std::fflush(stdout);
  }
  const double mb = static_cast<double>(size) / (1024.0 * 1024.0);
  const double clientRate = mb / median(clientSecs);
  const double curlRate = mb / median(curlSecs);
  const double ratio = clientRate / curlRate;
  const double peakMB = peakKB / 1024.0;
  std::printf("archive       %.1f MB\n", mb);
  std::printf("client        %.1f MB/s (median of %d)\n", clientRate, o.repeat);
  std::printf("curl -F       %.1f MB/s (median of %d, chunked)\n", curlRate, o.repeat);
  std::printf("ratio         %.2f (goal ≥ 0.95)\n", ratio);
  std::printf("client peak   %.1f MB (goal < 32 MB)\n", peakMB);
  if (o.keep.empty())
    std::remove(archive.c_str());
  std::remove(small.c_str());
  ::rmdir(dir.c_str());
  return ratio >= 0.95 && peakMB < 32 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "upload" && argc == 6)
    return uploadChild(argv[2], argv[3], argv[4], argv[5]);
  if (argc < 2 || std::string(argv[1]) != "run") {
    std::fprintf(stderr, "usage: %s run [--mb N] [--repeat N] [--emulator PATH] [--keep FILE]\n",
                 argv[0]);
    return 2;
  }
  Options o;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--mb")
      o.megabytes = std::atoll(v.c_str());
    else if (k == "--repeat")
      o.repeat = std::max(1, std::atoi(v.c_str()));
    else if (k == "--emulator")
      o.emulator = v;
    else if (k == "--keep")
      o.keep = v;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return runBench(o);
}
