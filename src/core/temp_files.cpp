#include "core/temp_files.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tolvane {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A slot is reserved, then its path written, then marked live; the handler reads only live
// slots. Giving it back runs the other way round.
constexpr int kSlots = 64;
char g_paths[kSlots][PATH_MAX];
std::atomic<bool> g_reserved[kSlots];
std::atomic<bool> g_live[kSlots];
std::atomic<bool> g_newline{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the handler must not lock");

extern "C" void onEndingSignal(int sig) {
  const int saved = errno;
  removeTempFilesNow();
  if (g_newline.load()) {
    ssize_t ignored = ::write(STDOUT_FILENO, "\n", 1);
    (void)ignored;
  }
  // Delivered again once this handler returns and the signal is no longer held back, now
  // with its default action.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

sigset_t endingSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : kSignals)
    sigaddset(&s, sig);
  return s;
}

}  // namespace

int registerTempFile(const std::string& path) {
  if (path.size() >= PATH_MAX)
    return -1;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!g_reserved[i].compare_exchange_strong(expected, true))
      continue;
    std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
    g_live[i].store(true);
    return i;
  }
  return -1;
}

void unregisterTempFile(int slot) {
  if (slot < 0 || slot >= kSlots)
    return;
  g_live[slot].store(false);
  g_reserved[slot].store(false);
}

void removeTempFilesNow() {
  for (int i = 0; i < kSlots; ++i) {
    if (g_live[i].load())
      ::unlink(g_paths[i]);
  }
}

void removeTempFilesOnSignal() {
  struct sigaction sa {};
  sa.sa_handler = onEndingSignal;
  // The others wait while one handler runs, so two never remove files at once.
  sa.sa_mask = endingSignals();
  for (int sig : kSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

void newlineOnSignal(bool on) {
  g_newline.store(on);
}

TempFileSignalBlock::TempFileSignalBlock() {
  sigset_t s = endingSignals();
  ::pthread_sigmask(SIG_BLOCK, &s, &old_);
}

TempFileSignalBlock::~TempFileSignalBlock() {
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace tolvane
