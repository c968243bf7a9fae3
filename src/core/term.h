// Terminal detection, prompts, progress lines and the short information/success lines.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tolvane {

bool isTTY();        // standard input is a terminal
bool stdoutIsTTY();  // standard output is a terminal
bool stderrIsTTY();  // standard error is a terminal
// The stream is the process's standard output or error and that is a terminal; any other
// stream (a test's string stream) is not.
bool isTerminal(const std::ostream& os);

// Prints the label, reads one line from standard input and returns it trimmed. The input is
// read without buffering ahead, so consecutive prompts on a pipe each get their own line.
// End of input before any character is the error "EOF".
Result<std::string> prompt(std::string_view label);
// As prompt, but with echo off when standard input is a terminal (a newline is printed
// after the read, since the user's Enter was not echoed).
Result<std::string> promptSecret(std::string_view label);

// Starts the system's URL handler for url without waiting for it.
Status openBrowser(const std::string& url);

// "→ text\n" and "✓ text\n".
void stepf(std::ostream& out, std::string_view text);
void okf(std::ostream& out, std::string_view text);

// One progress line on out: on a terminal redrawn in place with the elapsed time, elsewhere
// a line at the start and one at the end.
class Step {
 public:
  Step(std::ostream& out, std::string label);
  void tick();
  void done();
  void fail();
  const std::string& label() const { return label_; }

 private:
  std::ostream& out_;
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  bool tty_;
  bool ended_ = false;
};

// Text from the platform cannot drive the terminal it is printed on: once guarded, standard
// output and error drop control characters on their way to a terminal (C0 but newline and
// tab, DEL, C1, and with them ESC). main guards the streams that are terminals; our own
// cursor and colour sequences go through writeControl.
void guardTerminalOutput();
void writeControl(std::ostream& os, std::string_view seq);
// That filter over another buffer, written through as it goes (nothing of its own held but
// the first byte of a two-byte character).
std::unique_ptr<std::streambuf> controlFilter(std::streambuf* out);

// One line of server text, such as an error message: tab, newline and the other white-space
// controls become spaces, other control characters are dropped.
std::string oneLineText(std::string_view s);

// Pretty-prints bytes as Go-compatible JSON (sorted, two-space indent) with a newline; text
// that is not JSON is printed unchanged.
Status printJSON(std::ostream& out, std::string_view bytes);

// Trims ASCII white space (as Go's strings.TrimSpace does for these bytes, plus Unicode
// spaces U+0085 and U+00A0 in UTF-8).
std::string trimSpace(std::string_view s);
std::string trimRight(std::string_view s, char c);

}  // namespace tolvane
