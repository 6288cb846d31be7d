#include "agents/adapters/gemini_threads.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fsutil.hpp"
#include "core/path_env.hpp"
#include "agents/adapters/store_util.hpp"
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

// The tool's home: GEMINI_CLI_HOME stands in for the user's home directory.
std::optional<fs::path> gemini_dir() {
  if (auto moved = store_util::trimmed_env("GEMINI_CLI_HOME")) return fs::path(*moved) / ".gemini";
  auto home = path_env::home_dir();
  if (!home) return std::nullopt;
  return fs::path(*home) / ".gemini";
}

bool is_jsonl(const fs::path& path) { return path.filename().native().ends_with(".jsonl"); }

bool is_chat_file(const fs::path& path) {
  const std::string name = path.filename().native();
  return name.starts_with("session-") && (name.ends_with(".json") || name.ends_with(".jsonl")) &&
         path.parent_path().filename() == "chats";
}

// Hex SHA-256 of a text: the folder name (and "projectHash") that older
// versions give a project directory.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The project registry of current versions: "projects.json" maps each
// project directory to the name of its folder under tmp/ and history/.
std::unordered_map<std::string, std::string> project_folders() {
  std::unordered_map<std::string, std::string> by_folder;
  auto dir = gemini_dir();
  if (!dir) return by_folder;
  std::error_code ec;
  const fs::path file = *dir / "projects.json";
  if (!fs::is_regular_file(file, ec)) return by_folder;
  std::optional<std::string> text;
  try {
    auto read = fsutil::read_file(file);
    if (read) text = std::move(*read);
  } catch (const std::exception&) {
  }
  if (!text) return by_folder;
  auto doc = es::parse_json_line(*text);
  const json::Value* projects = doc ? member(*doc, "projects") : nullptr;
  if (!projects || !projects->is_object()) return by_folder;
  for (const auto& [path, folder] : projects->items()) {
    if (folder.is_string()) by_folder.emplace(folder.get<std::string>(), path);
  }
  return by_folder;
}

// User text that the tool itself does not count as a question: blank, a
// slash command, a help request, or context it adds on its own.
bool ignored_user_text(std::string_view text) {
  std::string_view t = es::trim_whitespace(text);
  return t.empty() || t.starts_with("/") || t.starts_with("?") || t.starts_with("<session_context>") ||
         t.starts_with("<hook_context>");
}

// What the tool puts at the head of a chat (or of a turn) on its own:
// the session's context, a hook's context.
bool context_text(std::string_view text) {
  std::string_view t = es::trim_whitespace(text);
  return t.starts_with("<session_context>") || t.starts_with("<hook_context>");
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

// Whether a tool call and an edit of it name the same call: the same "id",
// or neither has one. What is not an object is no call.
bool same_call_id(const json::Value& call, const json::Value& edit) {
  if (!call.is_object() || !edit.is_object()) return false;
  auto a = call.find("id");
  auto b = edit.find("id");
  if (a == call.end() || b == edit.end()) return a == call.end() && b == edit.end();
  if (a->is_structured() || b->is_structured()) return false;
  return *a == *b;
}

// The chat document of a JSON-lines chat file, rebuilt as the tool does
// when it loads one: metadata lines and "$set" updates merge into the
// document, a message record replaces an earlier one with the same "id" in
// its place, a "$set" with "messages" replaces the whole list,
// "$rewindTo" drops that message and all after it (all of them when the id
// is unknown), and "$patch" edits, removes and reorders messages.
std::optional<json::Value> read_chat_lines(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  json::Value doc = json::Value::object();
  std::vector<json::Value> messages;
  std::unordered_map<std::string, std::size_t> position;
  auto reindex = [&] {
    position.clear();
    for (std::size_t i = 0; i < messages.size(); ++i) position[*string_member(messages[i], "id")] = i;
  };
  auto put = [&](json::Value&& message) {
    std::string id = *string_member(message, "id");
    if (auto it = position.find(id); it != position.end()) {
      messages[it->second] = std::move(message);
    } else {
      position.emplace(std::move(id), messages.size());
      messages.push_back(std::move(message));
    }
  };
  auto put_all = [&](json::Value& list) {
    for (auto& message : list) {
      if (string_member(message, "id")) put(std::move(message));
    }
  };
  auto merge = [&](json::Value& fields) {
    for (auto& [key, value] : fields.items()) {
      if (key != "messages") doc[key] = std::move(value);
    }
  };
  // One edit of a recorded message: new content, new results of its tool
  // calls (matched by the calls' ids).
  auto patch_one = [&](json::Value& edit) {
    auto it = position.find(*string_member(edit, "id"));
    if (it == position.end()) return;
    json::Value& message = messages[it->second];
    if (auto content = edit.find("content"); content != edit.end()) message["content"] = std::move(*content);
    auto calls = edit.find("toolCalls");
    const std::string* type = string_member(message, "type");
    auto own = message.find("toolCalls");
    if (calls == edit.end() || !calls->is_array() || !type || *type != "gemini" || own == message.end() ||
        !own->is_array())
      return;
    for (auto& call_edit : *calls) {
      if (!call_edit.is_object() || !call_edit.contains("result")) continue;
      for (auto& call : *own) {
        if (same_call_id(call, call_edit)) {
          call["result"] = std::move(call_edit["result"]);
          break;
        }
      }
    }
  };
  // A rewrite of the history: edits, removed messages, a new order (the
  // messages it does not name keep their places ahead of those it does).
  auto patch = [&](json::Value& edits) {
    if (string_member(edits, "id")) patch_one(edits);
    if (auto updates = edits.find("updates"); updates != edits.end() && updates->is_array()) {
      for (auto& edit : *updates) {
        if (string_member(edit, "id")) patch_one(edit);
      }
    }
    if (auto removed = edits.find("removeIds"); removed != edits.end() && removed->is_array()) {
      std::unordered_set<std::string> gone;
      for (const auto& id : *removed) {
        if (id.is_string()) gone.insert(id.get<std::string>());
      }
      std::erase_if(messages, [&](const json::Value& m) { return gone.contains(*string_member(m, "id")); });
      reindex();
    }
    if (auto order = edits.find("orderIds"); order != edits.end() && order->is_array()) {
      std::vector<std::size_t> named;
      std::unordered_set<std::size_t> taken;
      for (const auto& id : *order) {
        if (!id.is_string()) continue;
        auto it = position.find(id.get<std::string>());
        if (it != position.end() && taken.insert(it->second).second) named.push_back(it->second);
      }
      std::vector<json::Value> reordered;
      reordered.reserve(messages.size());
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!taken.contains(i)) reordered.push_back(std::move(messages[i]));
      }
      for (std::size_t i : named) reordered.push_back(std::move(messages[i]));
      messages = std::move(reordered);
      reindex();
    }
  };
  auto apply = [&](json::Value& record) {
    if (!record.is_object()) return;
    if (const std::string* rewind = string_member(record, "$rewindTo")) {
      auto it = position.find(*rewind);
      messages.resize(it == position.end() ? 0 : it->second);
      reindex();
    } else if (auto edits = record.find("$patch"); edits != record.end() && edits->is_object()) {
      patch(*edits);
    } else if (string_member(record, "id") && !record.contains("$patch")) {
      put(std::move(record));
    } else if (json::Value* set = record.contains("$set") ? &record["$set"] : nullptr; set && set->is_object()) {
      if (auto found = set->find("messages"); found != set->end() && found->is_array()) {
        messages.clear();
        position.clear();
        put_all(*found);
      }
      merge(*set);
    } else if (string_member(record, "sessionId") && string_member(record, "projectHash")) {
      if (auto found = record.find("messages"); found != record.end() && found->is_array()) put_all(*found);
      merge(record);
    }
  };
  auto read = es::for_each_json_line(path, [&](json::Value&& record) {
    // A record of a shape these rules do not foresee is passed over, as a
    // line that is not JSON is: no exception leaves the reader.
    try {
      apply(record);
    } catch (const json::Value::exception&) {
    }
  });
  if (!read) return std::nullopt;
  json::Value list = json::Value::array();
  for (auto& message : messages) list.push_back(std::move(message));
  doc["messages"] = std::move(list);
  return doc;
}

// One chat document: absent when the file cannot be read or is not JSON.
std::optional<json::Value> read_chat(const fs::path& path) {
  if (is_jsonl(path)) return read_chat_lines(path);
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  try {
    return es::parse_json_line(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether update time `a` sorts before `b` in a listing (newer; a time
// before none).
bool newer(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a) return false;
  if (!b) return true;
  return std::lexicographical_compare(b->begin(), b->end(), a->begin(), a->end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

bool passes_filter(const std::optional<std::string>& project, const std::optional<std::string>& workspace) {
  if (!workspace || !project) return true;
  return es::cwd_matches(*project, fs::path(*workspace));
}

// The project directory of a chat: its folder's ".project_root", else the
// folder's entry in "projects.json", else the workspace when the chat's
// "projectHash" (or its folder's name) is the workspace's hash.
std::optional<std::string> project_of(const fs::path& file, const json::Value& chat,
                                      const std::unordered_map<std::string, std::string>& folders,
                                      const std::optional<std::string>& workspace) {
  if (auto marked = project_root_for_session(file)) return marked;
  const std::string folder = file.parent_path().parent_path().filename().native();
  if (auto it = folders.find(folder); it != folders.end()) return json::sanitize_utf8(it->second);
  if (workspace) {
    const std::string hash = sha256_hex(*workspace);
    const std::string* recorded = string_member(chat, "projectHash");
    if (!hash.empty() && ((recorded && *recorded == hash) || folder == hash)) return *workspace;
  }
  return std::nullopt;
}

std::optional<std::string> title_of(const json::Value& chat) {
  const auto* messages = array_member(chat, "messages");
  if (!messages) return std::nullopt;
  for (const auto& message : *messages) {
    const std::string* type = string_member(message, "type");
    if (!type || *type != "user") continue;
    const json::Value* content = member(message, "content");
    std::string text = content ? extract_text(*content) : std::string();
    if (!ignored_user_text(text)) return text;
  }
  return std::nullopt;
}

// The items of one message, appended in order: its text, its reasoning, its
// tool calls each followed by their outputs.
void decode_message(const json::Value& message, std::vector<events::ThreadItem>& items) {
  const std::optional<std::string> at = optional_string(message, "timestamp");

  // The tool's own notices to the user are no model output.
  if (const std::string* type = string_member(message, "type");
      type && (*type == "info" || *type == "error" || *type == "warning")) {
    items.push_back(events::ThreadItem::Other{"gemini:" + *type, message, at});
    return;
  }

  const json::Value* content = member(message, "content");
  std::string text = content ? extract_text(*content) : std::string();
  if (!blank(text)) {
    const std::string* type = string_member(message, "type");
    if (type && *type == "user") {
      const std::optional<bool> context = context_text(text) ? std::optional<bool>(true) : std::nullopt;
      items.push_back(events::ThreadItem::Message{"user", {events::ContentPart::InputText{std::move(text)}}, at, context});
    } else {
      items.push_back(events::ThreadItem::Message{"assistant", {events::ContentPart::OutputText{std::move(text)}}, at});
    }
  }

  if (const auto* thoughts = array_member(message, "thoughts")) {
    events::ThreadItem::Reasoning reasoning;
    for (const auto& thought : *thoughts) {
      // A thought is its description; one without any is its subject alone.
      const std::string* description = string_member(thought, "description");
      std::string_view trimmed = description ? es::trim_whitespace(*description) : std::string_view();
      if (trimmed.empty()) {
        if (const std::string* subject = string_member(thought, "subject")) trimmed = es::trim_whitespace(*subject);
      }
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
        // A failed call keeps the tool's message in "error".
        if (!output || output->empty()) output = response ? string_member(*response, "error") : nullptr;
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
    // One walk per root keeps both forms, ".json" and ".jsonl", in one
    // newest-first order.
    for (auto& file : es::walk_files_with_suffix(*root, "")) {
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
  const auto folders = project_folders();
  for (const fs::path& file : chat_files()) {
    auto chat = read_chat(file);
    if (!chat) continue;
    const std::string* id = string_member(*chat, "sessionId");
    if (!id || id->empty()) continue;
    std::optional<std::string> project = project_of(file, *chat, folders, workspace);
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
  // One chat may have several records (a copy under both roots, the older
  // document beside the log that a newer version resumed it into): the
  // newest one stands for it.
  std::vector<events::ThreadInfo> unique;
  unique.reserve(out.size());
  std::unordered_set<std::string> seen;
  for (auto& info : out) {
    if (!seen.insert(info.id).second) continue;
    unique.push_back(std::move(info));
  }
  return unique;
}

std::vector<events::ThreadItem> read_thread(const std::string& thread_id, const std::optional<std::string>& workspace) {
  const auto folders = project_folders();
  // The record the listing shows: the newest update time, the first in
  // search order among equals.
  std::optional<json::Value> best;
  std::optional<std::string> best_time;
  for (const fs::path& file : chat_files()) {
    auto chat = read_chat(file);
    if (!chat) continue;
    const std::string* id = string_member(*chat, "sessionId");
    if ((id ? *id : std::string()) != thread_id) continue;
    if (!passes_filter(project_of(file, *chat, folders, workspace), workspace)) continue;
    std::optional<std::string> time = optional_string(*chat, "lastUpdated");
    if (!time) time = optional_string(*chat, "startTime");
    if (best && !newer(time, best_time)) continue;
    best_time = std::move(time);
    best = std::move(chat);
  }
  return best ? decode_chat(*best) : std::vector<events::ThreadItem>{};
}

}  // namespace korvane::agents::adapters::gemini_threads
