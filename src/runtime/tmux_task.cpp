/*
 * Watches a detached tmux session from outside: waits for its end or a stall, reads its exit code,
 * answers yes/no prompts, opens a terminal on it and turns pane.log into lines. The loops keep
 * their own counters and meet only through tmux and the log file, sleeping in `sleep_or` so that a
 * cancelled token wakes them early. The tailer reads bytes into a `PaneLineSplitter`, hands the
 * text to one callback and then the byte offset reached to another, so a later tail can start from
 * that offset.
 */
#include "runtime/tmux_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/url_util.hpp"
#include "runtime/tmux_backend.hpp"

namespace korvane::runtime::tmux_task {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

enum class Woke { timer, first, second };

// Sleeps `d`, or less when one of the tokens fires first.
awaitable<Woke> sleep_or(TmuxMillis d, const async::CancellationToken& first,
                         const async::CancellationToken* second = nullptr) {
  // Checked before the timer exists, so a token that is already cancelled costs no sleep, and
  // `first` wins when both are set.
  if (first.is_cancelled()) co_return Woke::first;
  if (second && second->is_cancelled()) co_return Woke::second;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  if (second) {
    // `||` finishes with the first of its operands and cancels the others; the index of the result
    // is the operand's position, hence 0 timer, 1 `first`, 2 `second`.
    auto r = co_await async::on_strand(timer.async_wait(use_awaitable) || first.async_wait() || second->async_wait());
    co_return r.index() == 0 ? Woke::timer : r.index() == 1 ? Woke::first : Woke::second;
  }
  auto r = co_await async::on_strand(timer.async_wait(use_awaitable) || first.async_wait());
  co_return r.index() == 0 ? Woke::timer : Woke::first;
}

// Changes ASCII letters only, whatever the locale; the bytes of multi-byte characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The command named by the last "Tool:" or "Command:" line, if any.
std::optional<std::string> find_command(std::string_view text) {
  // The piece after the last newline is kept too, so a command line that is still unfinished
  // counts.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = url_util::trim_unicode_space(line);
    if (line.size() < 5) continue;
    std::string_view rest;
    if (starts_with(line, "Tool:"))
      rest = line.substr(5);
    else if (line.size() >= 8 && starts_with(line, "Command:"))
      rest = line.substr(8);
    else
      continue;
    // The last command line decides, even when it names nothing.
    std::string_view command = url_util::trim_unicode_space(rest);
    if (command.empty()) return std::nullopt;
    return std::string(command);
  }
  return std::nullopt;
}

// A command that runs more than one program or redirects.
bool chains_or_redirects(std::string_view command) {
  // Quotes are not considered: `echo "a;b"` counts as chained. That errs towards leaving the
  // prompt to a person.
  for (char c : command)
    if (c == ';' || c == '&' || c == '|' || c == '`' || c == '>' || c == '<' || c == '\n') return true;
  return command.find("$(") != std::string_view::npos;
}

// The held-back length: an incomplete (but so far valid) UTF-8 sequence at
// the very end of `bytes`.
std::size_t incomplete_tail(std::string_view bytes) {
  // For "a" E2 82 the scan skips 82, finds E2 needing three bytes with two present, and returns 2.
  // For the complete C3 A9 it returns 0.
  const std::size_t n = bytes.size();
  // Three bytes back are enough: the longest sequence has four, and with four present nothing is
  // missing.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // ASCII and bytes that can never start a sequence (C0, C1, F5 and up) get 0: waiting for more
    // input would not change how they read.
    std::size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (need == 0 || back >= need) return 0;
    if (back >= 2) {
      auto second = static_cast<unsigned char>(bytes[n - back + 1]);
      // After E0, ED, F0 and F4 the second byte has a narrower range (no overlong forms, no
      // surrogates, nothing above U+10FFFF). ED A0 can therefore never become valid and is not
      // held back.
      unsigned char lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (second < lo || second > hi) return 0;
    }
    return back;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::int32_t> parse_exit_code(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::nullopt;
  text = url_util::trim_unicode_space(text);
  // `from_chars` does not accept a leading plus sign, so one is removed here: "+3" gives 3, while
  // "++3" still fails.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-1" is not a number.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The whole text has to be the number: "12abc" is refused, and "2147483648" is out of range and
  // gives no value instead of a wrapped one.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file that cannot be read and one that holds no number both give an empty result; the caller
// cannot tell them apart.
awaitable<std::optional<std::int32_t>> read_exit_code(fs::path path) {
  auto job = [path = std::move(path)]() -> std::optional<std::int32_t> {
    auto content = fsutil::read_file(path);
    if (!content) return std::nullopt;
    return parse_exit_code(*content);
  };
  co_return co_await async::run_blocking(std::move(job));
}

// True means stalled, and the session has then been told to stop. False covers both a cancelled
// wait and a session that is gone, so the caller has to look at its token to tell which.
// Cancelling does not stop the session here.
awaitable<bool> wait_with_stall_detection(std::string session_name, fs::path pane_log,
                                          async::CancellationToken cancel, std::uint32_t stall_threshold,
                                          std::function<bool()> awaits_answer) {
  // Starting at 0 makes text already in the log count as growth at the first poll. A log that
  // shrinks counts as quiet until it passes its former largest size.
  std::uintmax_t largest = 0;
  std::uint32_t idle = 0;
  for (;;) {
    if (co_await sleep_or(tmux_settings().stall_poll, cancel) != Woke::timer) co_return false;
    // Only a definite `gone` ends the wait; any other answer goes on to the size check.
    if (co_await TmuxBackend::has_session(session_name) == TmuxPresence::gone) co_return false;
    auto size_job = [pane_log]() -> std::optional<std::uintmax_t> {
      std::error_code ec;
      auto size = fs::file_size(pane_log, ec);
      if (ec) return std::nullopt;
      return size;
    };
    std::optional<std::uintmax_t> size = co_await async::run_blocking(std::move(size_job));
    // tmux is asked about attached clients only when the log is quiet and no answer is pending. A
    // query that yields no number counts as nobody attached.
    if (size && *size > largest) {
      largest = *size;
      idle = 0;
    } else if (awaits_answer && awaits_answer()) {
      // An approval or question is waiting for its answer.
      idle = 0;
    } else if (auto attached = co_await TmuxBackend::attached_clients(session_name); attached && *attached > 0) {
      // A terminal is attached: the person there may be reading or about to
      // answer a prompt. Only a session nobody can answer is stalled.
      idle = 0;
    } else {
      ++idle;
    }
    // Quiet polls must follow one another: with a threshold of 3, two quiet polls, one with growth
    // and two more quiet ones leave the count at 2.
    if (idle >= stall_threshold) {
      co_await TmuxBackend::stop(session_name);
      co_return true;
    }
  }
}

// Only a `*` at the end is a wildcard; elsewhere it is an ordinary character. The pattern is
// trimmed but the command is compared as given. "*" alone matches every command.
bool command_pattern_matches(std::string_view pattern, std::string_view command) {
  pattern = url_util::trim_unicode_space(pattern);
  if (pattern.empty()) return false;
  if (pattern.back() != '*') return pattern == command;
  std::string_view before = pattern.substr(0, pattern.size() - 1);
  // "git *": the prefix is a whole word; "git st*": a plain prefix.
  bool whole_word = !before.empty() && is_space(before.back());
  std::string_view prefix = url_util::trim_unicode_space(before);
  if (!starts_with(command, prefix)) return false;
  // "git *" matches "git" and "git status" but not "github"; "git st*" matches "git stash". The
  // size test also keeps the index below inside the command.
  if (!whole_word || prefix.empty() || command.size() == prefix.size()) return true;
  return is_space(command[prefix.size()]);
}

// Returns the key to type, or nothing to leave the prompt to a person. The order matters: refusals
// come first, so "rm *" still answers "n" to "rm x; ls"; a chained command then stops here, before
// the allowed patterns and the skip flag could say yes.
std::optional<std::string> decide_response(std::string_view text, const backend::ClaimedAgent& agent) {
  std::string lower = ascii_lower(text);
  // The search runs on the lowered copy, so "[Y/n]" and "(y/N)" count too; the open-ended form
  // catches longer choices such as "[y/n/a]". `find_command` gets the original text because its
  // labels are case-sensitive.
  if (lower.find("[y/n]") == std::string::npos && lower.find("(y/n)") == std::string::npos &&
      lower.find("[y/n/") == std::string::npos)
    return std::nullopt;
  std::optional<std::string> command = find_command(text);
  if (command) {
    for (const auto& pattern : agent.disallowed_tools)
      if (command_pattern_matches(pattern, *command)) return std::string("n");
    // A chained or redirected command runs more than the pattern allowed.
    if (chains_or_redirects(*command)) return std::nullopt;
    for (const auto& pattern : agent.allowed_tools)
      if (command_pattern_matches(pattern, *command)) return std::string("y");
  }
  // Reached when no command was found or no pattern matched it.
  if (agent.dangerously_skip_permissions) return std::string("y");
  return std::nullopt;
}

awaitable<void> auto_respond_loop(fs::path pane_log, std::string session_name, backend::ClaimedAgent agent,
                                  async::CancellationToken cancel) {
  // Starts at 0, so the first poll looks at everything already in the log.
  std::uintmax_t examined = 0;
  for (;;) {
    if (co_await sleep_or(tmux_settings().respond_poll, cancel) != Woke::timer) co_return;
    // Only the bytes not examined yet are read.
    auto read_job = [pane_log, examined]() -> std::optional<std::pair<std::uintmax_t, std::string>> {
      // Opened afresh at each poll; a log that does not exist yet just means another try at the
      // next one.
      int fd = ::open(pane_log.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      process::Fd guard(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return std::nullopt;
      auto size = static_cast<std::uintmax_t>(st.st_size);
      if (size <= examined) return std::pair<std::uintmax_t, std::string>{size, {}};
      std::string bytes(static_cast<std::size_t>(size - examined), '\0');
      std::size_t got = 0;
      // `pread` may return less than asked. If the file ends early, what was read is kept and only
      // those bytes count as examined: from 100 with 50 read, the next poll starts at 150.
      while (got < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(examined + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      bytes.resize(got);
      return std::pair<std::uintmax_t, std::string>{examined + got, std::move(bytes)};
    };
    auto read = co_await async::run_blocking(std::move(read_job));
    if (!read || read->first <= examined) continue;
    // Moved on before the decision, so the same prompt text is not answered twice.
    examined = read->first;
    // A batch can begin or end in the middle of a character, so the bytes may not be valid UTF-8
    // as read.
    std::string fresh = json::sanitize_utf8(read->second);
    std::optional<std::string> answer = decide_response(fresh, agent);
    if (!answer) continue;
    auto typed = co_await TmuxBackend::send_keys(session_name, *answer);
    if (!typed) co_return;
  }
}

std::vector<std::string> terminal_attach_argv(std::string_view session_name) {
  const char* terminal = std::getenv("TERMINAL");
  std::string program = terminal && *terminal ? terminal : "x-terminal-emulator";
  // The "=" makes tmux take the name exactly; without it a name that is only the beginning of
  // another session's name could attach to that one.
  return {program, "-e", "tmux", "attach", "-t", "=" + std::string(session_name)};
}

awaitable<Result<void>> open_terminal_attach(std::string session_name) {
  if (auto valid = validate_name_component(session_name); !valid) co_return fail(std::move(valid).error());
  auto job = [session_name]() -> Result<void> {
    if (!TmuxBackend::is_available()) return fail("tmux not installed");
    std::vector<std::string> argv = terminal_attach_argv(session_name);
    process::Command cmd;
    cmd.program = argv.front();
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.out = process::Stdio::Inherit;
    cmd.err = process::Stdio::Inherit;
    // The window belongs to the user: it outlives this program.
    cmd.new_session = true;
    auto child = process::Child::spawn(cmd);
    if (!child) return fail(std::move(child).error().context("terminal attach"));
    // A terminal that cannot start (no display, a bad option) exits at once;
    // one that opened its window runs until the user closes it.
    if (auto status = (*child)->wait_for(tmux_settings().terminal_start)) {
      if (status->success()) return {};
      return failf("terminal exit {}", format_exit_code(status->exited, status->code));
    }
    // The thread takes over the child and waits in steps of an hour until it exits, so its status
    // is collected while the caller returns at once.
    std::thread([owned = std::move(*child)]() mutable {
      while (!owned->wait_for(std::chrono::hours(1))) {
      }
    }).detach();
    return {};
  };
  co_return co_await async::run_blocking(std::move(job));
}

// ---------------------------------------------------------------------------
// Following pane.log.

void PaneLineSplitter::feed(std::string_view bytes) { pending_.append(bytes); }

// With 100 bytes handed over and "ab\r\ncd" pending, this returns "ab" with end 104 and keeps
// "cd". The end counts the line break, so reading from there begins with the next line.
std::vector<PaneLine> PaneLineSplitter::take_lines() {
  std::vector<PaneLine> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // `nl` counts from the start of `pending_`, and `handed_over_` moves only after the loop, so
    // the sum holds for every line of the batch.
    const std::uintmax_t end = handed_over_ + nl + 1;
    // The line end of text already handed over as a partial line.
    if (!(continued_ && line.empty())) lines.push_back(PaneLine{json::sanitize_utf8(line), end});
    // Only the first line break can belong to a partial line; empty lines after it are real blank
    // lines and are kept.
    continued_ = false;
    start = nl + 1;
  }
  pending_.erase(0, start);
  handed_over_ += start;
  return lines;
}

// Call it after `take_lines`, or the text could contain line breaks. A cut character waits for its
// other bytes, and a final '\r' waits because its '\n' may come with the next read: "ok" followed
// by C3 gives "ok" and keeps C3.
std::optional<PaneLine> PaneLineSplitter::take_partial() {
  std::size_t held = incomplete_tail(pending_);
  if (held == 0 && !pending_.empty() && pending_.back() == '\r') held = 1;
  if (pending_.size() <= held) return std::nullopt;
  const std::size_t taken = pending_.size() - held;
  std::string text = json::sanitize_utf8(std::string_view(pending_).substr(0, taken));
  pending_.erase(0, taken);
  handed_over_ += taken;
  continued_ = true;
  return PaneLine{std::move(text), handed_over_};
}

std::optional<PaneLine> PaneLineSplitter::take_rest() {
  std::string_view rest(pending_);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  std::optional<PaneLine> out;
  // Counted before the result is built, so its end also covers a dropped '\r' and the bytes of a
  // cut character.
  handed_over_ += pending_.size();
  if (!rest.empty()) {
    // A sequence cut short is one replacement character, not one per byte.
    std::size_t cut = incomplete_tail(rest);
    out = PaneLine{json::sanitize_utf8(rest.substr(0, rest.size() - cut)), handed_over_};
    if (cut > 0) out->text += "\xEF\xBF\xBD";
  }
  pending_.clear();
  return out;
}

namespace {

// Whether the byte before `offset` of the open pane.log ends a line (or
// there is none): a tail taken up there starts a new line.
bool starts_a_line(int fd, std::uintmax_t offset) {
  if (offset == 0) return true;
  char before = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &before, 1, static_cast<off_t>(offset - 1));
  } while (n < 0 && errno == EINTR);
  // A failed read, or an offset past the end, counts as a line start, so no empty line is
  // swallowed on a guess.
  return n != 1 || before == '\n';
}

}  // namespace

// `stop` ends the tail without handing over held-back bytes. `finished` only starts the draining:
// reading goes on until the log stays quiet, and then the rest is handed over.
awaitable<void> tail_pane_log(fs::path pane_log, async::CancellationToken stop, async::CancellationToken finished,
                              PaneLineHandler on_line, std::uintmax_t from_offset, PaneProgressHandler on_progress) {
  // Copied once, so the intervals stay the same for the whole tail.
  const TmuxSettings settings = tmux_settings();
  for (int tries = 0; tries < settings.tail_file_tries; ++tries) {
    std::error_code ec;
    if (fs::exists(pane_log, ec)) break;
    // When the tries run out, the open below still gets one chance and its failure ends the tail
    // quietly.
    if (co_await sleep_or(settings.tail_file_wait, stop) == Woke::first) co_return;
  }
  int raw = ::open(pane_log.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) co_return;
  process::Fd fd(raw);
  if (from_offset > 0 && ::lseek(fd.get(), static_cast<off_t>(from_offset), SEEK_SET) < 0) co_return;

  // Resuming in the middle of a line marks it as continued. If the text "ok" was handed over but
  // not its line break, the first byte read now is that '\n', and it adds no empty line.
  PaneLineSplitter splitter(from_offset, !starts_a_line(fd.get(), from_offset));
  // Where the text handed to `on_line` ends, and what `on_progress` heard.
  std::uintmax_t handed = from_offset, reported = from_offset;
  auto hand = [&](PaneLine line) -> awaitable<void> {
    handed = line.end;
    co_await on_line(std::move(line.text));
  };
  // Runs after `on_line` has returned for the lines it covers, so an interruption in between
  // repeats lines instead of losing them. An unchanged offset is not reported again.
  auto report = [&]() -> awaitable<void> {
    if (!on_progress || handed == reported) co_return;
    reported = handed;
    co_await on_progress(handed);
  };
  std::string buffer(8 * 1024, '\0');
  bool draining = false;     // the session has ended
  bool waited_once = false;  // a quiet poll passed since then
  for (;;) {
    bool grew = false;
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) co_return;
      // Zero bytes is only the end for now; the next read goes on from the same position once the
      // log has grown.
      if (n == 0) break;
      grew = true;
      splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      for (auto& line : splitter.take_lines()) {
        co_await hand(std::move(line));
        if (stop.is_cancelled()) break;
      }
      // Comes before the check of `stop`, so lines already handed over are reported even when the
      // tail ends here.
      co_await report();
      if (stop.is_cancelled()) co_return;
    }
    // Text without a line break, such as a prompt waiting for input, is handed over now instead of
    // when its line ends.
    if (auto partial = splitter.take_partial()) co_await hand(std::move(*partial));
    co_await report();
    if (stop.is_cancelled()) co_return;
    // Needs a full drain wait after the end of the session and then a pass that read nothing; new
    // output means another wait.
    if (draining && waited_once && !grew) {
      if (auto rest = splitter.take_rest()) co_await hand(std::move(*rest));
      co_await report();
      co_return;
    }
    if (draining) {
      // The pipe's writer may still be flushing the pane's last output.
      if (co_await sleep_or(settings.tail_drain, stop) != Woke::timer) co_return;
      waited_once = true;
      continue;
    }
    Woke woke = co_await sleep_or(settings.tail_poll, stop, &finished);
    if (woke == Woke::first) co_return;
    // The loop goes round again instead of leaving, to pick up output written since the last read.
    if (woke == Woke::second) draining = true;
  }
}

}  // namespace korvane::runtime::tmux_task
