// A fake `codex` for tests: the test binary itself, started through a small
// script, acts as `codex app-server` (JSON-RPC lines on stdin/stdout) or as
// the one-shot `codex exec ...`. Everything it receives is appended to a log.
//
// Environment of the fake (set by the test before the fake starts):
//   KV_FAKE_CODEX_LOG   the log file: "start <pid>", "recv <line>",
//                       "turn <threadId>" for each answered "turn/start",
//                       "argv <args...>" for a one-shot run
//   KV_FAKE_CODEX_MODE  comma-separated behaviours of the server:
//     silent=M          never answer method M
//     error=M           answer M with {"code":-1,"message":"nope"}
//     delay=M:MS        answer M after MS milliseconds
//     exit=M            exit at once on M
//     badutf8=M         print a line that is not UTF-8 instead of answering M
//     noise             before every answer: a blank line, a long non-JSON
//                       line, a notification, a server request (id 77, also
//                       carrying "result"), a string-id answer, an answer to
//                       an unknown id
//     startdelay=MS     sleep before reading anything
//     flood=N           N notifications before every answer
//   KV_FAKE_CODEX_EXIT  exit status of a one-shot run (default 0)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing::fake_codex {

// Writes `<dir>/codex`, a script that runs the fake; returns its path.
std::filesystem::path install(const std::filesystem::path& dir);

// The log's lines.
std::vector<std::string> log_lines(const std::filesystem::path& log);
// The log's lines that begin with `prefix`.
std::vector<std::string> log_lines_with(const std::filesystem::path& log, const std::string& prefix);
// The process ids of the servers started (from "start <pid>").
std::vector<int> started_pids(const std::filesystem::path& log);
// Whether a process with this id still exists (zombies count as gone).
bool process_exists(int pid);

// The folder holding the real agent CLIs (claude, codex, gemini), installed
// from npm by scripts/agent-clis on first use; none when npm cannot (within
// 100 s).
std::optional<std::filesystem::path> real_agent_cli_dir();

}  // namespace korvane::testing::fake_codex
