// Persistent volumes of a service, each backed by a real directory under the emulator's own
// temporary directory: listing a directory, downloading a file (streamed from disk) and
// uploading one (a multipart body streamed to disk as it arrives). Every path stays inside
// its volume: ".." segments, and symbolic links that lead out of it, are refused with 400.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "areas.h"

namespace emulator {

using nlohmann::json;

namespace {

const char kUploadShape[] =
    "the upload must be multipart/form-data with exactly one file part named \"file\"";
const char kEscapes[] = "path escapes the volume";

// Volume ids become directory names; only ids of the emulator's own shape qualify.
bool safeComponent(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && std::all_of(s.begin(), s.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-';
  });
}

std::string ensureRoot(State& st) {
  if (!st.volumes_root.empty()) {
    ::mkdir(st.volumes_root.c_str(), 0700);
    return st.volumes_root;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/tolvane-emulator-volumes-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    return {};
  st.volumes_root = buf.data();
  return st.volumes_root;
}

// The volume's directory, made when missing; "" when it cannot be.
std::string volumeDir(State& st, const Volume& v) {
  if (!safeComponent(v.id))
    return {};
  std::string root = ensureRoot(st);
  if (root.empty())
    return {};
  std::string dir = root + "/" + v.id;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return {};
  return dir;
}

bool inside(const std::string& root, const std::string& p) {
  return p == root || p.rfind(root + "/", 0) == 0;
}

// A path inside the volume as its segments; false when it holds ".." or a NUL byte.
bool segmentsOf(std::string_view path, std::vector<std::string>& out) {
  if (path.find('\0') != std::string_view::npos)
    return false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos)
      j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..")
      return false;
    if (!seg.empty() && seg != ".")
      out.emplace_back(seg);
    i = j + 1;
  }
  return true;
}

std::string display(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs)
    out += "/" + s;
  return out.empty() ? "/" : out;
}

struct Resolved {
  int status = 0;  // 0 when resolved, else the status to answer with `error`
  std::string error;
  std::string real;     // the resolved path on disk
  std::string display;  // the path inside the volume, "/a/b"
};

// An existing path of the volume, followed through links only while they stay inside it.
Resolved resolveExisting(const std::string& root, std::string_view path) {
  Resolved r;
  std::vector<std::string> segs;
  if (!segmentsOf(path, segs))
    return {400, kEscapes};
  r.display = display(segs);
  const std::string realRoot = realPath(root);
  std::string full = root;
  for (const auto& s : segs)
    full += "/" + s;
  r.real = realPath(full);
  if (r.real.empty()) {
    if (errno == ENOENT || errno == ENOTDIR)
      return {404, "no such file or directory: " + r.display};
    return {400, std::string(std::strerror(errno)) + ": " + r.display};
  }
  if (realRoot.empty() || !inside(realRoot, r.real))
    return {400, kEscapes};
  return r;
}

// A directory of the volume for an upload, with missing directories made on the way; a
// link met on the way is followed only while it stays inside the volume.
Resolved ensureDir(const std::string& root, std::string_view path) {
  Resolved r;
  std::vector<std::string> segs;
  if (!segmentsOf(path, segs))
    return {400, kEscapes};
  r.display = display(segs);
  const std::string realRoot = realPath(root);
  if (realRoot.empty())
    return {500, "volume directory missing"};
  std::string cur = realRoot;
  for (const auto& s : segs) {
    std::string next = cur + "/" + s;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT || ::mkdir(next.c_str(), 0755) != 0)
        return {400, "cannot create directory " + r.display};
      cur = next;
      continue;
    }
    std::string real = realPath(next);
    if (real.empty() || !inside(realRoot, real))
      return {400, kEscapes};
    if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return {400, "not a directory: " + r.display};
    cur = real;
  }
  r.real = cur;
  return r;
}

bool validFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= 255;
}

Volume* findVolume(Service& s, const std::string& id) {
  for (auto& v : s.volumes) {
    if (v.id == id)
      return &v;
  }
  return nullptr;
}

// The `path` query member, decoded as a form value ('+' is a blank), "/" when absent.
std::string pathParam(const Request& req) {
  std::string_view t = req.target;
  size_t q = t.find('?');
  if (q == std::string_view::npos)
    return "/";
  auto form = parseForm(t.substr(q + 1, t.find('#', q) - q - 1));
  auto it = form.find("path");
  return it == form.end() ? "/" : it->second;
}

// The caller's volume of the path's service; answers itself and returns nullptr when absent.
Volume* callerVolume(Call& c) {
  Service* s = callerService(c);
  if (s == nullptr)
    return nullptr;
  Volume* v = findVolume(*s, c.param("volumeId"));
  if (v == nullptr)
    replyError(c.res, 404, "volume not found");
  return v;
}

bool replyResolveError(Call& c, const Resolved& r) {
  if (r.status == 0)
    return false;
  replyError(c.res, r.status, r.error);
  return true;
}

void listFiles(Call& c) {
  std::lock_guard lock(c.state.mu);
  Volume* v = callerVolume(c);
  if (v == nullptr)
    return;
  const std::string root = volumeDir(c.state, *v);
  if (root.empty()) {
    replyError(c.res, 500, "volume directory missing");
    return;
  }
  Resolved r = resolveExisting(root, pathParam(c.req));
  if (replyResolveError(c, r))
    return;
  DIR* d = ::opendir(r.real.c_str());
  if (d == nullptr) {
    replyError(c.res, 400, "not a directory: " + r.display);
    return;
  }
  json files = json::array();
  std::vector<json> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat st;
    if (::lstat((r.real + "/" + name).c_str(), &st) != 0)
      continue;
    const bool dir = S_ISDIR(st.st_mode);
    entries.push_back(
        {{"name", name}, {"is_dir", dir}, {"size", dir ? 0 : static_cast<int64_t>(st.st_size)}});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  for (auto& e : entries)
    files.push_back(std::move(e));
  replyJSON(c.res, 200, {{"path", r.display}, {"writable", !v->read_only}, {"files", files}});
}

void downloadFile(Call& c) {
  int fd = -1;
  struct stat st;
  {
    std::lock_guard lock(c.state.mu);
    Volume* v = callerVolume(c);
    if (v == nullptr)
      return;
    const std::string root = volumeDir(c.state, *v);
    Resolved r = resolveExisting(root, pathParam(c.req));
    if (replyResolveError(c, r))
      return;
    fd = ::open(r.real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0)
        ::close(fd);
      replyError(c.res, 400, "not a regular file: " + r.display);
      return;
    }
  }
  // The body is read from the file as the connection takes it, never whole in memory.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  c.res.status = 200;
  c.res.setContentProvider(static_cast<size_t>(st.st_size), "application/octet-stream",
                           [file](size_t offset, size_t length, const ChunkReceiver& write) {
                             char buf[64 * 1024];
                             size_t n = std::min(length, sizeof buf);
                             ssize_t got = ::pread(*file, buf, n, static_cast<off_t>(offset));
                             if (got <= 0)
                               return false;
                             return write(buf, static_cast<size_t>(got));
                           });
}

// Closes and, unless kept, removes a temporary upload file.
struct TempUpload {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempUpload() {
    if (fd >= 0)
      ::close(fd);
    if (!keep && !path.empty())
      ::unlink(path.c_str());
  }
};

void uploadFile(Call& c) {
  std::string dir, display;
  {
    std::lock_guard lock(c.state.mu);
    Volume* v = callerVolume(c);
    if (v == nullptr)
      return;
    if (v->read_only) {
      replyError(c.res, 403, "volume " + v->mount_path + " is read-only");
      return;
    }
    const std::string root = volumeDir(c.state, *v);
    if (root.empty()) {
      replyError(c.res, 500, "volume directory missing");
      return;
    }
    Resolved r = ensureDir(root, pathParam(c.req));
    if (replyResolveError(c, r))
      return;
    dir = r.real;
    display = r.display;
  }
  if (c.content_reader == nullptr || !c.req.multipart_form) {
    replyError(c.res, 400, kUploadShape);
    return;
  }
  int parts = 0;
  std::string error, name;
  int64_t size = 0;
  TempUpload tmp;
  bool read = c.content_reader->readParts(
      [&](const FormPart& part) {
        if (++parts > 1 || part.name != "file" || part.filename.empty()) {
          error = kUploadShape;
          return false;
        }
        if (!validFileName(part.filename)) {
          error = "invalid file name \"" + part.filename + "\"";
          return false;
        }
        name = part.filename;
        std::string tmpl = dir + "/.upload-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        tmp.fd = ::mkostemp(buf.data(), O_CLOEXEC);
        if (tmp.fd < 0) {
          error = "cannot write to the volume";
          return false;
        }
        tmp.path = buf.data();
        ::fchmod(tmp.fd, 0644);
        return true;
      },
      [&](const char* data, size_t len) {
        if (tmp.fd < 0) {
          error = kUploadShape;
          return false;
        }
        while (len > 0) {
          ssize_t n = ::write(tmp.fd, data, len);
          if (n < 0 && errno == EINTR)
            continue;
          if (n <= 0) {
            error = "cannot write to the volume";
            return false;
          }
          data += n;
          len -= static_cast<size_t>(n);
          size += n;
        }
        return true;
      });
  if (!read || !error.empty() || parts != 1 || tmp.fd < 0) {
    replyError(c.res, 400, error.empty() ? kUploadShape : error);
    return;
  }
  const std::string final_path = dir + "/" + name;
  struct stat st;
  if (::lstat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    replyError(c.res, 400, name + " is a directory");
    return;
  }
  // Renamed over whatever had the name (a link is replaced, never followed).
  if (::close(tmp.fd) != 0 || ::rename(tmp.path.c_str(), final_path.c_str()) != 0) {
    tmp.fd = -1;
    replyError(c.res, 500, "cannot write to the volume");
    return;
  }
  tmp.fd = -1;
  tmp.keep = true;
  const std::string shown = display == "/" ? "/" + name : display + "/" + name;
  replyJSON(c.res, 201, {{"path", shown}, {"size", size}});
}

bool writeSeedFile(const std::string& dir, const std::string& rel, std::string_view content) {
  std::string path = dir + "/" + rel;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

// Adds a volume and returns its directory (a reference into the list would not outlive the
// next addition).
std::string addVolume(State& st, Service& s, std::string mount, std::string kind, int size_gb,
                      bool read_only) {
  s.volumes.push_back({st.newId("vol"), std::move(mount), std::move(kind), size_gb, read_only});
  return volumeDir(st, s.volumes.back());
}

}  // namespace

void seedVolumes(State& st) {
  using namespace std::string_view_literals;
  for (auto& s : st.services) {
    if (s.slug == "web") {
      std::string d = addVolume(st, s, "/data", "ssd", 1, false);
      std::string u = addVolume(st, s, "/uploads", "ssd", 5, false);
      writeSeedFile(d, "logs/app.log",
                    "2025-01-06T09:12:01Z info  GET /healthz 200 1ms\n"
                    "2025-01-06T09:12:31Z warn  slow request: GET /api/orders took 1840ms\n");
      writeSeedFile(d, "sessions.json", "{\"active\": 3}\n");
      writeSeedFile(u, "avatars/default.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv);
    } else if (s.slug == "postgres") {
      std::string d = addVolume(st, s, "/var/lib/postgresql/data", "ssd", 10, false);
      writeSeedFile(d, "PG_VERSION", "16\n");
      writeSeedFile(d, "postgresql.auto.conf", "# Do not edit this file manually!\n");
      writeSeedFile(d, "base/1/1259", std::string(8192, '\0'));
      writeSeedFile(d, "pg_wal/000000010000000000000001", std::string(4096, '\x7f'));
    } else if (s.slug == "redis") {
      std::string d = addVolume(st, s, "/data", "snapshot", 1, true);
      writeSeedFile(d, "dump.rdb",
                    "REDIS0011\xfa\x09redis-ver\x05"
                    "7.2.4\xff"sv);
    }
  }
}

void removeVolumeFiles(State& st) {
  std::lock_guard lock(st.mu);
  if (st.volumes_root.empty())
    return;
  std::error_code ec;
  std::filesystem::remove_all(st.volumes_root, ec);  // links are removed, not followed
  st.volumes_root.clear();
}

std::string volumeDirectory(State& st, const std::string& volume_id) {
  std::lock_guard lock(st.mu);
  for (auto& s : st.services) {
    if (Volume* v = findVolume(s, volume_id))
      return volumeDir(st, *v);
  }
  return {};
}

void registerVolumeRoutes(Router& r) {
  r.add("GET", "/api/services/{id}/volumes/{volumeId}/files", Access::Bearer, listFiles);
  r.add("GET", "/api/services/{id}/volumes/{volumeId}/file", Access::Bearer, downloadFile);
  r.add("POST", "/api/services/{id}/volumes/{volumeId}/file", Access::Bearer, uploadFile);
}

}  // namespace emulator
