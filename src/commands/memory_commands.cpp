#include "commands/memory_commands.hpp"

#include <stdlib.h>

#include <cstdint>
#include <memory>

#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "base/http_client.hpp"
#include "base/ids.hpp"
#include "base/url_util.hpp"
#include "commands/commands.hpp"
#include "core/config.hpp"
#include "memory/notepad.hpp"

namespace korvane::commands {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// The next Unicode scalar value of `text` at `i` (advanced past it); an
// invalid byte reads as U+FFFD and counts as one.
std::uint32_t next_char(std::string_view text, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t len = json::utf8_sequence_length(p + i, p + text.size());
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  std::uint32_t c = p[i];
  if (len == 1) {
    ++i;
    return c;
  }
  c &= (0xFFu >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3Fu);
  i += len;
  return c;
}

bool is_c1_or_del(std::uint32_t c) { return c >= 0x7F && c <= 0x9F; }

Error session_not_found(const std::string& id) { return Error("session memory for " + id + " not found"); }

}  // namespace

std::optional<std::string> validate_manual_note(std::string_view content, const std::vector<std::string>& tags) {
  if (url_util::trim_unicode_space(content).empty()) return "content must not be empty";
  if (content.size() > kMaxNoteBytes) return "content exceeds 8192 bytes";
  for (std::size_t i = 0; i < content.size();) {
    std::uint32_t c = next_char(content, i);
    if ((c < 0x20 && c != '\t' && c != '\n') || is_c1_or_del(c)) return "content contains illegal control characters";
  }
  if (tags.size() > kMaxNoteTags) return "too many tags (max 16)";
  for (const auto& tag : tags) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < tag.size(); ++chars) next_char(tag, i);
    if (chars > kMaxTagChars) return "tag exceeds 64 chars: " + tag;
    for (std::size_t i = 0; i < tag.size();) {
      std::uint32_t c = next_char(tag, i);
      if (c < 0x20 || is_c1_or_del(c)) return "tag contains illegal control characters";
    }
  }
  return std::nullopt;
}

Result<std::string> validate_project_path(std::string_view project_path) {
  return validate_folder_argument(project_path, "project_path");
}

Result<std::string> validate_folder_argument(std::string_view project_path, std::string_view name) {
  if (url_util::trim_unicode_space(project_path).empty()) return failf("{} must not be empty", name);
  if (project_path.empty() || project_path.front() != '/') return failf("{} must be absolute", name);
  fs::path p{std::string(project_path)};
  bool has_name = false;
  for (const auto& part : p) {
    if (part == "..") return failf("{} must not contain `..`", name);
    if (!part.empty() && part != "." && part != "/") has_name = true;
  }
  if (!has_name) return failf("{} must not be the filesystem root", name);
  std::string resolved(project_path);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(resolved.c_str(), nullptr), &::free);
  if (real) resolved = real.get();
  return json::sanitize_utf8(resolved);
}

awaitable<Result<RuntimeNotepadResponse>> runtime_get_notepad(fs::path config_dir, RuntimeMemorySessionArgs args) {
  if (auto v = ids::validate_session_id(args.session_id); !v) co_return fail(std::move(v).error());
  auto loaded = co_await memory::SessionMemory::load(std::move(config_dir), args.session_id);
  if (!loaded) co_return fail(std::move(loaded).error());
  if (!*loaded) co_return fail(session_not_found(args.session_id));
  RuntimeNotepadResponse out;
  out.markdown = memory::notepad::render_markdown(**loaded);
  out.json = std::move(**loaded);
  co_return out;
}

awaitable<Result<memory::SessionMemory>> runtime_save_notepad_manual_note(fs::path config_dir,
                                                                         RuntimeMemoryManualNoteArgs args) {
  if (auto v = ids::validate_session_id(args.session_id); !v) co_return fail(std::move(v).error());
  std::vector<std::string> tags = args.tags.value_or(std::vector<std::string>{});
  if (auto bad = validate_manual_note(args.content, tags)) co_return fail(Error(*bad));
  // Load, append and save under the file's lock, so a session's own memory
  // update at its end cannot lose the note (or the note the update).
  auto change = [content = std::move(args.content), tags = std::move(tags)](memory::SessionMemory& m) mutable {
    m.append_manual_note(std::move(content), std::move(tags));
    return true;
  };
  auto saved = co_await memory::SessionMemory::update(std::move(config_dir), args.session_id, std::move(change));
  if (!saved) co_return fail(std::move(saved).error());
  if (!*saved) co_return fail(session_not_found(args.session_id));
  co_return std::move(**saved);
}

awaitable<Result<memory::ProjectMemory>> runtime_get_project_memory(fs::path config_dir,
                                                                   RuntimeMemoryProjectArgs args) {
  auto path = validate_project_path(args.project_path);
  if (!path) co_return fail(std::move(path).error());
  auto loaded = co_await memory::ProjectMemory::load_or_create(std::move(config_dir), std::move(*path));
  if (!loaded) co_return fail(std::move(loaded).error());
  co_return std::move(loaded->memory);
}

awaitable<Result<std::vector<memory::LearnedSkill>>> runtime_list_learned_skills(fs::path config_dir,
                                                                                RuntimeMemoryProjectArgs args) {
  auto project = co_await runtime_get_project_memory(std::move(config_dir), std::move(args));
  if (!project) co_return fail(std::move(project).error());
  co_return memory::skills_by_success_rate(project->learned_skills);
}

}  // namespace korvane::commands

namespace korvane::commands {

namespace {

// The checks a body makes before it needs the configuration directory, so
// that they answer first even where no home directory can be found.
Result<void> precheck(const RuntimeMemorySessionArgs& a) { return ids::validate_session_id(a.session_id); }
Result<void> precheck(const RuntimeMemoryManualNoteArgs& a) {
  KV_TRY(ids::validate_session_id(a.session_id));
  if (auto bad = validate_manual_note(a.content, a.tags.value_or(std::vector<std::string>{}))) return fail(*bad);
  return {};
}
Result<void> precheck(const RuntimeMemoryProjectArgs& a) {
  KV_TRY(validate_project_path(a.project_path));
  return {};
}

template <class Args, class F>
AsyncBody memory_body(F body) {
  return [body](Call call) -> awaitable<Reply> {
    auto args = call.arg<Args>("args");
    if (!args) co_return fail(std::move(args).error());
    if (auto ok = precheck(*args); !ok) co_return fail(std::move(ok).error());
    auto base = AppConfig::config_dir();
    if (!base) co_return fail(std::move(base).error());
    co_return to_reply(co_await body(std::move(*base), std::move(*args)));
  };
}

awaitable<Reply> list_project_memory_body(Call call) {
  auto project_id = call.arg<json::PathOrId>("projectId");
  if (!project_id) co_return fail(std::move(project_id).error());
  auto state = call.state<AppState>();
  if (!state) co_return fail(std::move(state).error());
  auto fetch = [api = (*state)->api, id = std::move(*project_id)]() -> Result<std::vector<backend::MemoryEntryOption>> {
    if (!api) return fail("not authenticated");
    auto list = api->list_project_memory(id);
    if (!list) return fail(std::move(list).error());
    return std::move(list->items);
  };
  co_return to_reply(co_await async::run_blocking(std::move(fetch)));
}

}  // namespace

void register_memory_commands(CommandTable& table) {
  table.add("list_project_memory", list_project_memory_body);
  table.add("runtime_get_notepad", memory_body<RuntimeMemorySessionArgs>(runtime_get_notepad));
  table.add("runtime_save_notepad_manual_note",
            memory_body<RuntimeMemoryManualNoteArgs>(runtime_save_notepad_manual_note));
  table.add("runtime_get_project_memory", memory_body<RuntimeMemoryProjectArgs>(runtime_get_project_memory));
  table.add("runtime_list_learned_skills", memory_body<RuntimeMemoryProjectArgs>(runtime_list_learned_skills));
}

}  // namespace korvane::commands
