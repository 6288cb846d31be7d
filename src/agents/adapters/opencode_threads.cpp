/*
 * Turns the rows of the tool's SQLite database into thread listings and thread items, and
 * continues a conversation by running the tool itself. Listing finds the database, runs one query
 * and filters the rows; reading checks the id, fetches messages and parts with two queries and
 * merges them into one sequence. The row converters touch no database, so they depend on the
 * queries for the order of their input. Nothing is kept between calls.
 */
#include "agents/adapters/opencode_threads.hpp"

#include <cctype>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ids.hpp"
#include "agents/adapters/cursor_threads.hpp"
#include "agents/adapters/store_util.hpp"
#include "agents/external_sessions.hpp"

namespace korvane::agents::adapters::opencode_threads {

namespace fs = std::filesystem;
namespace es = external_sessions;
using namespace store_util;
using cursor_threads::epoch_value_to_rfc3339;

namespace {

// What a part takes from the message it belongs to: who spoke, and a time to use when the part
// records none.
struct MessageInfo {
  std::string role;
  std::optional<std::string> at;
};

// The title the tool gives a session until it has a real one:
// "New session - <ISO time>" ("Child session - ..." for a sub-agent's).
bool placeholder_title(std::string_view title) {
  for (std::string_view prefix : {std::string_view("New session - "), std::string_view("Child session - ")}) {
    // The digit after the prefix tells a generated title from a typed one: "New session -
    // 2025-01-02T..." is a placeholder, "New session - login page" is not. The size test comes
    // first so that the index stays inside the title.
    if (title.starts_with(prefix) && title.size() > prefix.size() &&
        std::isdigit(static_cast<unsigned char>(title[prefix.size()])))
      return true;
  }
  return false;
}

// The trimmed "text" of a part's data (empty when absent).
std::string trimmed_text(const json::Value& data) {
  const std::string* text = string_member(data, "text");
  return text ? std::string(es::trim_whitespace(*text)) : std::string();
}

// The text of an error as the tool records it: a string, or an object whose
// "data"."message" (else "message", else "name") says what went wrong;
// absent when there is none.
std::optional<std::string> error_text(const json::Value* error) {
  if (!error) return std::nullopt;
  if (error->is_string()) {
    if (es::trim_whitespace(error->get_ref<const std::string&>()).empty()) return std::nullopt;
    return error->get<std::string>();
  }
  if (!error->is_object()) return std::nullopt;
  // The first text that is not blank wins: {"name": "X", "data": {"message": "rate limited"}}
  // gives "rate limited", and a blank message falls through to "X". Trimming only decides
  // blankness; the text is returned as recorded.
  for (const std::string* text : {string_member(member(error, "data"), "message"), string_member(error, "message"),
                                  string_member(error, "name")}) {
    if (text && !es::trim_whitespace(*text).empty()) return *text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> db_path() {
  // The variable names the folder, not the database file, and when it is usable the home directory
  // is not consulted.
  if (auto dir = trimmed_env("OPENCODE_DATA_DIR")) return fs::path(*dir) / "opencode.db";
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "opencode" / "opencode.db";
}

Result<sqlite_store::Rows> sqlite_json_query(const fs::path& db, std::string_view sql,
                                             const std::vector<sqlite_store::Param>& params) {
  return sqlite_store::json_query(db, sql, params);
}

std::vector<events::ThreadInfo> threads_from_rows(const sqlite_store::Rows& rows, const std::optional<std::string>& workspace,
                                          const std::string& source_path) {
  std::vector<events::ThreadInfo> out;
  for (const auto& row : rows) {
    const json::Value* archived = member(row, "time_archived");
    // An integer time marks a session as archived, even zero; a null leaves it in the listing.
    if (archived && archived->is_number_integer()) continue;
    const std::string* id = string_member(row, "id");
    if (!id || id->empty()) continue;
    const std::string* directory = string_member(row, "directory");
    const std::string* worktree = string_member(row, "worktree");
    if (workspace) {
      const fs::path wanted(*workspace);
      // Either folder is enough to keep the row. A row that has neither is dropped once a
      // workspace is given, but is listed without one.
      const bool keep = (directory && es::cwd_matches(*directory, wanted)) ||
                        (worktree && es::cwd_matches(*worktree, wanted));
      if (!keep) continue;
    }
    std::string candidate;
    const std::string* title = string_member(row, "title");
    // Clearing the pointer lets the project name stand in for a placeholder. A title that is
    // merely blank is not cleared, so such a thread ends up with no title instead of the
    // project's.
    if (title && placeholder_title(*title)) title = nullptr;
    if (title) {
      candidate = *title;
    } else if (const std::string* project = string_member(row, "project_name")) {
      candidate = *project;
    }

    events::ThreadInfo info;
    info.id = *id;
    if (!es::trim_whitespace(candidate).empty()) info.title = std::move(candidate);
    if (directory) info.cwd = *directory;
    else if (worktree) info.cwd = *worktree;
    info.created_at = epoch_value_to_rfc3339(member(row, "time_created"));
    info.updated_at = epoch_value_to_rfc3339(member(row, "time_updated"));
    info.archived = false;
    info.runtime_kind = std::string(kKind);
    info.source_path = source_path;
    out.push_back(std::move(info));
  }
  return out;
}

// Works in three passes: index the messages by id, collect the failed turns, then walk the parts
// and merge the failed turns in by time. Nothing is sorted here, so both row sets must arrive in
// ascending time_created order, as the queries deliver them.
std::vector<events::ThreadItem> items_from_rows(const sqlite_store::Rows& messages, const sqlite_store::Rows& parts) {
  std::unordered_map<std::string, MessageInfo> by_id;
  for (const auto& row : messages) {
    const std::string* id = string_member(row, "id");
    const std::string* data_text = string_member(row, "data");
    if (!id || !data_text) continue;
    auto data = es::parse_json_line(*data_text);
    if (!data) continue;
    MessageInfo info;
    const std::string* role = string_member(*data, "role");
    info.role = role ? *role : "assistant";
    info.at = epoch_value_to_rfc3339(member(member(*data, "time"), "created"));
    // The time inside the message's JSON is preferred; the row's own column is the fallback.
    if (!info.at) info.at = epoch_value_to_rfc3339(member(row, "time_created"));
    by_id.insert_or_assign(*id, std::move(info));
  }

  // Messages that have no parts but carry an error (a turn that failed
  // before the model said anything) are turns of their own: each goes
  // before the first part recorded after it.
  std::unordered_set<std::string> with_parts;
  // Parts are counted before their data is looked at, so a message whose only part is blank or
  // unreadable still counts as having parts and yields no failed turn.
  for (const auto& row : parts) {
    if (const std::string* message_id = string_member(row, "message_id")) with_parts.insert(*message_id);
  }
  struct FailedTurn {
    // The raw column value, kept for ordering against the parts; the time shown to the reader is
    // inside the item.
    std::optional<std::int64_t> created;
    events::ThreadItem item;
  };
  std::vector<FailedTurn> failed;
  std::unordered_set<std::string> failed_ids;
  for (const auto& row : messages) {
    const std::string* id = string_member(row, "id");
    const std::string* data_text = string_member(row, "data");
    if (!id || !data_text || with_parts.contains(*id)) continue;
    auto data = es::parse_json_line(*data_text);
    if (!data) continue;
    std::optional<std::string> text = error_text(member(*data, "error"));
    if (!text) continue;
    // A repeated message id gives one failed turn, from its first row.
    if (!failed_ids.insert(*id).second) continue;
    // The first loop applied the same id, data and parse checks to this row, so its entry in by_id
    // already exists and the lookup adds nothing.
    failed.push_back({as_int64(member(row, "time_created")),
                      events::ThreadItem::Message{"assistant", {events::ContentPart::OutputText{std::move(*text)}},
                                                  by_id[*id].at}});
  }
  std::size_t next_failed = 0;
  std::vector<events::ThreadItem> items;
  // Emits the failed turns created strictly before the given time, continuing where the last call
  // stopped. With failed turns at 100 and 250 and parts at 200 and 300, the order is 100, 200,
  // 250, 300. An absent time means no more parts follow and empties the list; a failed turn
  // without a time waits for that.
  auto flush_failed_before = [&](const std::optional<std::int64_t>& part_created) {
    while (next_failed < failed.size() && (!part_created || (failed[next_failed].created &&
                                                             *failed[next_failed].created < *part_created))) {
      items.push_back(std::move(failed[next_failed].item));
      ++next_failed;
    }
  };

  for (const auto& row : parts) {
    // Runs before any part is skipped, so even an unreadable part moves the merge forward. A part
    // without a time counts as the latest possible, which must not be passed as absent, since that
    // would flush everything.
    flush_failed_before(as_int64(member(row, "time_created")).value_or(INT64_MAX));
    const std::string* message_id = string_member(row, "message_id");
    const std::string* data_text = string_member(row, "data");
    if (!message_id || !data_text) continue;
    auto parsed = es::parse_json_line(*data_text);
    if (!parsed) continue;
    json::Value& data = *parsed;

    // A part whose message is unknown or was unreadable is taken as the assistant's, with no time
    // to fall back on.
    MessageInfo message{"assistant", std::nullopt};
    if (auto found = by_id.find(*message_id); found != by_id.end()) message = found->second;
    // A tool part keeps its time in its state.
    std::optional<std::string> at = epoch_value_to_rfc3339(member(member(data, "time"), "start"));
    if (!at) at = epoch_value_to_rfc3339(member(member(member(data, "state"), "time"), "start"));
    if (!at) at = message.at;

    std::string type;
    if (const std::string* t = string_member(data, "type")) type = *t;

    if (type == "reasoning") {
      std::string text = trimmed_text(data);
      if (text.empty()) continue;
      items.push_back(events::ThreadItem::Reasoning{{events::ReasoningSummary{std::move(text)}}, std::move(at)});
    } else if (type == "text") {
      std::string text = trimmed_text(data);
      if (text.empty()) continue;
      if (message.role == "user") {
        items.push_back(events::ThreadItem::Message{"user", {events::ContentPart::InputText{std::move(text)}}, std::move(at)});
      } else {
        items.push_back(events::ThreadItem::Message{"assistant", {events::ContentPart::OutputText{std::move(text)}}, std::move(at)});
      }
    } else if (type == "tool") {
      const std::string* name = string_member(data, "tool");
      if (!name || name->empty()) continue;
      const json::Value* state = member(data, "state");
      const std::string* status = string_member(state, "status");
      // The call's own id ("callID"); older parts carry "id"; the tool's
      // name only when neither is there.
      const std::string* id = string_member(data, "callID");
      if (!id) id = string_member(data, "id");
      std::string call_id = id ? *id : *name;
      // A finished part is both the call and its output; a failed one has
      // its error as the output.
      events::ThreadItem::FunctionCall call;
      call.name = *name;
      // Without a recorded input the call keeps its default arguments.
      if (const json::Value* input = member(state, "input")) call.arguments = *input;
      call.call_id = call_id;
      call.at = at;
      items.push_back(std::move(call));
      // Any other status leaves the call without an output item. A completed part that lacks an
      // output string still gets an empty one, so the call is seen to be answered.
      if (status && *status == "completed") {
        const std::string* output = string_member(state, "output");
        items.push_back(events::ThreadItem::FunctionCallOutput{std::move(call_id), output ? *output : std::string(), std::move(at)});
      } else if (status && *status == "error") {
        std::string output = error_text(member(state, "error")).value_or(std::string());
        items.push_back(events::ThreadItem::FunctionCallOutput{std::move(call_id), std::move(output), std::move(at)});
      }
    } else {
      // Unrecognised parts are kept whole under a prefixed type, for example
      // "opencode:step-start". The type was copied out earlier, so moving the data does not
      // disturb it.
      items.push_back(events::ThreadItem::Other{"opencode:" + type, std::move(data), std::move(at)});
    }
  }
  // Places the failed turns that come after the last part, or all of them when the conversation
  // has no parts.
  flush_failed_before(std::nullopt);
  return items;
}

Result<std::vector<events::ThreadInfo>> list_threads(const std::optional<std::string>& workspace) {
  auto db = db_path();
  // Having no place to look is an empty listing, whereas a failed query is passed on as an error.
  if (!db) return std::vector<events::ThreadInfo>{};
  auto rows = sqlite_json_query(*db, kListQuery);
  if (!rows) return fail(std::move(rows).error());
  // A path may hold bytes that are not UTF-8, so it is cleaned before it becomes text in the
  // results.
  return threads_from_rows(*rows, workspace, json::sanitize_utf8(db->native()));
}

Result<std::vector<events::ThreadItem>> read_thread(const std::string& thread_id,
                                            const std::optional<std::string>& workspace) {
  (void)workspace;
  // An id of a form no conversation has is not looked up at all.
  if (!ids::is_safe_id(thread_id)) return std::vector<events::ThreadItem>{};
  auto db = db_path();
  if (!db) return std::vector<events::ThreadItem>{};
  const std::vector<sqlite_store::Param> params{thread_id};
  auto messages = sqlite_json_query(*db, kMessageQuery, params);
  // A failure of either query fails the whole read; messages are not returned without their parts.
  if (!messages) return fail(std::move(messages).error());
  auto parts = sqlite_json_query(*db, kPartQuery, params);
  if (!parts) return fail(std::move(parts).error());
  return items_from_rows(*messages, *parts);
}

Result<void> send_turn(const std::string& thread_id, const std::optional<std::string>& workspace,
                       const std::vector<events::TurnInputItem>& input, std::stop_token stop) {
  auto prompt = es::flatten_turn_input(input);
  if (!prompt) return fail(std::move(prompt).error());
  // The id becomes a command-line argument, where one beginning with "-" could be read as an
  // option. The message shows a cleaned excerpt because a rejected id may hold control characters
  // or invalid text.
  if (!ids::is_safe_id(thread_id)) return failf("invalid thread id `{}`", excerpt(json::sanitize_utf8(thread_id)));
  std::optional<fs::path> cwd;
  if (workspace) cwd = fs::path(*workspace);
  // The "--" ends the options, so a prompt such as "--help" is taken as text and not as a flag.
  return es::spawn_cli_oneshot("opencode", {"run", "--session", thread_id, "--", *prompt}, std::string(kSendTurnLabel), cwd,
                               std::move(stop));
}

}  // namespace korvane::agents::adapters::opencode_threads
