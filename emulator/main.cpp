// tolvane-emulator: serves the emulated platform API on 127.0.0.1 until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "emulator.h"

namespace {

const char kUsage[] =
    "Usage: tolvane-emulator [flags]\n"
    "\n"
    "A local stand-in for the Tolvane platform API. Point the client at it with\n"
    "TOLVANE_API=http://127.0.0.1:PORT.\n"
    "\n"
    "  --port N            port to listen on (default 0: any free port)\n"
    "  --auto-approve      approve browser sign-ins as soon as they start\n"
    "  --build-seconds N   how long a build takes (default 5)\n"
    "  --operation-seconds N\n"
    "                      how long a start, stop, restart or delete takes (default 6)\n"
    "  --state FILE        keep the platform state in FILE across runs (uploads and\n"
    "                      volume files in FILE.d; passwords and tokens only hashed)\n"
    "  --seed-email E      e-mail of the seeded account (default dev@example.com)\n"
    "  --seed-password P   its password (default: made up at random)\n"
    "  --seed-token T      a CLI token of it (default: made up at random)\n"
    "  --print-seed        print the seeded account's password and token after the first line\n"
    "  --log-requests      one line per request on stderr (method, path, status)\n"
    "  --releases DIR      serve a release download origin under /cli from DIR\n"
    "                      (the output of scripts/release.sh)\n"
    "\n"
    "Environment: TOLVANE_EMULATOR_SEED_EMAIL, TOLVANE_EMULATOR_SEED_PASSWORD and\n"
    "TOLVANE_EMULATOR_SEED_TOKEN stand in for the seed flags.\n";

int usageError(const std::string& msg) {
  std::fprintf(stderr, "tolvane-emulator: %s\n\n%s", msg.c_str(), kUsage);
  return 2;
}

bool parseInt(const std::string& s, int lo, int hi, int& out) {
  if (s.empty())
    return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi)
    return false;
  out = static_cast<int>(v);
  return true;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  emulator::Options opts;
  opts.seed_email = envOr("TOLVANE_EMULATOR_SEED_EMAIL");
  opts.seed_password = envOr("TOLVANE_EMULATOR_SEED_PASSWORD");
  opts.seed_token = envOr("TOLVANE_EMULATOR_SEED_TOKEN");
  bool print_seed = false;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto take = [&](std::string& out) {
      if (!has_value) {
        if (i + 1 >= argc)
          return false;
        value = argv[++i];
      }
      out = value;
      return true;
    };
    std::string text;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--auto-approve" && !has_value) {
      opts.auto_approve = true;
    } else if (arg == "--print-seed" && !has_value) {
      print_seed = true;
    } else if (arg == "--log-requests" && !has_value) {
      opts.log_requests = true;
    } else if (arg == "--port") {
      if (!take(text) || !parseInt(text, 0, 65535, opts.port)) {
        return usageError("--port needs a number from 0 to 65535");
      }
    } else if (arg == "--build-seconds") {
      if (!take(text) || !parseInt(text, 0, 86400, opts.build_seconds)) {
        return usageError("--build-seconds needs a number of seconds");
      }
    } else if (arg == "--operation-seconds") {
      if (!take(text) || !parseInt(text, 0, 86400, opts.operation_seconds)) {
        return usageError("--operation-seconds needs a number of seconds");
      }
    } else if (arg == "--state") {
      if (!take(opts.state_file) || opts.state_file.empty())
        return usageError("--state needs a file");
    } else if (arg == "--seed-email") {
      if (!take(opts.seed_email))
        return usageError("--seed-email needs a value");
    } else if (arg == "--seed-password") {
      if (!take(opts.seed_password))
        return usageError("--seed-password needs a value");
    } else if (arg == "--seed-token") {
      if (!take(opts.seed_token))
        return usageError("--seed-token needs a value");
    } else if (arg == "--releases") {
      if (!take(opts.releases_dir) || opts.releases_dir.empty())
        return usageError("--releases needs a directory");
    } else {
      return usageError("unknown argument " + arg);
    }
  }

  // The signals are taken by sigwait below; block them before any server thread exists so
  // that none of those threads receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  emulator::Emulator emu(opts);
  int port = emu.start();
  if (port < 0) {
    std::fprintf(stderr, "tolvane-emulator: %s\n", emu.startError().c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", port);
  if (print_seed) {
    // A state file keeps only hashes: what an earlier run set cannot be shown again.
    std::string password = emu.seedPassword(), token = emu.seedToken();
    if (password.empty())
      password = "(kept from the state file, not shown; --seed-password sets a new one)";
    if (token.empty())
      token = "(kept from the state file, not shown; --seed-token adds one)";
    std::printf("seed account: %s\nseed password: %s\nseed token: %s\n", emu.seedEmail().c_str(),
                password.c_str(), token.c_str());
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  emu.stop();
  return 0;
}
