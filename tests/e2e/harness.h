// End-to-end harness: every test gets its own in-process emulator, a fresh HOME and
// XDG_CONFIG_HOME, and runs the real `tolvane` binary (TOLVANE_BIN) as a subprocess against
// it, on pipes or under a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator.h"

namespace e2e {

// What every command that needs a sign-in says without one.
inline constexpr char kNotLoggedIn[] = "Error: not logged in — run `tolvane login` first\n";

struct RunOptions {
  // Added to the child's environment, replacing a variable of the same name.
  std::map<std::string, std::string> env;
  // Removed from the child's environment (after `env` is applied).
  std::vector<std::string> unset;
  // Written to standard input, which is then closed; without it standard input is /dev/null.
  std::optional<std::string> stdin_text;
  // The child is killed and the test fails when it runs longer.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Working directory; the test's home when empty.
  std::string cwd;
  // TOLVANE_API = the emulator's base URL.
  bool with_api = true;
  // Runs this program (a full path) instead of the client, as a shell that then runs it.
  std::string program;
  // Called whenever more output arrived (pipes: stdout and stderr so far; pty: the transcript
  // and ""), on the thread that runs the child. Lets a test act while the command waits.
  std::function<void(const std::string& out, const std::string& err)> on_output;
  // Called once the child runs, with its process id, on the thread that runs it.
  std::function<void(pid_t)> on_start;
};

struct RunResult {
  std::string out;     // standard output; under a pty the whole terminal transcript
  std::string err;     // standard error; empty under a pty
  int exit_code = -1;  // -1 when the child was ended by a signal
  int signal = 0;
  bool timed_out = false;

  // Both streams and the status, for failure messages.
  std::string describe() const;
};

// One exchange with a program under a pseudo-terminal: once `expect` has appeared in the
// transcript (after the previous step's match), `send` is typed. With `wait_no_echo` the
// harness first waits until the program has switched echo off, so typed secrets are neither
// echoed nor flushed away by the switch.
struct PtyStep {
  std::string expect;
  std::string send;
  bool wait_no_echo = false;
};

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Options of the test's emulator; override in a fixture to change them.
  virtual emulator::Options emulatorOptions() const { return {}; }

  // Runs TOLVANE_BIN with these arguments on pipes.
  RunResult run(const std::vector<std::string>& args, const RunOptions& opts = {});
  // Runs it with standard input, output and error on one pseudo-terminal (80x24).
  RunResult runPty(const std::vector<std::string>& args, const std::vector<PtyStep>& steps,
                   const RunOptions& opts = {});

  emulator::Emulator& emu() { return *emu_; }
  const std::string& home() const { return home_; }
  const std::string& configHome() const { return config_home_; }
  std::string configDir() const { return config_home_ + "/tolvane"; }
  std::string configFile() const { return configDir() + "/config.json"; }

  // The requests the emulator received with this method and path, in order.
  std::vector<emulator::RecordedRequest> requestsTo(const std::string& method,
                                                    const std::string& path) const;

 private:
  std::vector<std::string> childEnv(const RunOptions& opts) const;

  std::unique_ptr<emulator::Emulator> emu_;
  std::string root_;
  std::string home_;
  std::string config_home_;
};

// Small file helpers for assertions.
std::optional<std::string> readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& content);
// Permission bits (e.g. 0600) of a path, or -1 when it does not exist.
int fileMode(const std::string& path);

}  // namespace e2e
