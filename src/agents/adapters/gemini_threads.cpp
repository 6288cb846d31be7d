#include "agents/adapters/gemini_threads.hpp"

#include <exception>
#include <system_error>

#include "base/fsutil.hpp"
#include "core/path_env.hpp"
#include "agents/external_sessions.hpp"

namespace korvane::agents::adapters::gemini_threads {

namespace fs = std::filesystem;
namespace es = external_sessions;

namespace {

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const json::Value::array_t* array_member(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m && m->is_array() ? m->get_ptr<const json::Value::array_t*>() : nullptr;
}

std::optional<std::string> optional_string(const json::Value& v, const char* key) {
  if (const std::string* s = string_member(v, key)) return *s;
  return std::nullopt;
}

bool blank(std::string_view text) { return es::trim_whitespace(text).empty(); }

std::optional<fs::path> gemini_dir() {
  auto home = path_env::home_dir();
  if (!home) return std::nullopt;
  return fs::path(*home) / ".gemini";
}

bool is_chat_file(const fs::path& path) {
  const std::string name = path.filename().native();
  return name.starts_with("session-") && name.ends_with(".json") && path.parent_path().filename() == "chats";
}

// Reads a regular file whole; absent when it is anything else or cannot be
// read (memory included).
std::optional<std::string> read_regular_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    auto text = fsutil::read_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One chat document: absent when the file cannot be read or is not JSON.
std::optional<json::Value> read_chat(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  try {
    return es::parse_json_line(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool passes_filter(const std::optional<std::string>& project, const std::optional<std::string>& workspace) {
  if (!workspace || !project) return true;
  return es::cwd_matches(*project, fs::path(*workspace));
}

std::optional<std::string> title_of(const json::Value& chat) {
  const auto* messages = array_member(chat, "messages");
  if (!messages) return std::nullopt;
  for (const auto& message : *messages) {
    const std::string* type = string_member(message, "type");
    if (!type || *type != "user") continue;
    const json::Value* content = member(message, "content");
    std::string text = content ? extract_text(*content) : std::string();
    if (!blank(text)) return text;
  }
  return std::nullopt;
}

// The items of one message, appended in order: its text, its reasoning, its
// tool calls each followed by their outputs.
void decode_message(const json::Value& message, std::vector<events::ThreadItem>& items) {
  const std::optional<std::string> at = optional_string(message, "timestamp");

  const json::Value* content = member(message, "content");
  std::string text = content ? extract_text(*content) : std::string();
  if (!blank(text)) {
    const std::string* type = string_member(message, "type");
    if (type && *type == "user") {
      items.push_back(events::ThreadItem::Message{"user", {events::ContentPart::InputText{std::move(text)}}, at});
    } else {
      items.push_back(events::ThreadItem::Message{"assistant", {events::ContentPart::OutputText{std::move(text)}}, at});
    }
  }

  if (const auto* thoughts = array_member(message, "thoughts")) {
    events::ThreadItem::Reasoning reasoning;
    for (const auto& thought : *thoughts) {
      const std::string* description = string_member(thought, "description");
      if (!description) continue;
      std::string_view trimmed = es::trim_whitespace(*description);
      if (trimmed.empty()) continue;
      reasoning.summary.push_back(events::ReasoningSummary{std::string(trimmed)});
      // The first contributing thought with a time of its own, or the
      // message's time, dates the whole reasoning.
      if (!reasoning.at) reasoning.at = optional_string(thought, "timestamp");
      if (!reasoning.at) reasoning.at = at;
    }
    if (!reasoning.summary.empty()) items.push_back(std::move(reasoning));
  }

  if (const auto* calls = array_member(message, "toolCalls")) {
    for (const auto& call : *calls) {
      const std::string* name = string_member(call, "name");
      if (!name) continue;
      events::ThreadItem::FunctionCall fc;
      fc.name = *name;
      if (const json::Value* args = member(call, "args")) fc.arguments = *args;
      fc.call_id = optional_string(call, "id");
      fc.at = at;
      const std::string output_call_id = fc.call_id ? *fc.call_id : *name;
      items.push_back(std::move(fc));
      const auto* results = array_member(call, "result");
      if (!results) continue;
      for (const auto& result : *results) {
        const json::Value* response = member(result, "functionResponse");
        response = response ? member(*response, "response") : nullptr;
        const std::string* output = response ? string_member(*response, "output") : nullptr;
        if (!output || output->empty()) continue;
        items.push_back(events::ThreadItem::FunctionCallOutput{output_call_id, *output, at});
      }
    }
  }
}

}  // namespace

std::optional<fs::path> tmp_root() {
  auto dir = gemini_dir();
  if (!dir) return std::nullopt;
  return *dir / "tmp";
}

std::optional<fs::path> history_root() {
  auto dir = gemini_dir();
  if (!dir) return std::nullopt;
  return *dir / "history";
}

std::vector<fs::path> chat_files() {
  std::vector<fs::path> out;
  for (const auto& root : {tmp_root(), history_root()}) {
    if (!root) continue;
    for (auto& file : es::walk_files_with_suffix(*root, ".json")) {
      if (is_chat_file(file)) out.push_back(std::move(file));
    }
  }
  return out;
}

std::optional<std::string> project_root_for_session(const fs::path& chat_file) {
  fs::path marker = chat_file.parent_path().parent_path() / ".project_root";
  auto text = read_regular_file(marker);
  if (!text) return std::nullopt;
  std::string_view trimmed = es::trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return json::sanitize_utf8(trimmed);
}

std::string extract_text(const json::Value& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& element : content) {
    const std::string* text = string_member(element, "text");
    if (!text) continue;
    if (!first) out.push_back('\n');
    first = false;
    out += *text;
  }
  return out;
}

std::vector<events::ThreadItem> decode_chat(const json::Value& chat) {
  std::vector<events::ThreadItem> items;
  if (const auto* messages = array_member(chat, "messages")) {
    for (const auto& message : *messages) decode_message(message, items);
  }
  return items;
}

std::vector<events::ThreadInfo> list_threads(const std::optional<std::string>& workspace) {
  std::vector<events::ThreadInfo> out;
  for (const fs::path& file : chat_files()) {
    auto chat = read_chat(file);
    if (!chat) continue;
    const std::string* id = string_member(*chat, "sessionId");
    if (!id || id->empty()) continue;
    std::optional<std::string> project = project_root_for_session(file);
    if (!passes_filter(project, workspace)) continue;
    events::ThreadInfo info;
    info.id = *id;
    info.title = title_of(*chat);
    info.cwd = std::move(project);
    info.created_at = optional_string(*chat, "startTime");
    info.updated_at = optional_string(*chat, "lastUpdated");
    if (!info.updated_at) info.updated_at = info.created_at;
    info.archived = false;
    info.runtime_kind = std::string(kKind);
    info.source_path = json::sanitize_utf8(file.native());
    out.push_back(std::move(info));
  }
  events::sort_threads_newest_first(out);
  // A chat copied under both roots sorts next to itself: keep the first.
  std::vector<events::ThreadInfo> unique;
  unique.reserve(out.size());
  for (auto& info : out) {
    if (!unique.empty() && unique.back().id == info.id) continue;
    unique.push_back(std::move(info));
  }
  return unique;
}

std::vector<events::ThreadItem> read_thread(const std::string& thread_id, const std::optional<std::string>& workspace) {
  for (const fs::path& file : chat_files()) {
    auto chat = read_chat(file);
    if (!chat) continue;
    const std::string* id = string_member(*chat, "sessionId");
    if ((id ? *id : std::string()) != thread_id) continue;
    if (!passes_filter(project_root_for_session(file), workspace)) continue;
    return decode_chat(*chat);
  }
  return {};
}

}  // namespace korvane::agents::adapters::gemini_threads
