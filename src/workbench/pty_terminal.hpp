// Pseudo-terminals of the terminal workbench: each tab runs a login shell in
// a pseudo-terminal of its own. The manager starts the shells, passes the
// page's keystrokes to them, resizes and ends them, and streams everything
// they print to the pages as bridge envelopes on the topic "pty" ("data" with
// the chunk in base64, then one "exit").
//
// One manager per application, created empty at start-up and shared. Each
// terminal has one operating-system thread of its own that reads its output;
// that thread holds a handle on the manager, writes the queued keystrokes
// when the terminal takes them, and removes its terminal when the output has
// ended or its shell has ended. `write` only queues (bounded) and never
// blocks; `kill` blocks for at most about 200 ms.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "core/bridge.hpp"
#include "platform/page_events.hpp"

namespace korvane::workbench {

inline constexpr std::uint16_t kInitialRows = 24;
inline constexpr std::uint16_t kInitialCols = 80;
inline constexpr std::size_t kReadChunk = 8192;
// Input a terminal holds for a program that has not read it yet; a write
// beyond it is refused.
inline constexpr std::size_t kMaxPendingInput = 1024 * 1024;
// How long `kill` gives the terminal's programs to end before SIGKILL.
inline constexpr std::chrono::milliseconds kKillGrace{200};
inline constexpr std::string_view kPtyTopic = bridge::kPtyTopic;

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict standard base64: the alphabet with "+" and "/", padded to a multiple
// of four with "=" only at the end, no other characters (no white space), and
// no bits set after the last whole byte. The error describes the fault.
Result<std::string> base64_decode(std::string_view text);

// One live pseudo-terminal: the master side (resizing), the writer into it
// (keystrokes) and the child (the shell), each behind its own lock.
class PtySession;

class PtyManager : public std::enable_shared_from_this<PtyManager> {
 public:
  static std::shared_ptr<PtyManager> create() { return std::make_shared<PtyManager>(); }
  ~PtyManager();

  // Starts `shell` (else $SHELL of this process, else the user's login shell,
  // else "/bin/bash") with the
  // single argument "-l" on a new pseudo-terminal of 24 rows by 80 columns,
  // in `cwd` when that names an existing folder (else in the home folder),
  // with this process's environment plus TERM=xterm-256color, then `env` on
  // top. Answers the new id (a random lower-case UUID). The terminal's reader
  // thread sends its envelopes through `emitter`. Errors: "failed to allocate
  // pty: <cause>", "failed to spawn pty shell '<program>': <cause>", "failed
  // to clone pty reader: <cause>", "failed to take pty writer: <cause>";
  // nothing is registered then.
  Result<std::string> spawn(std::shared_ptr<PageEmitter> emitter, const std::optional<std::string>& shell,
                            const std::string& cwd, const std::map<std::string, std::string>& env);

  // Queues all of `bytes` for the terminal. Errors: "unknown pty id: <id>",
  // a full queue (more than kMaxPendingInput bytes the program has not
  // read), the operating system's text of an earlier failed write.
  Result<void> write(std::string_view id, std::string_view bytes);
  // Errors: "unknown pty id: <id>", "failed to resize pty <id>: <cause>".
  Result<void> resize(std::string_view id, std::uint16_t rows, std::uint16_t cols);
  // SIGHUP to the shell and SIGTERM to every process group on the terminal;
  // SIGKILL to what still runs after kKillGrace. The terminal stays
  // registered until its thread has seen the end of the output or of the
  // shell. Errors: "unknown pty id: <id>", "failed to kill pty <id>:
  // <cause>".
  Result<void> kill(std::string_view id);

  // Registered terminals.
  std::size_t size() const;
  bool contains(std::string_view id) const;
  // The shell's process id (for tests and diagnostics).
  std::optional<pid_t> child_pid(std::string_view id) const;

 private:
  std::shared_ptr<PtySession> find(std::string_view id) const;
  void remove(const std::string& id);
  static void read_loop(std::shared_ptr<PtyManager> manager, std::string id, std::shared_ptr<PtySession> session,
                        int reader, std::shared_ptr<PageEmitter> emitter);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PtySession>> sessions_;
};

}  // namespace korvane::workbench

namespace korvane {
// Start-up registers the manager under this name.
using workbench::PtyManager;
}  // namespace korvane
