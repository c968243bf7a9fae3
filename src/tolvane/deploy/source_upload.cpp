#include "tolvane/deploy/source_upload.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tolvane/core/atomic_file.h"
#include "tolvane/core/json.h"
#include "tolvane/core/term.h"
#include "tolvane/deploy/archive.h"

namespace tolvane {

namespace {

// The archives alive right now, in fixed slots a signal handler can walk without locking or
// allocating. A slot is filled before its flag is raised and emptied after the flag drops.
constexpr int kSlots = 16;
char g_paths[kSlots][PATH_MAX];
std::atomic<bool> g_used[kSlots];
std::atomic<int> g_signalNewline{0};

// Whether a slot is taken; set before its path is written and cleared after the flag above.
std::atomic<bool> g_reserved[kSlots];

extern "C" void onTerminatingSignal(int) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i].load())
      ::unlink(g_paths[i]);
  }
  if (g_signalNewline.load()) {
    // A progress line on a terminal has no newline yet; the shell's prompt should not land
    // on it.
    ssize_t ignored = ::write(STDOUT_FILENO, "\n", 1);
    (void)ignored;
  }
  // The status of an interrupted command, whichever of the two signals ended it.
  ::_exit(130);
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0')
    return t;
  return "/tmp";
}

// Blocks SIGINT and SIGTERM for the life of the object, so a file is never created without
// also being in the list the handler cleans.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &s, &old_);
  }
  ~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

Result<std::unique_ptr<SourceArchive>> SourceArchive::pack(const std::string& dir) {
  std::unique_ptr<SourceArchive> a(new SourceArchive());
  int fd = -1;
  {
    SignalBlock block;
    std::string tmpl = tempDir() + "/tolvane-src-XXXXXX.tgz";
    fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0)
      return fail(pathError("open", tempDir() + "/tolvane-src-*.tgz", errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    a->path_ = tmpl;
    for (int i = 0; i < kSlots; ++i) {
      bool expected = false;
      if (!g_reserved[i].compare_exchange_strong(expected, true))
        continue;
      std::memcpy(g_paths[i], tmpl.c_str(), std::min<size_t>(tmpl.size() + 1, PATH_MAX));
      g_paths[i][PATH_MAX - 1] = '\0';
      g_used[i].store(true);
      a->slot_ = i;
      break;
    }
  }
  Status packed = tarGzDir(dir, fdSink(fd, a->path_));
  if (!packed) {
    ::close(fd);
    return failWrap("pack source: ", packed.error());
  }
  if (::close(fd) != 0)
    return fail(pathError("close", a->path_, errno));
  a->fd_ = ::open(a->path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (a->fd_ < 0)
    return fail(pathError("open", a->path_, errno));
  return a;
}

SourceArchive::~SourceArchive() {
  if (fd_ >= 0)
    ::close(fd_);
  if (!path_.empty())
    ::unlink(path_.c_str());
  if (slot_ >= 0) {
    g_used[slot_].store(false);
    g_reserved[slot_].store(false);
  }
}

int64_t SourceArchive::size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0)
    return -1;
  return static_cast<int64_t>(st.st_size);
}

ByteSource SourceArchive::source(std::function<void(int64_t)> progress) {
  ::lseek(fd_, 0, SEEK_SET);
  return fileSource(fd_, path_, std::move(progress));
}

ByteSource fileSource(int fd, std::string path, std::function<void(int64_t)> progress) {
  return [fd, path = std::move(path), progress = std::move(progress), total = int64_t{0}](
             char* buf, size_t max) mutable -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, max);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return fail(pathError("read", path, errno));
      }
      total += n;
      if (progress && n > 0)
        progress(total);
      return static_cast<size_t>(n);
    }
  };
}

void removeArchivesOnSignal() {
  g_signalNewline.store(stdoutIsTTY() ? 1 : 0);
  struct sigaction sa {};
  sa.sa_handler = onTerminatingSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool isBlank(const std::string& s) {
  return trimSpace(s).empty();
}

std::string envJSON(const std::map<std::string, std::string>& env) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, v] : env)
    o[k] = v;
  return encodeJSON(o, JSONEncodeOptions{.escapeHTML = true, .indent = ""});
}

std::map<std::string, std::string> creationFields(const newServiceFields& f) {
  std::map<std::string, std::string> out = {
      {"name", f.name},
      {"framework", f.framework},
      {"private", f.isPrivate ? "true" : "false"},
      {"env", f.env},
  };
  auto optional = [&](const char* key, const std::string& v) {
    if (!isBlank(v))
      out[key] = v;
  };
  optional("build_command", f.buildCommand);
  optional("start_command", f.startCommand);
  optional("root_dir", f.rootDir);
  optional("dockerfile_path", f.dockerfile);
  optional("build_context", f.buildContext);
  if (f.port > 0)
    out["internal_port"] = std::to_string(f.port);
  optional("project_id", f.project);
  return out;
}

Status uploadRedeploy(const Client& c, const std::string& serviceId, ByteSource source,
                      nlohmann::json* answer) {
  return c.uploadForm("/api/services/" + serviceId + "/deploy/upload", {}, "source", "source.tgz",
                      std::move(source), answer);
}

Status uploadCreate(const Client& c, const std::map<std::string, std::string>& fields,
                    ByteSource source, nlohmann::json* answer) {
  return c.uploadForm("/api/services/source", fields, "source", "source.tgz", std::move(source),
                      answer);
}

}  // namespace tolvane
