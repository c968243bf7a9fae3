#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long output may keep trickling in after the child has exited (a grandchild such as a
// URL opener can hold the pipes open; it must not make the test wait for the timeout).
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void closeFd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// True once the child has exited; it stays a zombie (WNOWAIT), so its process group cannot
// be reused before reap() and leftovers in the group can still be killed safely.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return true;
  return info.si_pid == pid;
}

// Kills whatever is left of the child's process group, then collects the child's status.
// Waits at most until the deadline for the child itself; after that it is killed.
void reap(pid_t pid, SteadyClock::time_point deadline, RunResult& r) {
  while (!hasExited(pid)) {
    if (SteadyClock::now() >= deadline) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // leftovers of the group; the zombie leader keeps the group id ours
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

int pollTimeoutMs(SteadyClock::time_point deadline, int cap) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left < 0)
    return 0;
  return static_cast<int>(std::min<long long>(left, cap));
}

// Appends what is available on a non-blocking fd; false at end of file or on an error.
bool drain(int fd, std::string& into, bool& got) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      got = true;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      return true;
    return false;  // 0: end of file; EIO on a pty whose other side is gone
  }
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string s = "tolvane";
  for (const auto& a : args)
    s += " " + a;
  return s;
}

void failTimeout(const std::vector<std::string>& args, const RunOptions& opts, const RunResult& r) {
  ADD_FAILURE() << "`" << commandLine(args) << "` still ran after " << opts.timeout.count()
                << " ms and was killed\n"
                << r.describe();
}

}  // namespace

std::string RunResult::describe() const {
  std::ostringstream os;
  os << "exit status " << exit_code;
  if (signal != 0)
    os << " (signal " << signal << ")";
  if (timed_out)
    os << " (timed out)";
  os << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err << "\n---";
  return os.str();
}

void E2ETest::SetUp() {
  ::signal(SIGPIPE, SIG_IGN);  // a child that exits before reading its input must not kill us
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tolvane-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
  root_ = tmpl;
  home_ = root_ + "/home";
  config_home_ = root_ + "/config";
  ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(config_home_.c_str(), 0755), 0);

  emu_ = std::make_unique<emulator::Emulator>(emulatorOptions());
  ASSERT_GT(emu_->start(), 0) << emu_->startError();
}

void E2ETest::TearDown() {
  if (emu_)
    emu_->stop();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::vector<std::string> E2ETest::childEnv(const RunOptions& opts) const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos)
      continue;
    std::string name = kv.substr(0, eq);
    // Nothing of the developer's own account or settings may leak into a test.
    if (name == "HOME" || name.rfind("XDG_", 0) == 0 || name.rfind("TOLVANE_", 0) == 0)
      continue;
    env[name] = kv.substr(eq + 1);
  }
  env["HOME"] = home_;
  env["XDG_CONFIG_HOME"] = config_home_;
  if (opts.with_api)
    env["TOLVANE_API"] = emu_->baseURL();
  // Update checks go to the emulator, never to the network.
  env["TOLVANE_CLI_BASE_URL"] = emu_->baseURL() + "/cli";
  for (const auto& [k, v] : opts.env)
    env[k] = v;
  for (const auto& k : opts.unset)
    env.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : env)
    out.push_back(k + "=" + v);
  return out;
}

RunResult E2ETest::run(const std::vector<std::string>& args, const RunOptions& opts) {
  RunResult r;
  std::vector<std::string> argv = {opts.program.empty() ? TOLVANE_BIN : opts.program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = childEnv(opts);
  auto argvp = pointers(argv);
  auto envp = pointers(envs);
  const std::string cwd = opts.cwd.empty() ? home_ : opts.cwd;

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if ((opts.stdin_text && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }

  // Between fork and exec only async-signal-safe calls: this process runs server threads.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int stdin_fd = in[0] >= 0 ? in[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(stdin_fd, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    ::execve(argvp[0], argvp.data(), envp.data());
    ::_exit(127);
  }
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    return r;
  }
  ::setpgid(pid, pid);  // also here, so a kill of the group cannot race the child's own call
  if (opts.on_start)
    opts.on_start(pid);

  const auto deadline = SteadyClock::now() + opts.timeout;
  const std::string input = opts.stdin_text.value_or("");
  size_t written = 0;
  if (in[1] >= 0) {
    setNonBlocking(in[1]);
    if (input.empty())
      closeFd(in[1]);
  }
  setNonBlocking(out[0]);
  setNonBlocking(err[0]);
  std::optional<SteadyClock::time_point> exited_at;

  while (out[0] >= 0 || err[0] >= 0) {
    if (SteadyClock::now() >= deadline) {
      r.timed_out = true;
      break;
    }
    if (!exited_at && hasExited(pid))
      exited_at = SteadyClock::now();
    if (exited_at && SteadyClock::now() - *exited_at > kDrainGrace)
      break;

    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out[0] >= 0)
      fds[idx_out = n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0)
      fds[idx_err = n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0)
      fds[idx_in = n++] = {in[1], POLLOUT, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), pollTimeoutMs(deadline, exited_at ? 20 : 100));
    if (rc < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    bool got = false;
    if (idx_out >= 0 && fds[idx_out].revents != 0 && !drain(out[0], r.out, got))
      closeFd(out[0]);
    if (idx_err >= 0 && fds[idx_err].revents != 0 && !drain(err[0], r.err, got))
      closeFd(err[0]);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
      if (w > 0)
        written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
        closeFd(in[1]);
    }
    if (got && opts.on_output)
      opts.on_output(r.out, r.err);
  }
  closeFd(in[1]);
  closeFd(out[0]);
  closeFd(err[0]);
  if (r.timed_out)
    ::kill(-pid, SIGKILL);
  reap(pid, deadline, r);
  if (r.timed_out)
    failTimeout(args, opts, r);
  return r;
}

RunResult E2ETest::runPty(const std::vector<std::string>& args, const std::vector<PtyStep>& steps,
                          const RunOptions& opts) {
  RunResult r;
  std::vector<std::string> argv = {TOLVANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = childEnv(opts);
  auto argvp = pointers(argv);
  auto envp = pointers(envs);
  const std::string cwd = opts.cwd.empty() ? home_ : opts.cwd;

  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return r;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // a session of its own, with the pty as controlling terminal
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    ::execve(argvp[0], argvp.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    closeFd(master);
    closeFd(slave);
    return r;
  }
  // The slave stays open here: it lets the harness read the terminal's echo setting, and the
  // transcript stays readable after the child has exited.
  setNonBlocking(master);
  if (opts.on_start)
    opts.on_start(pid);

  const auto deadline = SteadyClock::now() + opts.timeout;
  size_t step = 0;
  size_t search_from = 0;
  for (;;) {
    if (SteadyClock::now() >= deadline) {
      r.timed_out = true;
      break;
    }
    bool exited = hasExited(pid);
    pollfd pfd{master, POLLIN, 0};
    bool waiting_echo = false;
    ::poll(&pfd, 1, exited ? 0 : pollTimeoutMs(deadline, 20));
    bool got = false;
    bool open = drain(master, r.out, got);
    if (got && opts.on_output)
      opts.on_output(r.out, "");

    while (step < steps.size()) {
      const PtyStep& s = steps[step];
      size_t at = r.out.find(s.expect, search_from);
      if (at == std::string::npos)
        break;
      if (s.wait_no_echo) {
        termios t{};
        if (::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0) {
          waiting_echo = true;
          break;
        }
      }
      for (size_t off = 0; off < s.send.size();) {
        ssize_t w = ::write(master, s.send.data() + off, s.send.size() - off);
        if (w > 0) {
          off += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          break;
        }
      }
      search_from = at + s.expect.size();
      ++step;
    }
    if (waiting_echo)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Once the child is gone, what it wrote has been read above.
    if (exited || !open)
      break;
  }
  closeFd(master);
  closeFd(slave);
  if (r.timed_out)
    ::kill(-pid, SIGKILL);
  reap(pid, deadline, r);
  if (r.timed_out)
    failTimeout(args, opts, r);
  if (step < steps.size() && !r.timed_out) {
    ADD_FAILURE() << "`" << commandLine(args) << "` ended before printing "
                  << ::testing::PrintToString(steps[step].expect) << "\n"
                  << r.describe();
  }
  return r;
}

std::vector<emulator::RecordedRequest> E2ETest::requestsTo(const std::string& method,
                                                           const std::string& path) const {
  std::vector<emulator::RecordedRequest> out;
  for (auto& r : emu_->requests()) {
    if (r.method == method && r.path == path)
      out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace e2e
