/*
 * Finds the session files under the home directory's Claude projects folder, lists them as
 * threads, decodes one into conversation items, and continues one by running the command-line
 * tool. Listing and reading both take their folders from project_dirs, then part ways:
 * list_threads asks the process-wide summary cache for each file and never decodes whole
 * conversations, while read_thread passes each JSON row through decode_row. That cache is the only
 * state kept between calls, and list_threads also prunes it. Decoding moves strings out of the
 * parsed rows, so checks that look at a row's text have to run first.
 */
#include "agents/adapters/claude_threads.hpp"

#include <cstdlib>
#include <system_error>

#include "base/ids.hpp"
#include "agents/adapters/claude.hpp"
#include "agents/adapters/claude_gate.hpp"
#include "agents/adapters/claude_listing.hpp"
#include "agents/adapters/store_util.hpp"
#include "agents/external_sessions.hpp"

namespace korvane::agents::adapters::claude_threads {

namespace fs = std::filesystem;
namespace es = external_sessions;

namespace {

// A member of an object value, or nullptr (also when `v` is no object).
json::Value* member(json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A string member, or nullptr when absent or of another type.
std::string* string_member(json::Value& v, const char* key) {
  json::Value* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<std::string*>() : nullptr;
}
const std::string* string_member(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// Moves the string out but leaves the key in place, so the object must not be stored or dumped as
// a whole afterwards.
std::optional<std::string> take_string(json::Value& v, const char* key) {
  if (std::string* s = string_member(v, key)) return std::move(*s);
  return std::nullopt;
}

// The text of a tool result's "content".
std::string tool_result_text(json::Value* content) {
  if (!content) return {};
  if (content->is_string()) return std::move(content->get_ref<std::string&>());
  if (content->is_array()) {
    std::string out;
    bool first = true;
    for (auto& el : content->get_ref<json::Value::array_t&>()) {
      std::string* text = string_member(el, "text");
      if (!text) continue;
      // A flag and not out.empty() decides on the separator, so an empty first text still counts:
      // "" and "b" give "\nb". Elements without a string "text" add neither text nor line feed.
      if (!first) out.push_back('\n');
      first = false;
      out += *text;
    }
    return out;
  }
  return json::dump(*content);
}

// A thread id that can be a file name: one plain path component.
bool plain_component(std::string_view id) {
  // The id is joined to a folder path, where a slash would lead into another folder and a NUL
  // would end the name early in the system call.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// The first text of a message's content: the string, or the first block's
// "text"; empty when there is none.
std::string_view first_text(const json::Value& content) {
  // The view points into `content`, so it holds only until that string is moved or changed.
  if (content.is_string()) return content.get_ref<const std::string&>();
  if (content.is_array()) {
    for (const auto& block : content) {
      if (const std::string* text = string_member(block, "text")) return *text;
    }
  }
  return {};
}

// Rows the tool writes into the conversation on its own and never shows as
// a turn: meta rows (caveats, skill and hook context), notices of finished
// background tasks, and the stand-in reply of a turn that asked for none.
bool context_row(const json::Value& row, const json::Value& content, const std::string& role) {
  const json::Value* meta = member(row, "isMeta");
  if (meta && meta->is_boolean() && meta->get<bool>()) return true;
  std::string_view text = es::trim_whitespace(first_text(content));
  // A user row needs only the prefix, whereas an assistant row must match whole after trimming:
  // "No response requested. Done" stays a turn.
  if (role == "user") return text.starts_with("<task-notification>");
  if (role == "assistant") return text == "No response requested.";
  return false;
}

// Sub-agent transcripts that older versions keep beside the sessions are
// parts of a session, no threads of their own.
bool subagent_file(std::string_view stem) { return stem.starts_with("agent-"); }

}  // namespace

std::optional<fs::path> projects_root() {
  auto home = store_util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude" / "projects";
}

std::vector<fs::path> project_dirs(const std::optional<std::string>& workspace) {
  auto root = projects_root();
  if (!root) return {};
  std::vector<fs::path> out;
  std::error_code ec;
  if (workspace) {
    // A workspace maps to at most one folder. One that is missing or cannot be examined gives an
    // empty list, not an error.
    fs::path dir = *root / es::claude_encode_project_path(fs::path(*workspace));
    if (fs::is_directory(dir, ec)) out.push_back(std::move(dir));
    return out;
  }
  return store_util::subdirectories(*root);
}

// A guess that cannot be exact, as a dash in the real path looks like a separator: "-srv-my-app"
// becomes "/srv/my/app". The listing therefore uses it only when the rows give no working
// directory.
std::optional<std::string> decode_project_dir_name(std::string_view name) {
  if (name.empty() || name[0] != '-' || !json::is_valid_utf8(name)) return std::nullopt;
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '/');
  return out;
}

std::vector<events::ThreadItem> decode_row(json::Value row) {
  std::string row_type;
  if (const std::string* t = string_member(row, "type")) row_type = *t;
  std::optional<std::string> at;
  if (const std::string* ts = string_member(row, "timestamp")) at = *ts;

  std::vector<events::ThreadItem> items;
  // Copies of what was sent to the model ("api-request-blob" and the like)
  // are no turns of the conversation.
  if (row_type.starts_with("api-request")) return items;
  json::Value* message = member(row, "message");
  json::Value* content = message ? member(*message, "content") : nullptr;
  // A row without message content gives no items at all, unlike one whose content yields nothing,
  // which is kept as Other at the end.
  if (!content) return items;

  std::string role;
  if (const std::string* r = string_member(*message, "role")) role = *r;
  const bool user = role == "user";
  // Worked out before any text is moved from the row, since context_row reads that text. The value
  // is true or absent, never false.
  const std::optional<bool> context = context_row(row, *content, role) ? std::optional<bool>(true) : std::nullopt;
  auto text_part = [user](std::string text) -> events::ContentPart {
    if (user) return events::ContentPart::InputText{std::move(text)};
    return events::ContentPart::OutputText{std::move(text)};
  };

  // Neighbouring text blocks gather here and become one message; each other kind of block flushes
  // first, which keeps file order. Text, text, tool_use, text gives a message of two parts, a
  // call, then a message of one part.
  std::vector<events::ContentPart> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    items.push_back(events::ThreadItem::Message{role, std::move(pending), at, context});
    // A moved-from vector has no promised content, so it is emptied explicitly before it is filled
    // again.
    pending.clear();
  };

  if (content->is_string()) {
    pending.push_back(text_part(std::move(content->get_ref<std::string&>())));
  } else if (content->is_array()) {
    for (auto& block : content->get_ref<json::Value::array_t&>()) {
      std::string block_type;
      if (const std::string* t = string_member(block, "type")) block_type = *t;
      if (block_type == "text") {
        if (std::string* text = string_member(block, "text")) pending.push_back(text_part(std::move(*text)));
      } else if (block_type == "tool_use") {
        flush();
        events::ThreadItem::FunctionCall call;
        if (std::string* name = string_member(block, "name")) call.name = std::move(*name);
        if (json::Value* input = member(block, "input")) call.arguments = std::move(*input);
        call.call_id = take_string(block, "id");
        call.at = at;
        items.push_back(std::move(call));
      } else if (block_type == "tool_result") {
        flush();
        events::ThreadItem::FunctionCallOutput out;
        if (std::string* id = string_member(block, "tool_use_id")) out.call_id = std::move(*id);
        out.output = tool_result_text(member(block, "content"));
        out.at = at;
        items.push_back(std::move(out));
      } else {
        flush();
        // Keeps unknown blocks whole, so a "thinking" block becomes "claude:thinking". A block
        // with no type, or one that is no object, gets the bare "claude:".
        items.push_back(events::ThreadItem::Other{"claude:" + block_type, std::move(block), at});
      }
    }
  }
  // Plain string content and text after the last tool block reach the items only through this
  // call.
  flush();
  // The row is still intact here: wherever a piece was moved out, an item was added too. An empty
  // content array is one way to arrive with none.
  if (items.empty()) items.push_back(events::ThreadItem::Other{"claude:" + row_type, std::move(row), at});
  return items;
}

Result<std::vector<events::ThreadInfo>> list_threads(const std::optional<std::string>& workspace) {
  std::vector<events::ThreadInfo> out;
  auto& cache = claude_listing::summary_cache();
  claude_listing::ReadBuffer buffer;  // one file's text at a time
  const std::vector<fs::path> dirs = project_dirs(workspace);
  for (const fs::path& dir : dirs) {
    std::optional<std::string> fallback_cwd = decode_project_dir_name(dir.filename().native());
    auto files = es::list_files_with_suffix(dir, ".jsonl");
    // A folder that cannot be listed fails the whole listing, while a single file that cannot be
    // summarized is only left out below.
    if (!files) return fail(std::move(files).error());
    cache.retain(dir, *files);
    for (const fs::path& file : *files) {
      std::string id = file.stem().native();
      // The id has to lead read_thread back to the file name, so one that is not UTF-8 is passed
      // over, not altered.
      if (!json::is_valid_utf8(id) || subagent_file(id)) continue;
      auto summary = cache.get(file, buffer);
      if (!summary || !summary->any_row) continue;
      events::ThreadInfo info;
      info.id = std::move(id);
      info.title = std::move(summary->title);
      info.cwd = summary->cwd ? std::move(summary->cwd) : fallback_cwd;
      // Copied, not moved, because the next line falls back to it when there is no last time.
      info.created_at = summary->created_at;
      info.updated_at = summary->updated_at ? std::move(summary->updated_at) : summary->created_at;
      info.archived = false;
      info.runtime_kind = std::string(kKind);
      info.source_path = json::sanitize_utf8(file.native());
      out.push_back(std::move(info));
    }
  }
  // Folders that are gone take their files' summaries with them.
  if (!workspace) {
    // Only a full listing knows every folder. After a listing of one workspace this would drop the
    // summaries of all the others.
    if (auto root = projects_root()) cache.retain_folders(*root, dirs);
  }
  events::sort_threads_newest_first(out);
  return out;
}

Result<std::vector<events::ThreadItem>> read_thread(const std::string& thread_id,
                                            const std::optional<std::string>& workspace) {
  // An unusable or unknown id reads as an empty thread, not as an error.
  if (!plain_component(thread_id) || subagent_file(thread_id)) return std::vector<events::ThreadItem>{};
  const std::string name = thread_id + ".jsonl";
  auto find_in = [&](const std::vector<fs::path>& dirs) -> std::optional<fs::path> {
    for (const auto& dir : dirs) {
      fs::path candidate = dir / name;
      std::error_code ec;
      (void)fs::status(candidate, ec);
      // The status call sets the error for a missing file too, so a clear one means something of
      // that name exists, whatever its type.
      if (!ec) return candidate;
    }
    return std::nullopt;
  };
  std::optional<fs::path> file = find_in(project_dirs(workspace));
  // The workspace's own folder has priority; after that the first folder holding the name wins.
  if (!file && workspace) file = find_in(project_dirs(std::nullopt));
  if (!file) return std::vector<events::ThreadItem>{};

  std::vector<events::ThreadItem> items;
  KV_TRY(es::for_each_json_line(*file, [&](json::Value&& row) {
    for (auto& item : decode_row(std::move(row))) items.push_back(std::move(item));
  }));
  return items;
}

Result<void> send_turn(const std::string& thread_id, const std::optional<std::string>& workspace,
                       const std::vector<events::TurnInputItem>& input, std::stop_token stop) {
  auto prompt = es::flatten_turn_input(input);
  if (!prompt) return fail(std::move(prompt).error());
  // Sending is stricter than reading: the id becomes a command argument, and a bad one is an
  // error.
  if (!ids::is_safe_id(thread_id)) return failf("invalid thread id `{}`", excerpt(json::sanitize_utf8(thread_id)));
  std::optional<fs::path> cwd;
  if (workspace) cwd = fs::path(*workspace);
  // The turn runs the tool like a session: with the hook gate's settings.
  std::vector<std::string> args =
      claude_gate::with_gate_settings({"--resume", thread_id, "-p", "--", *prompt}, cwd ? cwd->string() : "", {});
  // The "--" placed before the prompt ends the options, so a prompt such as "-v" is taken as text.
  return es::spawn_cli_oneshot("claude", std::move(args), std::string(kSendTurnLabel), cwd, std::move(stop));
}

}  // namespace korvane::agents::adapters::claude_threads
