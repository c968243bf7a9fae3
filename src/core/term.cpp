/*
 * Provides the terminal-facing helpers. These include tests for whether the standard streams are
 * terminals, Unicode-aware trimming, and prompts that read standard input a byte at a time.
 * promptSecret turns echo off and installs a SIGINT/SIGTERM handler that restores the terminal,
 * then puts the old handlers back. Step draws one progress line: on a terminal it redraws the line
 * in place with escape sequences; elsewhere it appends plain lines. guardTerminalOutput wraps
 * terminal stdout and stderr in a filter that strips control characters, and writeControl is the
 * way to send escape sequences past that filter.
 */
#include "core/term.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/json.h"
#include "core/temp_files.h"

extern char** environ;

namespace tolvane {

bool isTTY() {
  return ::isatty(STDIN_FILENO) == 1;
}
// Only std::cout and std::cerr themselves count as terminals. Any other stream, such as a string
// stream, gets plain line output from Step.
bool isTerminal(const std::ostream& os) {
  if (&os == &std::cout)
    return stdoutIsTTY();
  if (&os == &std::cerr)
    return stderrIsTTY();
  return false;
}

bool stdoutIsTTY() {
  return ::isatty(STDOUT_FILENO) == 1;
}
bool stderrIsTTY() {
  return ::isatty(STDERR_FILENO) == 1;
}

namespace {

// The rune's byte length is written to *len. Each multibyte match checks the bounds first, so a
// sequence cut off at the end of s never matches.
bool isSpaceRune(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
    *len = 1;
    return true;
  }
  // U+0085 and U+00A0 (two bytes each) and the common Unicode spaces of three bytes.
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) {
      *len = 2;
      return true;
    }
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    unsigned char e = static_cast<unsigned char>(s[i + 2]);
    if ((d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) ||
        (d == 0x81 && e == 0x9F)) {
      *len = 3;
      return true;
    }
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    *len = 3;
    return true;
  }
  if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    *len = 3;
    return true;
  }
  return false;
}

// Reads one line from fd 0 a byte at a time: buffering ahead would swallow the lines that a
// later prompt should read when the input is a pipe.
Result<std::string> readLine() {
  std::string line;
  // any tells an empty line ("\n" gives "") apart from end of input with nothing read, which fails
  // with "EOF". A final line without a newline is still returned.
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(std::string("read /dev/stdin: ") + std::strerror(errno));
    }
    if (n == 0) {
      if (!any)
        return fail("EOF");
      break;
    }
    any = true;
    if (c == '\n')
      break;
    line.push_back(c);
  }
  return line;
}

struct termios g_saved_termios;
// g_echo_off is nonzero only while echo is off, so the handler restores the saved settings only
// then.
volatile sig_atomic_t g_echo_off = 0;

// Restores echo, removes temporary files, then raises the signal again with its default action, so
// the process ends with the status the shell expects.
void restoreEchoAndReraise(int sig) {
  if (g_echo_off)
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  removeTempFilesNow();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t b = 0, len = 0;
  while (b < s.size() && isSpaceRune(s, b, &len))
    b += len;
  size_t e = s.size();
  while (e > b) {
    // Walk back over one trailing space rune, if any.
    size_t found = 0;
    // A trailing rune is accepted only when a space rune starts k bytes back and is exactly k
    // bytes long. For example, "ab" followed by C2 A0 fails at k=1, matches at k=2 and shortens e
    // by 2.
    for (size_t k = 1; k <= 3 && k <= e - b; ++k) {
      if (isSpaceRune(s, e - k, &len) && len == k) {
        found = k;
        break;
      }
    }
    if (found == 0)
      break;
    e -= found;
  }
  return std::string(s.substr(b, e - b));
}

std::string trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c)
    s.remove_suffix(1);
  return std::string(s);
}

Result<std::string> prompt(std::string_view label) {
  std::cout << label << std::flush;
  TRY_ASSIGN(std::string line, readLine());
  return trimSpace(line);
}

Result<std::string> promptSecret(std::string_view label) {
  // When input is not a terminal there is no echo to hide, so this falls back to the ordinary
  // prompt.
  if (!isTTY())
    return prompt(label);
  std::cout << label << std::flush;
  struct termios t;
  if (::tcgetattr(STDIN_FILENO, &t) != 0)
    return fail(std::string("tcgetattr: ") + std::strerror(errno));
  g_saved_termios = t;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Canonical mode and ISIG stay on so that Enter ends the line and Ctrl-C still raises SIGINT,
  // which the handler below catches.
  t.c_lflag |= ICANON | ISIG;
  // Ctrl-C while the echo is off must not leave the user's terminal silent.
  struct sigaction sa {
  }, oldInt{}, oldTerm{};
  sa.sa_handler = restoreEchoAndReraise;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  // Set before echo is turned off, so a signal arriving right after still restores the terminal.
  g_echo_off = 1;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
  auto line = readLine();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
  g_echo_off = 0;
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  // The user's Enter was not echoed, so the line is ended here. Echo is restored before the read
  // result is examined, so EOF and errors restore it too.
  std::cout << "\n" << std::flush;
  if (!line)
    return fail(line.error());
  return trimSpace(*line);
}

Status openBrowser(const std::string& url) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The handler's own chatter must not mix with our output.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string arg0 = opener;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid;
  // posix_spawnp searches PATH for the opener. Success means only that it started; its exit status
  // is not collected here.
  int rc = ::posix_spawnp(&pid, opener, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return fail(std::string("exec: \"") + opener + "\": " + std::strerror(rc));
  return {};
}

void stepf(std::ostream& out, std::string_view text) {
  out << "→ " << text << "\n" << std::flush;
}
void okf(std::ostream& out, std::string_view text) {
  out << "✓ " << text << "\n" << std::flush;
}

Step::Step(std::ostream& out, std::string label)
    : out_(out), label_(std::move(label)), start_(std::chrono::steady_clock::now()),
      tty_(isTerminal(out)) {
  // On a terminal the label is left without a line end so tick can redraw it. Elsewhere a finished
  // line is written, and done or fail adds a second one.
  if (tty_) {
    out_ << "→ " << label_ << std::flush;
  } else {
    out_ << "→ " << label_ << " …\n" << std::flush;
  }
}

void Step::tick() {
  if (!tty_ || ended_)
    return;
  auto d = std::chrono::steady_clock::now() - start_;
  // The carriage return and erase-line sequence go through writeControl, so the terminal filter
  // does not strip the escape character.
  writeControl(out_, "\r\x1b[2K");
  out_ << "→ " << label_ << " · " << fmtDur(d) << std::flush;
}

void Step::done() {
  // done and fail act only once; whichever comes first ends the step.
  if (ended_)
    return;
  ended_ = true;
  auto d = std::chrono::steady_clock::now() - start_;
  if (tty_)
    writeControl(out_, "\r\x1b[2K");
  out_ << "→ " << label_ << " · " << fmtDur(d) << "\n" << std::flush;
}

void Step::fail() {
  if (ended_)
    return;
  ended_ = true;
  if (tty_)
    writeControl(out_, "\r\x1b[2K");
  out_ << "→ " << label_ << " · failed\n" << std::flush;
}

namespace {

// Drops control characters from a byte stream split at any point: C0 (newline and tab kept
// when allowed), DEL, C1 in UTF-8 (C2 80 to C2 9F) and stray bytes 80 to 9F, which a
// terminal not in UTF-8 takes as C1.
class ControlStripper {
 public:
  explicit ControlStripper(bool keepLineBreaks) : keepLineBreaks_(keepLineBreaks) {}

  // State survives between calls, so a sequence split across writes is judged whole. A C2 lead
  // byte is held back until its next byte decides: C2 85 is dropped, while C2 A9 is written as
  // both bytes.
  void feed(const char* data, size_t n, std::string& out) {
    for (size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(data[i]);
      if (continuations_ > 0 && (b & 0xC0) == 0x80) {
        if (heldLead_) {
          heldLead_ = false;
          if (b <= 0x9F) {  // U+0080 to U+009F
            continuations_ = 0;
            continue;
          }
          out.push_back(static_cast<char>(0xC2));
        }
        out.push_back(static_cast<char>(b));
        --continuations_;
        continue;
      }
      if (heldLead_)  // a broken sequence: the lead byte goes out as it came
        out.push_back(static_cast<char>(0xC2));
      heldLead_ = false;
      continuations_ = 0;
      if (b < 0x20) {
        // With keepLineBreaks, newline and tab pass through while CR, VT and FF are dropped.
        // Without it, all five become a space.
        if (b == '\n' || b == '\t' || (!keepLineBreaks_ && (b == '\r' || b == '\v' || b == '\f')))
          out.push_back(keepLineBreaks_ ? static_cast<char>(b) : ' ');
        continue;
      }
      if (b == 0x7F || (b >= 0x80 && b <= 0x9F))
        continue;
      if (b == 0xC2) {
        heldLead_ = true;
        continuations_ = 1;
        continue;
      }
      // Any other byte of 0x80 or above passes through without expecting continuations.
      if (b >= 0xC3 && b <= 0xDF)
        continuations_ = 1;
      else if (b >= 0xE0 && b <= 0xEF)
        continuations_ = 2;
      else if (b >= 0xF0 && b <= 0xF4)
        continuations_ = 3;
      out.push_back(static_cast<char>(b));
    }
  }

  // A C2 still held at the end of the input is written out, not lost.
  void finish(std::string& out) {
    if (heldLead_)
      out.push_back(static_cast<char>(0xC2));
    heldLead_ = false;
    continuations_ = 0;
  }

 private:
  bool keepLineBreaks_;
  bool heldLead_ = false;
  int continuations_ = 0;
};

class ControlFilter : public std::streambuf {
 public:
  // true keeps newlines and tabs, which normal output needs.
  explicit ControlFilter(std::streambuf* out) : out_(out), stripper_(true) {}

  // Writes straight to the wrapped buffer, skipping the stripper.
  void raw(std::string_view seq) {
    out_->sputn(seq.data(), static_cast<std::streamsize>(seq.size()));
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return put(&ch, 1) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return put(s, static_cast<size_t>(n)) ? n : 0;
  }
  int sync() override { return out_->pubsync(); }

 private:
  bool put(const char* s, size_t n) {
    std::string kept;
    kept.reserve(n);
    stripper_.feed(s, n, kept);
    // Input that was stripped entirely still counts as written, so the stream is not marked bad.
    return kept.empty() || out_->sputn(kept.data(), static_cast<std::streamsize>(kept.size())) ==
                               static_cast<std::streamsize>(kept.size());
  }

  std::streambuf* out_;
  ControlStripper stripper_;
};

}  // namespace

std::unique_ptr<std::streambuf> controlFilter(std::streambuf* out) {
  return std::make_unique<ControlFilter>(out);
}

void guardTerminalOutput() {
  // Never freed: the standard streams are flushed after every static object is destroyed.
  static std::streambuf* out = nullptr;
  static std::streambuf* err = nullptr;
  // The static pointers keep a second call from wrapping a stream twice.
  if (out == nullptr && stdoutIsTTY()) {
    out = controlFilter(std::cout.rdbuf()).release();
    std::cout.rdbuf(out);
  }
  if (err == nullptr && stderrIsTTY()) {
    err = controlFilter(std::cerr.rdbuf()).release();
    std::cerr.rdbuf(err);
  }
}

void writeControl(std::ostream& os, std::string_view seq) {
  // The filter is found only when guardTerminalOutput installed it; otherwise the sequence is
  // written normally.
  if (auto* f = dynamic_cast<ControlFilter*>(os.rdbuf()))
    f->raw(seq);
  else
    os << seq;
}

std::string oneLineText(std::string_view s) {
  // false turns every line break and tab into a space, giving single-line text.
  ControlStripper strip(false);
  std::string out;
  out.reserve(s.size());
  strip.feed(s.data(), s.size(), out);
  strip.finish(out);
  return out;
}

Status printJSON(std::ostream& out, std::string_view bytes) {
  auto v = decodeJSON(bytes);
  // Bytes that are not valid JSON are printed as they came, and this is not an error.
  if (!v) {
    out << bytes << "\n" << std::flush;
    return {};
  }
  out << encodeJSON(*v) << "\n" << std::flush;
  return {};
}

}  // namespace tolvane
