// Temporary files the process made and has not yet renamed into place or removed. A signal
// that ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT) removes them first, so an
// interrupted download, upgrade or deploy leaves nothing behind. The list is a fixed table
// that a signal handler can walk without locking or allocating.
#pragma once

#include <signal.h>

#include <string>

namespace tolvane {

// Takes a place in the table for path and returns it, or -1 when the table is full or the
// path too long (the file is then still removed by its owner, only not by a signal). Call
// it right after the file was created, inside a TempFileSignalBlock.
int registerTempFile(const std::string& path);
// Gives the place back once the file was renamed or removed; -1 is ignored.
void unregisterTempFile(int slot);

// Installs the handler for the four signals: it removes every registered file, then ends
// the process with the signal's default action, so the shell sees the status it expects. A
// signal that was ignored at start (nohup, a background job) stays ignored.
void removeTempFilesOnSignal();

// Whether the handler first ends a progress line on the terminal with a line end, so the
// shell's prompt does not land on it.
void newlineOnSignal(bool on);

// Removes every registered file now. Async-signal-safe, for other handlers that end the
// process.
void removeTempFilesNow();

// Holds the four signals back for its lifetime, so a file cannot be created without also
// being in the table.
class TempFileSignalBlock {
 public:
  TempFileSignalBlock();
  ~TempFileSignalBlock();
  TempFileSignalBlock(const TempFileSignalBlock&) = delete;
  TempFileSignalBlock& operator=(const TempFileSignalBlock&) = delete;

 private:
  sigset_t old_;
};

}  // namespace tolvane
