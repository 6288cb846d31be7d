// Work around a session that runs in tmux: its exit status file, waiting for
// its end while watching pane.log for stalls, following pane.log as lines,
// answering yes/no prompts of a task's agent, and opening a terminal window
// attached to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/claimed_agent.hpp"
#include "base/async.hpp"
#include "base/error.hpp"

namespace korvane::runtime::tmux_task {

// A decimal signed 32-bit integer with optional sign, Unicode white space
// around it allowed; anything else gives none.
std::optional<std::int32_t> parse_exit_code(std::string_view text);

// The exit status in `path` (an exit_code.txt); none when the file is missing,
// unreadable, not UTF-8 or not an integer.
boost::asio::awaitable<std::optional<std::int32_t>> read_exit_code(std::filesystem::path path);

// Polls the session once per `tmux_settings().stall_poll`: returns false when
// the session is gone or `cancel` fires; returns true after killing the
// session once pane.log has not grown for `stall_threshold` polls in a row
// while nobody could answer it: no terminal attached and `awaits_answer`
// (when set) false. A session someone is looking at, or one with a request
// waiting for its answer, may be waiting for a person and is not stalled.
boost::asio::awaitable<bool> wait_with_stall_detection(std::string session_name, std::filesystem::path pane_log,
                                                       async::CancellationToken cancel,
                                                       std::uint32_t stall_threshold,
                                                       std::function<bool()> awaits_answer = {});

// Whether a command pattern of an agent's tool lists matches `command`:
// "git status" only that command; "git st*" every command that begins with
// "git st"; "git *" "git" and every command that begins with "git" followed
// by white space (not "gitx"); "*" every command; an empty pattern none.
bool command_pattern_matches(std::string_view pattern, std::string_view command);

// The answer to the prompt in `text` (new pane output): "y", "n" or none.
// Only output holding a "[y/n]", "(y/n)" or "[y/n/" prompt is answered; the
// last "Tool:" or "Command:" line names the command; the disallowed list is
// tried first, then the allowed list; without a match, "y" only for an agent
// that skips permissions. A command that chains or redirects (";", "&", "|",
// "`", "$(", ">", "<", a line feed) is never answered "y".
std::optional<std::string> decide_response(std::string_view text, const backend::ClaimedAgent& agent);

// Every `tmux_settings().respond_poll`, examines the output pane.log gained
// since the previous cycle and types the answer `decide_response` gives. Ends
// when `cancel` fires or an answer cannot be typed.
boost::asio::awaitable<void> auto_respond_loop(std::filesystem::path pane_log, std::string session_name,
                                               backend::ClaimedAgent agent, async::CancellationToken cancel);

// The command line that opens a terminal attached to the session:
// `$TERMINAL` (when set and not empty) or "x-terminal-emulator", then
// "-e", "tmux", "attach", "-t", "=NAME".
std::vector<std::string> terminal_attach_argv(std::string_view session_name);

// Opens a terminal window attached to the session. Errors: the name check,
// "tmux not installed", the context "terminal attach" over a start failure,
// "terminal exit {code}" when the terminal program fails at once. A terminal
// that keeps running is left to the user.
boost::asio::awaitable<Result<void>> open_terminal_attach(std::string session_name);

// ---------------------------------------------------------------------------
// Following pane.log.

// Receives one pane line (valid UTF-8, without its line end).
using PaneLineHandler = std::function<boost::asio::awaitable<void>(std::string line)>;
// Receives, after the lines it covers, the end of the text handed over so
// far (a pane.log offset): what a later tail goes on from.
using PaneProgressHandler = std::function<boost::asio::awaitable<void>(std::uintmax_t handed_over)>;

// Hands each line of `pane_log` to `on_line` as the pane writes it. A line
// ends at a line feed (a carriage return before it is dropped); text at the
// current end of the file without a line feed yet is handed over at once, and
// what follows starts the next line. Invalid bytes become U+FFFD; an
// incomplete UTF-8 sequence (or a lone carriage return) at the end of the
// file is held back until more bytes come.
//
// Ends at once when `stop` fires. When `finished` fires (the session has
// ended), reads what is left until pane.log stays quiet for `tail_drain`, hands
// over what is held back, and ends. Waits up to
// `tail_file_tries` × `tail_file_wait` for pane.log to appear and ends
// quietly when it cannot be opened or read.
//
// Reading starts at byte `from_offset`: a tail taken up again goes on where
// an earlier one's handed-over text ended (within a line when that text was
// a line's start). `on_progress` (when set) hears where the handed-over text
// ends after each read's lines and before the tail ends.
boost::asio::awaitable<void> tail_pane_log(std::filesystem::path pane_log, async::CancellationToken stop,
                                           async::CancellationToken finished, PaneLineHandler on_line,
                                           std::uintmax_t from_offset = 0, PaneProgressHandler on_progress = {});

// A pane line and the pane.log offset just after the bytes it was made from.
struct PaneLine {
  std::string text;
  std::uintmax_t end = 0;
};

// Splits pane bytes into lines as `tail_pane_log` does; for the tailer and its
// tests.
class PaneLineSplitter {
 public:
  // `start`: the offset of the first byte fed; `within_line`: the text
  // handed over before it ended without a line feed.
  explicit PaneLineSplitter(std::uintmax_t start = 0, bool within_line = false)
      : handed_over_(start), continued_(within_line) {}
  // Appends bytes read from pane.log.
  void feed(std::string_view bytes);
  // Complete lines so far, decoded.
  std::vector<PaneLine> take_lines();
  // At the current end of the file: the text without a line feed that can be
  // handed over now (none when nothing is pending beyond a held-back tail).
  std::optional<PaneLine> take_partial();
  // At the end of the stream: everything still held, decoded.
  std::optional<PaneLine> take_rest();
  // The offset just after the text taken so far: bytes held back (an
  // incomplete sequence, a lone carriage return, an unfinished line) are not
  // counted.
  std::uintmax_t handed_over() const { return handed_over_; }

 private:
  std::string pending_;
  std::uintmax_t handed_over_ = 0;
  bool continued_ = false;  // the last text handed over had no line end yet
};

}  // namespace korvane::runtime::tmux_task
