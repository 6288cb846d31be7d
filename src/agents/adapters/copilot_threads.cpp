/*
 * Turns session folders on disk into thread listings and item lists. For a listing, a folder's
 * workspace.yaml is read first, because a folder without a readable description or an id is
 * skipped before its events are touched; the events file then gives only the state. For reading,
 * the thread id is joined straight to the root and the event lines go through map_event. Both uses
 * share for_each_event, which keeps pipes and devices from blocking a read. Nothing is cached, so
 * a call sees the files as they are at that moment.
 */
#include "agents/adapters/copilot_threads.hpp"

#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/fsutil.hpp"
#include "core/path_env.hpp"
#include "agents/external_sessions.hpp"

namespace korvane::agents::adapters::copilot_threads {

namespace fs = std::filesystem;
namespace es = external_sessions;

namespace {

// Looks a key up without throwing: a value that is no object and a missing key both give null. A
// key that holds JSON null gives a pointer to that null, so presence and content stay apart.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The line without the whitespace at its end.
std::string_view trim_end(std::string_view line) {
  // The trimmed view still points into `line`, so its offset plus its length is where the text
  // ends: "  ab  " gives 2 + 2 = 4 and keeps "  ab". The indentation has to survive, as
  // parse_workspace_yaml skips nested lines by it.
  std::string_view both = es::trim_whitespace(line);
  if (both.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(both.data() - line.data()) + both.size());
}

// The size check keeps a lone quote from counting as both ends. "a" in double quotes loses them,
// while a value with two different quotes stays as it is.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// The workspace file's text; absent when it is no regular file, cannot be
// read or is not UTF-8.
std::optional<std::string> read_workspace_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    auto text = fsutil::read_file(path);
    if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads the events file line by line. A file that exists but is no regular
// file or folder (a pipe, a device) is refused rather than read, so that a
// read never blocks on it.
Result<void> for_each_event(const fs::path& events, const std::function<void(json::Value&&)>& fn) {
  std::error_code ec;
  fs::file_status st = fs::status(events, ec);
  if (!ec && !fs::is_regular_file(st) && !fs::is_directory(st))
    return fail(Error::from_errno(EINVAL).context(fmt::format("read {}", events.string())));
  try {
    // The tool cuts long tool output inside emoji and writes the lone half.
    return es::for_each_json_line(events, fn, es::LoneSurrogates::replace);
  } catch (const std::bad_alloc&) {
    return fail(Error::from_errno(ENOMEM).context(fmt::format("read {}", events.string())));
  }
}

// Asks only whether the path can be looked up, whatever its type. A pipe thus counts as existing,
// and read_thread reports the refusal of for_each_event instead of an empty thread.
bool events_file_exists(const fs::path& events) {
  std::error_code ec;
  (void)fs::status(events, ec);
  return !ec;
}

// A thread id names a session folder only when it is one plain path component.
bool names_folder(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

events::ThreadItem::Message message(std::string role, std::string text, std::optional<std::string> at) {
  events::ThreadItem::Message m;
  if (role == "user") m.content.push_back(events::ContentPart::InputText{std::move(text)});
  else m.content.push_back(events::ContentPart::OutputText{std::move(text)});
  m.role = std::move(role);
  m.at = std::move(at);
  return m;
}

}  // namespace

CopilotWorkspace parse_workspace_yaml(std::string_view text) {
  CopilotWorkspace ws;
  std::size_t pos = 0;
  // `<=`, with size + 1 as the end mark, covers a last line without a newline: "id: x" is read at
  // 0, then pos becomes 6 and the loop ends. Text ending in a newline gives one more, empty line,
  // which is skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_end(line);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    // Only the first colon splits, so "cwd: /a:b" keeps the value "/a:b".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = es::trim_whitespace(line.substr(0, colon));
    std::string value(unquote(es::trim_whitespace(line.substr(colon + 1))));
    if (key == "id") ws.id = std::move(value);
    else if (key == "cwd") ws.cwd = std::move(value);
    else if (key == "summary") ws.summary = std::move(value);
    else if (key == "created_at") ws.created_at = std::move(value);
    else if (key == "updated_at") ws.updated_at = std::move(value);
    else if (key == "name") ws.name = std::move(value);
  }
  return ws;
}

std::optional<fs::path> sessions_root() {
  auto home = path_env::home_dir();
  if (!home) return std::nullopt;
  return fs::path(*home) / ".copilot" / "session-state";
}

// Replays the events in file order. User message, error, end gives "failed"; user message, error,
// user message, end gives "completed", since the second question cleared the error. A readable
// file with none of these events stays "running".
std::optional<std::string> derive_state(const fs::path& events_file) {
  if (!events_file_exists(events_file)) return std::nullopt;
  std::string state = "running";
  // Whether the latest turn failed: an error since the last user message.
  // A session that ends after a failed turn ended failed; a new question
  // after an error starts a turn that may still succeed.
  bool turn_failed = false;
  auto read = for_each_event(events_file, [&](json::Value&& event) {
    const std::string* type = string_member(event, "type");
    if (!type) return;
    if (*type == "user.message") {
      if (turn_failed) state = "running";
      turn_failed = false;
    } else if (*type == "session.error") {
      turn_failed = true;
      state = "failed";
    } else if (*type == "session.end" || *type == "session.shutdown") {
      state = turn_failed ? "failed" : "completed";
    }
  });
  // A read that breaks off gives no state, even when earlier events had already set one.
  if (!read) return std::nullopt;
  return state;
}

std::optional<events::ThreadItem> map_event(const json::Value& event) {
  const std::string* type = string_member(event, "type");
  std::optional<std::string> at;
  if (const std::string* ts = string_member(event, "timestamp")) at = *ts;
  // Used when an event has no "data": lookups in a null find nothing, so the branches below need
  // no check of their own.
  static const json::Value kNull;
  const json::Value* data_member = member(event, "data");
  const json::Value& data = data_member ? *data_member : kNull;
  const std::string kind = type ? *type : std::string();
  // Tested before the kinds, so a message marked this way yields nothing either. Only the boolean
  // true counts.
  if (const json::Value* ephemeral = member(event, "ephemeral"); ephemeral && *ephemeral == true) return std::nullopt;

  if (kind == "user.message" || kind == "assistant.message" || kind == "agent.message") {
    const std::string* content = string_member(data, "content");
    if (!content || content->empty()) return std::nullopt;
    return message(kind == "user.message" ? "user" : "assistant", *content, std::move(at));
  }
  if (kind == "tool.call") {
    events::ThreadItem::FunctionCall call;
    if (const std::string* name = string_member(data, "name")) call.name = *name;
    if (const json::Value* args = member(data, "args")) call.arguments = *args;
    if (const std::string* id = string_member(data, "id")) call.call_id = *id;
    call.at = std::move(at);
    return call;
  }
  if (kind == "tool.execution_start") {
    events::ThreadItem::FunctionCall call;
    if (const std::string* name = string_member(data, "toolName")) call.name = *name;
    if (const json::Value* args = member(data, "arguments")) call.arguments = *args;
    if (const std::string* id = string_member(data, "toolCallId")) call.call_id = *id;
    call.at = std::move(at);
    return call;
  }
  if (kind == "tool.execution_complete") {
    events::ThreadItem::FunctionCallOutput out;
    if (const std::string* id = string_member(data, "toolCallId")) out.call_id = *id;
    const json::Value* result = member(data, "result");
    // The output is the first non-empty text among content, detailedContent and the error. With
    // content "" and the error {"message": "denied"} it is "denied". When none has text the item
    // is still returned, so the call keeps its counterpart.
    if (const std::string* content = string_member(result ? *result : kNull, "content")) out.output = *content;
    if (out.output.empty()) {
      if (const std::string* detailed = string_member(result ? *result : kNull, "detailedContent")) out.output = *detailed;
    }
    // A failed call: its error, a text or an object with a message.
    if (out.output.empty()) {
      const json::Value* error = member(data, "error");
      if (error && error->is_string()) out.output = error->get<std::string>();
      else if (const std::string* message = error ? string_member(*error, "message") : nullptr) out.output = *message;
    }
    out.at = std::move(at);
    return out;
  }
  if (kind == "tool.result") {
    events::ThreadItem::FunctionCallOutput out;
    // The presence of "call_id" decides, not its type: when it is no text, "id" is not tried in
    // its place.
    if (member(data, "call_id")) {
      if (const std::string* id = string_member(data, "call_id")) out.call_id = *id;
    } else if (const std::string* id = string_member(data, "id")) {
      out.call_id = *id;
    }
    if (const std::string* output = string_member(data, "output")) out.output = *output;
    out.at = std::move(at);
    return out;
  }
  // Other kinds are kept with their whole data under a prefixed name: "session.start" becomes
  // "copilot:session.start", and an event without a type becomes "copilot:".
  return events::ThreadItem::Other{"copilot:" + kind, data, std::move(at)};
}

std::vector<events::ThreadInfo> list_threads(const std::optional<std::string>& workspace) {
  std::vector<events::ThreadInfo> out;
  auto root = sessions_root();
  if (!root) return out;
  std::error_code ec;
  if (!fs::is_directory(*root, ec)) return out;
  fs::directory_iterator it(*root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    std::error_code type_ec;
    if (!fs::is_directory(dir, type_ec)) continue;
    auto text = read_workspace_text(dir / "workspace.yaml");
    if (!text) continue;
    CopilotWorkspace ws = parse_workspace_yaml(*text);
    if (ws.id.empty()) continue;
    if (workspace && !es::cwd_matches(ws.cwd, fs::path(*workspace))) continue;

    events::ThreadInfo info;
    info.id = std::move(ws.id);
    // Blankness is judged on the trimmed text, but the title keeps its own spacing. A summary of
    // spaces gives way to the name.
    if (!es::trim_whitespace(ws.summary).empty()) info.title = std::move(ws.summary);
    else if (!es::trim_whitespace(ws.name).empty()) info.title = std::move(ws.name);
    if (!ws.cwd.empty()) info.cwd = std::move(ws.cwd);
    // Copied, not moved: without an updated_at the next line takes created_at again, and the
    // session then sorts by its creation time.
    info.created_at = ws.created_at;
    info.updated_at = ws.updated_at ? std::move(ws.updated_at) : std::move(ws.created_at);
    info.archived = false;
    info.runtime_kind = std::string(kKind);
    info.source_path = json::sanitize_utf8(dir.native());
    info.state = derive_state(dir / "events.jsonl");
    out.push_back(std::move(info));
  }
  events::sort_threads_newest_first(out);
  return out;
}

// The id alone finds the folder; the workspace does not narrow the search. A read that fails
// midway returns the error and none of the items gathered so far.
Result<std::vector<events::ThreadItem>> read_thread(const std::string& thread_id, const std::optional<std::string>& workspace) {
  (void)workspace;
  std::vector<events::ThreadItem> items;
  auto root = sessions_root();
  if (!root || !names_folder(thread_id)) return items;
  const fs::path events = *root / thread_id / "events.jsonl";
  if (!events_file_exists(events)) return items;
  KV_TRY(for_each_event(events, [&](json::Value&& event) {
    if (auto item = map_event(event)) items.push_back(std::move(*item));
  }));
  return items;
}

}  // namespace korvane::agents::adapters::copilot_threads
