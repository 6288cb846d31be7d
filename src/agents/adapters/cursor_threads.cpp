/*
 * Joins two sources into threads: JSON-lines transcripts under the projects folder, which decide
 * what threads exist and what they contain, and the editor's global state database, which only
 * adds names, times and a status. Listing picks the project folders, loads the database once, then
 * looks up each transcript in it by the id taken from the file name. Reading skips the database
 * and decodes the transcript row by row. A turn is sent by running the "agent" program once. When
 * the database cannot be queried, titles come from the transcripts and times from the files.
 */
#include "agents/adapters/cursor_threads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "agents/adapters/store_util.hpp"
#include "agents/external_sessions.hpp"

namespace korvane::agents::adapters::cursor_threads {

namespace fs = std::filesystem;
namespace es = external_sessions;
using namespace store_util;

namespace {

constexpr std::string_view kComposerPrefix = "composerData:";
constexpr std::string_view kSuffix = ".jsonl";

bool status_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool blank(std::string_view text) { return es::trim_whitespace(text).empty(); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that a year starts in March and the leap day comes last.
  // Day 0 becomes 719468, which is era 4 (eras have 400 years, 146097 days), day 135080 in it,
  // year 369 in it and day 306 of that year: 1 January 1970.
  z += 719468;
  // Rounds down for negative days too, where plain division would round towards zero: -1 gives era
  // -1 and day 146096 in it.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so their civil year is
  // one higher.
  if (m <= 2) ++y;
}

// The text the listing takes as a title from a "user" row.
std::string row_text(const json::Value& row) {
  const json::Value* content = member(member(row, "message"), "content");
  return content ? user_query_text(extract_text(*content)) : std::string();
}

std::optional<std::int64_t> mtime_seconds(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// The thread files of one project folder, in folder then file order.
Result<std::vector<fs::path>> thread_files(const fs::path& project) {
  std::vector<fs::path> out;
  const fs::path transcripts = project / "agent-transcripts";
  // A project without transcripts is normal and gives an empty list. A transcripts folder that is
  // there but cannot be opened is a failure, which ends list_threads as well.
  if (!status_readable(transcripts)) return out;
  std::error_code ec;
  fs::directory_iterator it(transcripts, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("read_dir {}", json::sanitize_utf8(transcripts.native()))));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error(ec.message()).context(fmt::format("read_dir {}", json::sanitize_utf8(transcripts.native()))));
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;
    auto files = es::list_files_with_suffix(it->path(), kSuffix);
    if (!files) return fail(std::move(files).error());
    for (auto& f : *files) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Takes seconds or milliseconds: a number above 10^12 is divided by 1000. So 1'700'000'000'000
// becomes 1'700'000'000, which is 19675 days and 80000 seconds, or 22:13:20 on that day.
std::optional<std::string> epoch_to_rfc3339(std::int64_t n) {
  std::int64_t secs = n > 1'000'000'000'000LL ? n / 1000 : n;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division rounds towards zero, so a time before 1970 can leave a negative rest: -1 gives day 0
  // and second -1, corrected to day -1 and second 86399, the last one of 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Years 0000..9999 only: roughly +-3 million days around 1970 keeps the
  // arithmetic far from overflow before the range check.
  if (days < -800'000 || days > 3'000'000) return std::nullopt;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  if (y < 0 || y > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", y, m, d, rem / 3600, (rem % 3600) / 60, rem % 60);
}

std::optional<std::string> epoch_value_to_rfc3339(const json::Value* v) {
  auto n = as_int64(v);
  if (!n) return std::nullopt;
  return epoch_to_rfc3339(*n);
}

std::optional<fs::path> global_state_db_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const fs::path tail = fs::path("Cursor") / "User" / "globalStorage" / "state.vscdb";
  fs::path config = *home / ".config";
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification asks.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
  fs::path linux_path = config / tail;
  fs::path mac_path = *home / "Library" / "Application Support" / tail;
  if (status_readable(linux_path)) return linux_path;
  if (status_readable(mac_path)) return mac_path;
  // With neither file there the Linux path still comes back, so an absent result means only that
  // there is no home directory.
  return linux_path;
}

std::optional<fs::path> projects_root() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cursor" / "projects";
}

// Gives the project folder's name for a workspace: "/home/me/app" becomes "home-me-app" and
// "C:\work" becomes "C--work". No slash is left, so the result is a single path component. "/"
// gives an empty text, which project_dirs turns away.
std::string workspace_slug(std::string_view workspace) {
  std::string s(workspace);
  std::replace(s.begin(), s.end(), '\\', '/');
  s.erase(0, s.find_first_not_of('/') == std::string::npos ? s.size() : s.find_first_not_of('/'));
  for (char& c : s) {
    if (c == '/' || c == ':') c = '-';
  }
  return s;
}

std::vector<fs::path> project_dirs(const std::optional<std::string>& workspace) {
  auto root = projects_root();
  if (!root) return {};
  std::vector<fs::path> out;
  std::error_code ec;
  if (workspace) {
    std::string slug = workspace_slug(*workspace);
    if (slug.empty() || slug == "." || slug == ".." || slug.find('\0') != std::string::npos) return out;
    fs::path dir = *root / slug;
    if (fs::is_directory(dir, ec)) out.push_back(std::move(dir));
    return out;
  }
  return store_util::subdirectories(*root);
}

std::optional<std::string> decode_project_dir_name(std::string_view name) {
  if (!json::is_valid_utf8(name)) return std::nullopt;
  std::string out = "/" + std::string(name);
  std::replace(out.begin(), out.end(), '-', '/');
  return out;
}

// A text comes back as it is. In a list, the "text" members are joined with newlines, and elements
// without one leave no gap: text a, an image, text b gives a, a newline, b. Other values give an
// empty text.
std::string extract_text(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& el : v) {
    const std::string* text = string_member(el, "text");
    if (!text) continue;
    if (!first) out.push_back('\n');
    first = false;
    out += *text;
  }
  return out;
}

// Keeps only what stands between the first opening tag and the next closing one, trimmed. Without
// an opening tag, or with one that is not closed, the text comes back whole, so a cut-off row
// loses no words.
std::string user_query_text(std::string text) {
  constexpr std::string_view kOpen = "<user_query>";
  constexpr std::string_view kClose = "</user_query>";
  const std::size_t open = text.find(kOpen);
  if (open == std::string::npos) return text;
  const std::size_t begin = open + kOpen.size();
  const std::size_t close = text.find(kClose, begin);
  if (close == std::string::npos) return text;
  return std::string(es::trim_whitespace(std::string_view(text).substr(begin, close - begin)));
}

Result<sqlite_store::Rows> sqlite_json_query(const fs::path& db, std::string_view sql,
                                             const std::vector<sqlite_store::Param>& params) {
  return sqlite_store::json_query(db, sql, params);
}

CursorComposerMeta composer_meta_from_value(const json::Value& value) {
  CursorComposerMeta meta;
  meta.name = opt_string(value, "name");
  meta.status = opt_string(value, "status");
  meta.created_at = epoch_value_to_rfc3339(member(value, "createdAt"));
  // The checkpoint wins whenever it is an integer, even one whose date is out of range; updated_at
  // then stays absent and list_threads falls back to the file time.
  const json::Value* checkpoint = member(value, "conversationCheckpointLastUpdatedAt");
  meta.updated_at = as_int64(checkpoint) ? epoch_value_to_rfc3339(checkpoint)
                                         : epoch_value_to_rfc3339(member(value, "lastUpdatedAt"));
  return meta;
}

ComposerMetaMap load_composer_meta() {
  ComposerMetaMap map;
  auto db = global_state_db_path();
  if (!db) return map;
  auto rows = sqlite_json_query(*db, kComposerQuery);
  if (!rows) return map;
  for (const auto& row : *rows) {
    const std::string* key = string_member(row, "key");
    const std::string* value = string_member(row, "value");
    if (!key || !value || key->size() < kComposerPrefix.size() || !key->starts_with(kComposerPrefix)) continue;
    auto parsed = es::parse_json_line(*value);
    if (!parsed) continue;
    // "composerData:abc" is stored under "abc", the form in which list_threads looks it up. If a
    // key comes twice, the later row wins.
    map.insert_or_assign(key->substr(kComposerPrefix.size()), composer_meta_from_value(*parsed));
  }
  return map;
}

// One row can give several items. Its text blocks are gathered into a single Message that comes
// before the row's other items, whatever the order of the blocks: text a, tool_use, text b gives a
// Message with a and b, then the FunctionCall.
std::vector<events::ThreadItem> decode_row(const json::Value& row) {
  std::vector<events::ThreadItem> items;
  std::string role;
  if (const std::string* r = string_member(row, "role")) role = *r;
  const json::Value* content = member(member(row, "message"), "content");
  if (!content) return items;
  const bool user = role == "user";
  auto text_part = [user](std::string text) -> events::ContentPart {
    if (user) return events::ContentPart::InputText{std::move(text)};
    return events::ContentPart::OutputText{std::move(text)};
  };

  // The user's words without the agent's wrapping.
  auto words = [user](std::string text) { return user ? user_query_text(std::move(text)) : text; };
  // Content outside a list makes at most one message. A plain text keeps its outer spaces here,
  // while text blocks in a list are trimmed; an object or a number has no text and gives nothing.
  if (!content->is_array()) {
    std::string text = words(extract_text(*content));
    if (!blank(text)) items.push_back(events::ThreadItem::Message{role, {text_part(std::move(text))}, std::nullopt});
    return items;
  }

  std::vector<events::ContentPart> parts;
  std::vector<events::ThreadItem> others;
  for (const auto& block : *content) {
    std::string type;
    if (const std::string* t = string_member(block, "type")) type = *t;
    if (type == "text") {
      const std::string* text = string_member(block, "text");
      std::string kept = text ? words(*text) : std::string();
      std::string_view trimmed = es::trim_whitespace(kept);
      if (!trimmed.empty()) parts.push_back(text_part(std::string(trimmed)));
    } else if (type == "tool_use") {
      const std::string* name = string_member(block, "name");
      // A call without a name is dropped, as is a result without text further down.
      if (!name || name->empty()) continue;
      events::ThreadItem::FunctionCall call;
      call.name = *name;
      if (const json::Value* input = member(block, "input")) call.arguments = *input;
      call.call_id = opt_string(block, "id");
      others.push_back(std::move(call));
    } else if (type == "tool_result") {
      const json::Value* result = member(block, "content");
      std::string output = result ? extract_text(*result) : std::string();
      if (blank(output)) continue;
      events::ThreadItem::FunctionCallOutput out;
      if (const std::string* id = string_member(block, "tool_use_id")) out.call_id = *id;
      out.output = std::move(output);
      others.push_back(std::move(out));
    } else {
      // Other block types are kept whole instead of being lost: an "image" block becomes
      // "cursor:image".
      others.push_back(events::ThreadItem::Other{"cursor:" + type, block, std::nullopt});
    }
  }
  if (!parts.empty()) items.push_back(events::ThreadItem::Message{role, std::move(parts), std::nullopt});
  for (auto& item : others) items.push_back(std::move(item));
  return items;
}

Result<std::vector<events::ThreadInfo>> list_threads(const std::optional<std::string>& workspace) {
  const std::vector<fs::path> dirs = project_dirs(workspace);
  const ComposerMetaMap composers = load_composer_meta();
  std::vector<events::ThreadInfo> out;
  for (const fs::path& dir : dirs) {
    const std::optional<std::string> cwd = decode_project_dir_name(dir.filename().native());
    auto files = thread_files(dir);
    if (!files) return fail(std::move(files).error());
    for (const fs::path& file : *files) {
      auto rows = es::iter_json_lines(file);
      // An unreadable or empty transcript is passed over, while a failure of thread_files above
      // ends the listing.
      if (!rows || rows->empty()) continue;
      const std::string name = file.filename().native();
      // The subtraction relies on thread_files asking for names that end in kSuffix. A file named
      // just ".jsonl" gives an empty id and is skipped.
      std::string id = name.substr(0, name.size() - kSuffix.size());
      if (id.empty() || !json::is_valid_utf8(id)) continue;

      auto found = composers.find(id);
      const CursorComposerMeta* meta = found == composers.end() ? nullptr : &found->second;

      std::string candidate;
      // A stored name settles the title, even a blank one, which leaves the thread untitled. Only
      // without a name are the rows searched, up to the first user row that has words.
      if (meta && meta->name) {
        candidate = *meta->name;
      } else {
        for (const auto& row : *rows) {
          const std::string* role = string_member(row, "role");
          if (!role || *role != "user") continue;
          std::string text = row_text(row);
          if (!blank(text)) {
            candidate = std::move(text);
            break;
          }
        }
      }

      events::ThreadInfo info;
      info.id = std::move(id);
      if (!blank(candidate)) info.title = std::move(candidate);
      info.cwd = cwd;
      if (meta) info.created_at = meta->created_at;
      if (meta && meta->updated_at) {
        info.updated_at = meta->updated_at;
      } else if (auto mtime = mtime_seconds(file)) {
        info.updated_at = epoch_to_rfc3339(*mtime);
      }
      info.archived = false;
      info.runtime_kind = std::string(kKind);
      info.source_path = json::sanitize_utf8(file.native());
      if (meta) info.state = meta->status;
      out.push_back(std::move(info));
    }
  }
  events::sort_threads_newest_first(out);
  return out;
}

Result<std::vector<events::ThreadItem>> read_thread(const std::string& thread_id,
                                            const std::optional<std::string>& workspace) {
  // The id becomes both a folder and a file name below, so it must be one plain path component;
  // anything else is treated as not found.
  if (!plain_component(thread_id)) return std::vector<events::ThreadItem>{};
  std::optional<fs::path> file;
  // The first project folder that has the transcript wins, in the order project_dirs gives.
  for (const fs::path& dir : project_dirs(workspace)) {
    fs::path candidate = dir / "agent-transcripts" / thread_id / (thread_id + std::string(kSuffix));
    if (status_readable(candidate)) {
      file = std::move(candidate);
      break;
    }
  }
  if (!file) return std::vector<events::ThreadItem>{};
  auto rows = es::iter_json_lines(*file);
  if (!rows) return fail(std::move(rows).error());
  std::vector<events::ThreadItem> items;
  for (const auto& row : *rows) {
    for (auto& item : decode_row(row)) items.push_back(std::move(item));
  }
  return items;
}

// When absent, send_turn_args leaves "--model" out and the choice of model stays with the tool.
std::optional<std::string> agent_model() { return trimmed_env("CURSOR_AGENT_MODEL"); }

// Thread abc, model m and prompt hi give: -p --resume=abc -f --model m -- hi. The id shares an
// argument with its option, so it cannot be taken for an option itself.
std::vector<std::string> send_turn_args(const std::string& thread_id, const std::optional<std::string>& model,
                                        const std::string& prompt) {
  std::vector<std::string> args{"-p", "--resume=" + thread_id, "-f"};
  if (model) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  // The turn text after "--": a text that begins with "-" stays the prompt.
  args.emplace_back("--");
  args.push_back(prompt);
  return args;
}

Result<void> send_turn(const std::string& thread_id, const std::optional<std::string>& workspace,
                       const std::vector<events::TurnInputItem>& input, std::stop_token stop) {
  // Input that cannot be flattened and an id that fails the check below both return before the
  // tool is started. The error shows an excerpt of the id, made valid UTF-8 first.
  auto prompt = es::flatten_turn_input(input);
  if (!prompt) return fail(std::move(prompt).error());
  if (!ids::is_safe_id(thread_id)) return failf("invalid thread id `{}`", excerpt(json::sanitize_utf8(thread_id)));
  std::optional<fs::path> cwd;
  if (workspace) cwd = fs::path(*workspace);
  return es::spawn_cli_oneshot("agent", send_turn_args(thread_id, agent_model(), *prompt),
                               std::string(kSendTurnLabel), cwd, std::move(stop));
}

}  // namespace korvane::agents::adapters::cursor_threads
