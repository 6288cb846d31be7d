// The Gemini CLI's own chat store, read only: the chats in
// "<project folder>/chats/session-*" below ~/.gemini/tmp (searched first)
// and ~/.gemini/history ($GEMINI_CLI_HOME stands in for the home directory).
// A chat is one JSON document ("session-*.json") or, as current versions
// write it, a JSON-lines log ("session-*.jsonl") of metadata, message
// records, "$set" updates, "$rewindTo" marks and "$patch" rewrites. A project folder is named
// by a hash of its directory (older versions) or by a short name that
// "projects.json" maps to the directory; ".project_root" in it names the
// directory too. These are the listing and the reading that the Gemini
// adapter calls; sending a turn into a chat is not supported.
//
// Both operations block while they walk the folders and read the files: run
// them on the blocking pool. Neither fails: whatever cannot be read is left out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "events/threads.hpp"

namespace korvane::agents::adapters::gemini_threads {

inline constexpr std::string_view kKind = "gemini";

// "~/.gemini/tmp" and "~/.gemini/history"; absent without a home directory.
// Neither checks that the folder exists.
std::optional<std::filesystem::path> tmp_root();
std::optional<std::filesystem::path> history_root();

// Every chat file of both roots, in search order: the tmp root first, each
// root most recently modified first. A chat file is a regular file named
// "session-*.json" or "session-*.jsonl" in a folder named "chats" (links are
// not followed).
std::vector<std::filesystem::path> chat_files();

// The project directory recorded for a chat file: the trimmed content of
// ".project_root" two folders above it; absent when missing, unreadable or blank.
std::optional<std::string> project_root_for_session(const std::filesystem::path& chat_file);

// The text of a message's "content": a string as it is; for an array, the
// "text" strings of its elements joined by line feeds; otherwise empty.
std::string extract_text(const json::Value& content);

// The thread items of one chat document, in message order. The tool's
// notices ("info", "error", "warning" messages) are other items.
std::vector<events::ThreadItem> decode_chat(const json::Value& chat);

// Every chat found, newest `updated_at` first, each id once: of several
// records of one chat (a copy under both roots, an older document beside the
// log a newer version resumed it into) the newest stands for it. With a
// workspace, chats whose project directory is known must lie in it.
std::vector<events::ThreadInfo> list_threads(const std::optional<std::string>& workspace);

// The items of the chat whose "sessionId" is `thread_id` and that passes
// the workspace filter, from the record the listing shows (the newest; the
// first in search order among equals); empty when there is none. The tool's
// own context records are marked as context messages.
std::vector<events::ThreadItem> read_thread(const std::string& thread_id, const std::optional<std::string>& workspace);

}  // namespace korvane::agents::adapters::gemini_threads
