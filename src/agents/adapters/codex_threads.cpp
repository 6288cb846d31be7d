#include "agents/adapters/codex_threads.hpp"

#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/ids.hpp"
#include "base/logging.hpp"
#include "agents/adapters/cursor_threads.hpp"
#include "agents/adapters/store_util.hpp"
#include "agents/sqlite_store.hpp"
#include "agents/external_sessions.hpp"

namespace korvane::agents::adapters::codex_threads {

namespace fs = std::filesystem;
namespace es = external_sessions;
namespace cas = codex_app_server;

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

struct IndexEntry {
  std::optional<std::string> thread_name;
  std::optional<std::string> updated_at;
};

std::map<std::string, IndexEntry, std::less<>> read_index() {
  std::map<std::string, IndexEntry, std::less<>> index;
  auto path = index_path();
  if (!path) return index;
  auto rows = es::iter_json_lines(*path);
  if (!rows) return index;
  for (const auto& row : *rows) {
    auto id = string_member(row, "id");
    if (!id || id->empty()) continue;
    index[*id] = IndexEntry{string_member(row, "thread_name"), string_member(row, "updated_at")};
  }
  return index;
}

// An id usable as (part of) a file name: one plain path component.
bool plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// Messages the tool adds to a conversation on its own and never shows as a
// turn: everything said as the developer or the system (permissions, skills,
// collaboration instructions), and user messages that carry the
// environment, the project's instructions or a notice of an aborted turn.
bool context_message(const std::string& role, const std::vector<events::ContentPart>& parts) {
  if (role == "developer" || role == "system") return true;
  if (role != "user") return false;
  static constexpr std::string_view kTags[] = {
      "<environment_context>", "<user_instructions>",   "# AGENTS.md instructions", "<skills_instructions>",
      "<turn_aborted>",        "<startup_context>",     "<codex_internal_context",  "<image_resize_notice>",
      "<content_filter_guidance>"};
  for (const auto& part : parts) {
    const std::string* text = nullptr;
    if (const auto* in = part.get_if<events::ContentPart::InputText>()) text = &in->text;
    else if (const auto* out = part.get_if<events::ContentPart::OutputText>()) text = &out->text;
    if (!text) continue;
    std::string_view t = es::trim_whitespace(*text);
    if (t.empty()) continue;
    for (std::string_view tag : kTags) {
      if (t.starts_with(tag)) return true;
    }
    return false;
  }
  return false;
}

std::optional<events::ThreadItem> decode_message(const json::Value& payload, std::optional<std::string> at) {
  std::string role = string_member(payload, "role").value_or("assistant");
  std::vector<events::ContentPart> parts;
  const json::Value* content = member(payload, "content");
  if (content && content->is_array()) {
    for (const auto& el : *content) {
      std::string type = string_member(el, "type").value_or("");
      if (type == "output_text") {
        if (auto t = string_member(el, "text")) parts.emplace_back(events::ContentPart::OutputText{std::move(*t)});
      } else if (type == "input_image") {
        if (auto u = string_member(el, "image_url")) parts.emplace_back(events::ContentPart::InputImage{std::move(*u)});
      } else {
        if (auto t = string_member(el, "text")) parts.emplace_back(events::ContentPart::InputText{std::move(*t)});
      }
    }
  } else if (content && content->is_string()) {
    parts.emplace_back(events::ContentPart::OutputText{content->get<std::string>()});
  }
  if (parts.empty()) return std::nullopt;
  std::optional<bool> context;
  if (context_message(role, parts)) context = true;
  return events::ThreadItem{events::ThreadItem::Message{std::move(role), std::move(parts), std::move(at), context}};
}

std::optional<events::ThreadItem> decode_reasoning(const json::Value& payload, std::optional<std::string> at) {
  std::vector<events::ReasoningSummary> summary;
  const json::Value* s = member(payload, "summary");
  if (s && s->is_array()) {
    for (const auto& el : *s) {
      if (auto t = string_member(el, "text")) summary.push_back(events::ReasoningSummary{std::move(*t)});
    }
  }
  if (summary.empty()) return std::nullopt;
  return events::ThreadItem{events::ThreadItem::Reasoning{std::move(summary), std::move(at)}};
}

// The text of a tool output: a string as it is; a list of content items
// (as current versions store some outputs) as its texts joined by line
// feeds, each image as "[image]"; anything else empty.
std::string output_text(const json::Value* output) {
  if (!output) return {};
  if (output->is_string()) return output->get<std::string>();
  if (!output->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& el : *output) {
    std::string piece;
    std::string type = string_member(el, "type").value_or("");
    if (type == "input_image" || type == "output_image") {
      piece = "[image]";
    } else if (auto t = string_member(el, "text")) {
      piece = std::move(*t);
    } else {
      continue;
    }
    if (!first) out.push_back('\n');
    first = false;
    out += piece;
  }
  return out;
}

// What the tool's state database knows of one thread.
struct DbThread {
  std::optional<std::string> name;   // the title the user gave
  std::optional<std::string> title;  // the tool's title, else the first question, else the preview
  std::optional<std::string> updated_at;
  bool archived = false;
  std::optional<std::string> cwd;
  std::optional<std::string> rollout_path;
};

std::optional<std::string> non_blank(const json::Value& row, std::string_view key) {
  auto text = string_member(row, key);
  if (!text || es::trim_whitespace(*text).empty()) return std::nullopt;
  return text;
}

// The newest "state_<N>.sqlite" of the tool's home (the tool numbers its
// schema generations); none when there is none.
std::optional<fs::path> state_db() {
  auto home = codex_home();
  if (!home) return std::nullopt;
  std::optional<fs::path> best;
  long best_n = -1;
  std::error_code ec;
  fs::directory_iterator it(*home, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!name.starts_with("state_") || !name.ends_with(".sqlite")) continue;
    std::string_view digits(name);
    digits = digits.substr(6, digits.size() - 6 - 7);
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    long n = std::stol(std::string(digits));
    if (n > best_n) {
      best_n = n;
      best = it->path();
    }
  }
  return best;
}

// Every thread row of the state database by id; empty when there is no
// database or it cannot be read (the rollouts and the index still serve).
std::map<std::string, DbThread, std::less<>> read_state_db() {
  std::map<std::string, DbThread, std::less<>> out;
  auto db = state_db();
  if (!db) return out;
  // Every column: older schema generations lack some of them.
  auto rows = sqlite_store::json_query(*db, "select * from threads");
  if (!rows) return out;
  for (const auto& row : *rows) {
    auto id = string_member(row, "id");
    if (!id || id->empty()) continue;
    DbThread t;
    t.name = non_blank(row, "name");
    t.title = non_blank(row, "title");
    if (!t.title) t.title = non_blank(row, "first_user_message");
    if (!t.title) t.title = non_blank(row, "preview");
    t.updated_at = cursor_threads::epoch_value_to_rfc3339(member(row, "updated_at_ms"));
    if (!t.updated_at) t.updated_at = cursor_threads::epoch_value_to_rfc3339(member(row, "updated_at"));
    auto archived = store_util::as_int64(member(row, "archived"));
    t.archived = archived && *archived != 0;
    t.cwd = non_blank(row, "cwd");
    t.rollout_path = non_blank(row, "rollout_path");
    out.insert_or_assign(std::move(*id), std::move(t));
  }
  return out;
}

// The first question of a rollout: the first user message the tool
// recorded as such, else the first user message item that is not context
// the tool adds on its own (those begin with a tag).
std::optional<std::string> first_question(const fs::path& file) {
  std::optional<std::string> event_text;
  std::optional<std::string> item_text;
  (void)es::for_each_json_line(file, [&](json::Value&& row) {
    if (event_text) return;
    const json::Value* payload = member(row, "payload");
    if (!payload) return;
    auto type = string_member(row, "type");
    auto payload_type = string_member(*payload, "type");
    if (type == "event_msg" && payload_type == "user_message") {
      auto text = string_member(*payload, "message");
      if (text && !es::trim_whitespace(*text).empty()) event_text = std::move(text);
    } else if (!item_text && type == "response_item" && payload_type == "message" &&
               string_member(*payload, "role") == std::optional<std::string>("user")) {
      const json::Value* content = member(*payload, "content");
      if (!content || !content->is_array()) return;
      for (const auto& el : *content) {
        auto text = string_member(el, "text");
        if (!text) continue;
        std::string_view t = es::trim_whitespace(*text);
        if (!t.empty() && t.front() != '<') item_text = std::move(text);
        break;
      }
    }
  });
  return event_text ? event_text : item_text;
}

bool is_rollout_name(std::string_view name) { return name.ends_with(".jsonl") || name.ends_with(".jsonl.zst"); }

// Every rollout below the sessions root, plain or compressed, most recently
// modified first.
std::vector<fs::path> rollout_files() {
  std::vector<fs::path> out;
  auto root = sessions_root();
  if (!root) return out;
  for (auto& file : es::walk_files_with_suffix(*root, "")) {
    if (is_rollout_name(file.filename().native())) out.push_back(std::move(file));
  }
  return out;
}

}  // namespace

std::optional<fs::path> codex_home() {
  if (auto moved = store_util::trimmed_env("CODEX_HOME")) return fs::path(*moved);
  auto home = store_util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".codex";
}

Limits& limits() {
  static Limits l;
  return l;
}

std::optional<fs::path> sessions_root() {
  auto home = codex_home();
  if (!home) return std::nullopt;
  return *home / "sessions";
}

std::optional<fs::path> index_path() {
  auto home = codex_home();
  if (!home) return std::nullopt;
  return *home / "session_index.jsonl";
}

std::optional<events::ThreadItem> decode_row(const json::Value& row) {
  auto type = string_member(row, "type");
  if (!type) return std::nullopt;
  std::optional<std::string> at = string_member(row, "timestamp");
  const json::Value* payload = member(row, "payload");
  std::string payload_type = payload ? string_member(*payload, "type").value_or("") : "";

  if (*type == "event_msg") {
    return events::ThreadItem{events::ThreadItem::Other{"event:" + payload_type, payload ? *payload : json::Value(), std::move(at)}};
  }
  if (*type != "response_item") return std::nullopt;
  const json::Value p = payload ? *payload : json::Value();
  if (payload_type == "message") return decode_message(p, std::move(at));
  if (payload_type == "reasoning") return decode_reasoning(p, std::move(at));
  // Freeform tools (a patch, a command line) are "custom" calls whose
  // "input" is the text the model wrote; they pair like function calls.
  if (payload_type == "function_call" || payload_type == "custom_tool_call") {
    const json::Value* args = member(p, payload_type == "function_call" ? "arguments" : "input");
    return events::ThreadItem{events::ThreadItem::FunctionCall{string_member(p, "name").value_or(""), args ? *args : json::Value(),
                                               string_member(p, "call_id"), std::move(at)}};
  }
  if (payload_type == "function_call_output" || payload_type == "custom_tool_call_output") {
    return events::ThreadItem{events::ThreadItem::FunctionCallOutput{string_member(p, "call_id").value_or(""),
                                                     output_text(member(p, "output")), std::move(at)}};
  }
  return events::ThreadItem{events::ThreadItem::Other{payload_type, p, std::move(at)}};
}

Result<std::vector<events::ThreadInfo>> list_threads(const std::optional<std::string>& workspace) {
  std::vector<events::ThreadInfo> threads;
  auto root = sessions_root();
  if (!root) return threads;
  auto files = rollout_files();
  auto index = read_index();
  auto db = read_state_db();
  // Rollouts the database knows outside the sessions tree (archived ones).
  std::set<std::string, std::less<>> walked;
  for (const auto& file : files) walked.insert(file.native());
  for (const auto& [id, row] : db) {
    if (!row.rollout_path || walked.count(*row.rollout_path)) continue;
    std::error_code ec;
    if (fs::is_regular_file(*row.rollout_path, ec)) files.emplace_back(*row.rollout_path);
  }
  for (const auto& file : files) {
    auto first = es::read_first_json_line(file);
    if (!first || !*first) continue;
    const json::Value& row = **first;
    if (string_member(row, "type") != std::optional<std::string>("session_meta")) continue;
    const json::Value* payload = member(row, "payload");
    if (!payload) continue;
    auto id = string_member(*payload, "id");
    if (!id || id->empty()) continue;
    const DbThread* known = nullptr;
    if (auto it = db.find(*id); it != db.end()) known = &it->second;
    std::string cwd = string_member(*payload, "cwd").value_or("");
    if (cwd.empty() && known && known->cwd) cwd = *known->cwd;
    if (workspace && !es::cwd_matches(cwd, fs::path(*workspace))) continue;

    events::ThreadInfo info;
    info.id = *id;
    info.cwd = cwd.empty() ? std::nullopt : std::optional<std::string>(cwd);
    info.created_at = string_member(*payload, "timestamp");
    const IndexEntry* named = nullptr;
    if (auto it = index.find(*id); it != index.end()) named = &it->second;
    // The title: the user's name for the thread, else the tool's title of
    // it, else its first question.
    if (known && known->name) info.title = known->name;
    else if (named && named->thread_name) info.title = named->thread_name;
    else if (known && known->title) info.title = known->title;
    else info.title = first_question(file);
    if (known && known->updated_at) info.updated_at = known->updated_at;
    else if (named) info.updated_at = named->updated_at;
    if (!info.updated_at) info.updated_at = info.created_at;
    info.archived = known && known->archived;
    info.runtime_kind = std::string(kKind);
    info.source_path = json::sanitize_utf8(file.native());
    threads.push_back(std::move(info));
  }
  events::sort_threads_newest_first(threads);
  return threads;
}

namespace {

// Whether a session file's name stands for `thread_id`. The tool names its
// files "rollout-<time>-<thread uuid>.jsonl": a name that ends in a UUID is
// the file of that whole UUID only, so a dash group of it (or its tail after
// any dash) never selects the file. Other names match the id exactly or
// after a "-".
bool names_thread(std::string_view name, std::string_view thread_id) {
  constexpr std::size_t kUuid = 36;
  std::string_view suffix = name.ends_with(".jsonl.zst") ? ".jsonl.zst" : ".jsonl";
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  std::string_view stem = name.substr(0, name.size() - suffix.size());
  if (stem.size() >= kUuid) {
    std::string_view tail = stem.substr(stem.size() - kUuid);
    bool bounded = stem.size() == kUuid || stem[stem.size() - kUuid - 1] == '-';
    if (bounded && ids::is_uuid(tail)) return tail == thread_id;
  }
  if (stem == thread_id) return true;
  return stem.size() > thread_id.size() && stem.substr(stem.size() - thread_id.size()) == thread_id &&
         stem[stem.size() - thread_id.size() - 1] == '-';
}

}  // namespace

std::optional<fs::path> find_thread_file(std::string_view thread_id) {
  if (!plain_component(thread_id)) return std::nullopt;
  for (const auto& file : rollout_files()) {
    const std::string name = file.filename().native();
    if (!json::is_valid_utf8(name)) continue;
    if (names_thread(name, thread_id)) return file;
  }
  // A rollout the database knows elsewhere (an archived thread).
  auto db = read_state_db();
  if (auto it = db.find(thread_id); it != db.end() && it->second.rollout_path) {
    fs::path file(*it->second.rollout_path);
    std::error_code ec;
    if (fs::is_regular_file(file, ec) && is_rollout_name(file.filename().native())) return file;
  }
  return std::nullopt;
}

Result<std::vector<events::ThreadItem>> read_thread(const std::string& thread_id, const std::optional<std::string>& workspace) {
  (void)workspace;
  std::vector<events::ThreadItem> items;
  auto file = find_thread_file(thread_id);
  if (!file) return items;
  auto rows = es::iter_json_lines(*file);
  if (!rows) return fail(std::move(rows).error());
  for (const auto& row : *rows) {
    if (auto item = decode_row(row)) items.push_back(std::move(*item));
  }
  return items;
}

Result<void> send_turn_via_cli(const std::string& program, const std::string& thread_id,
                               const std::optional<std::string>& workspace,
                               const std::vector<events::TurnInputItem>& input, std::stop_token stop) {
  auto prompt = es::flatten_turn_input(input);
  if (!prompt) return fail(std::move(prompt).error());
  if (thread_id.empty() || thread_id.front() == '-') {
    return failf("{}: invalid thread id `{}`", kSendTurnLabel, excerpt(json::sanitize_utf8(thread_id)));
  }
  std::optional<fs::path> cwd;
  if (workspace) cwd = fs::path(*workspace);
  // The tool refuses to run outside a folder it trusts unless told not to
  // check: a thread's workspace need not be one.
  return es::spawn_cli_oneshot(program, {"exec", "resume", "--skip-git-repo-check", thread_id, "--", *prompt},
                               std::string(kSendTurnLabel), cwd, std::move(stop));
}

namespace {

// What the app-server attempt and the caller racing it share.
struct TurnRace {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<void>> result;
  bool turn_written = false;  // "turn/start" went (or is going) to the server
  bool abandoned = false;     // the caller gave up before that
  std::stop_source stop;
};

}  // namespace

Result<void> send_turn(std::shared_ptr<cas::ClientSlot> slot, const std::string& thread_id, const std::optional<std::string>& workspace,
                       const std::vector<events::TurnInputItem>& input, std::stop_token stop) {
  auto race = std::make_shared<TurnRace>();
  std::optional<fs::path> cwd;
  if (workspace) cwd = fs::path(*workspace);

  // The attempt runs on its own thread so that the caller can stop waiting
  // for it; every wait inside it is bounded, so the thread always ends.
  std::thread([race, slot, thread_id, cwd, input] {
    cas::TurnControl control;
    control.stop = race->stop.get_token();
    control.before_turn_start = [race] {
      std::lock_guard lk(race->mu);
      if (race->abandoned) return false;
      race->turn_written = true;
      return true;
    };
    Result<void> r = cas::send_user_turn(*slot, thread_id, cwd, input, control);
    {
      std::lock_guard lk(race->mu);
      race->result = std::move(r);
    }
    race->cv.notify_all();
  }).detach();

  std::unique_lock lk(race->mu);
  bool finished = race->cv.wait_for(lk, stop, limits().app_server_race, [&] { return race->result.has_value(); });
  if (!finished && stop.stop_requested()) {
    // The caller gave up: nothing more is sent, by either road.
    race->abandoned = true;
    lk.unlock();
    race->stop.request_stop();
    return failf("{}: the turn was abandoned", kSendTurnLabel);
  }
  if (finished && *race->result) return {};
  if (finished) {
    Error error = race->result->error();
    if (race->turn_written) return failf("{}: {}", kSendTurnLabel, error.chain());
    lk.unlock();
    logging::warn(kLogTarget, "codex.send_turn: app-server failed; falling back to CLI",
                  {{"thread_id", logging::outside(thread_id)}, {"error", error.chain()}});
  } else {
    if (race->turn_written) {
      // The server has the turn; sending it again would deliver it twice.
      race->stop.request_stop();
      return failf("{}: app-server took the turn but did not confirm it within {}", kSendTurnLabel,
                   cas::format_duration(limits().app_server_race));
    }
    race->abandoned = true;
    lk.unlock();
    race->stop.request_stop();
    logging::warn(kLogTarget, "codex.send_turn: app-server timed out (>8s); falling back to CLI",
                  {{"thread_id", logging::outside(thread_id)}});
  }
  return send_turn_via_cli(slot->options().program, thread_id, workspace, input, std::move(stop));
}

Result<void> send_turn(const std::string& thread_id, const std::optional<std::string>& workspace,
                       const std::vector<events::TurnInputItem>& input, std::stop_token stop) {
  return send_turn(cas::global_slot(), thread_id, workspace, input, std::move(stop));
}

}  // namespace korvane::agents::adapters::codex_threads
