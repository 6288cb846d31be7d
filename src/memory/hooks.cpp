#include "memory/hooks.hpp"

#include "base/async.hpp"
#include "base/logging.hpp"
#include "base/redact.hpp"
#include "base/timefmt.hpp"
#include "events/log_pages.hpp"
#include "memory/injection.hpp"
#include "memory/learner.hpp"
#include "memory/project_memory.hpp"
#include "memory/session_memory.hpp"
#include "memory/skill_index.hpp"

namespace korvane::memory {

namespace {

constexpr std::string_view kMemoryHooksLog = "korvane::memory";
constexpr std::size_t kSummaryChars = 200;

// A secret that spans several output lines (a PEM key) survives the masking
// of each line; the texts of the skill are masked again once joined.
void redact_skill(LearnedSkill& skill) {
  auto mask = [](std::string& text) { text = hooks::redact_learned_text(text); };
  mask(skill.name);
  mask(skill.description);
  mask(skill.problem_statement);
  mask(skill.root_cause);
  mask(skill.solution);
  for (auto& c : skill.caveats) mask(c);
  for (auto& k : skill.triggers.keywords) mask(k);
  if (skill.code_example) mask(skill.code_example->snippet);
}

bool is_memory_event(const events::SessionEvent& e) {
  return e.get_if<events::MemoryLoaded>() || e.get_if<events::MemoryInjected>() ||
         e.get_if<events::SkillExtracted>() || e.get_if<events::SkillInjected>();
}

// Tools that run the prompt as a command line would run the block as code.
bool runs_prompt_as_command(std::string_view runtime_kind) { return runtime_kind == "shell"; }

struct StartWork {
  StartHookResult result;
};

StartHookResult start_blocking(const fs::path& base_dir, const std::string& runtime_kind, const agents::SessionContext& ctx) {
  StartHookResult out;
  std::string project_path = normal_project_path(ctx.cwd);
  out.project_memory_slug = project_slug(project_path);

  // Through the skill index the start reads only the skills it gives, not
  // the whole file; without a current index the file is read whole.
  const bool inject = !runs_prompt_as_command(runtime_kind);
  const fs::path file = project_memory_path(base_dir, out.project_memory_slug);
  std::optional<std::vector<LearnedSkill>> indexed;
  if (inject) indexed = skill_index::pick(file, ctx.prompt);
  else if (skill_index::is_current(file)) indexed.emplace();

  ProjectMemory project;
  bool project_present = indexed.has_value();
  if (!indexed) {
    auto loaded = ProjectMemory::load_or_create_blocking(base_dir, project_path);
    if (loaded) {
      project = std::move(loaded->memory);
      project_present = loaded->loaded;
    } else {
      logging::warn(kMemoryHooksLog, "memory: project memory load/create failed", {{"error", loaded.error().chain()}});
      project = detect_project(project_path);
    }
  }

  SessionMemoryLoad found = load_session_memory_for_start(base_dir, ctx.session_id);
  SessionMemory session = found.memory ? std::move(*found.memory)
                                       : SessionMemory::make_new(ctx.session_id, runtime_kind, project_path);
  if (session.session_id.empty()) session.session_id = ctx.session_id;
  if (session.runtime_id.empty()) session.runtime_id = runtime_kind;
  if (session.project_path.empty()) session.project_path = project_path;

  std::vector<LearnedSkill> picked;
  if (inject) {
    picked = indexed ? std::move(*indexed) : learner::inject_skills(project, ctx.prompt);
    out.injection = injection::format_session_start_injection(session, picked);
  }

  if (auto saved = session.save_blocking(base_dir); !saved) {
    logging::warn(kMemoryHooksLog, "memory: initial session memory save failed", {{"error", saved.error().chain()}});
  }

  std::string at = now_rfc3339();
  out.events.push_back(events::MemoryLoaded{ctx.session_id, project_present, found.present, at});
  if (!out.injection.empty()) {
    std::string summary = learner::first_chars(out.injection, kSummaryChars);
    if (summary.size() < out.injection.size()) summary += "\u2026";
    out.events.push_back(events::MemoryInjected{ctx.session_id, std::move(summary), at});
    for (const auto& skill : picked) out.events.push_back(events::SkillInjected{ctx.session_id, skill.skill_id, at});
  }
  return out;
}

}  // namespace

namespace hooks {

std::string redact_learned_text(std::string_view text) { return redact::redact_secrets(text); }

const events::SessionEvent* last_action_event(const std::vector<events::SessionEvent>& session_events) {
  for (auto it = session_events.rbegin(); it != session_events.rend(); ++it) {
    if (!is_memory_event(*it)) return &*it;
  }
  return nullptr;
}

std::string summarize_event(const events::SessionEvent& event) {
  if (const auto* e = event.get_if<events::Stdout>()) return learner::first_chars(e->line, kSummaryChars);
  if (const auto* e = event.get_if<events::Stderr>()) return learner::first_chars(e->line, kSummaryChars);
  if (const auto* e = event.get_if<events::Completed>()) {
    return e->exit_code ? fmt::format("completed (exit Some({}))", *e->exit_code) : "completed (exit None)";
  }
  if (const auto* e = event.get_if<events::Failed>()) return "failed: " + e->message;
  if (const auto* e = event.get_if<events::Stopped>()) return "stopped: " + e->reason;
  return std::string(event.type_name());
}

}  // namespace hooks

boost::asio::awaitable<StartHookResult> MemoryHooks::on_session_start(std::string runtime_kind,
                                                                      agents::SessionContext ctx) const {
  auto job = [base_dir = base_dir_, runtime_kind = std::move(runtime_kind), ctx = std::move(ctx)] {
    return start_blocking(base_dir, runtime_kind, ctx);
  };
  co_return co_await async::run_blocking(std::move(job));
}

// What the end of a session needs of its events, gathered one at a time:
// the last action and the learner's scan, over the output with secrets
// masked. Bounded whatever the length of the session.
struct EndDigest {
  explicit EndDigest(bool scrub) : scrub(scrub) {}
  void add(const events::SessionEvent& e) {
    if (!scrub) {
      if (!is_memory_event(e)) last = e;
      return;
    }
    keep(masked(e));
  }
  // An event of output with its secrets masked; any other as it is.
  static events::SessionEvent masked(const events::SessionEvent& e) {
    if (const auto* out = e.get_if<events::Stdout>()) {
      return events::Stdout{out->session_id, hooks::redact_learned_text(out->line), out->at};
    }
    if (const auto* err = e.get_if<events::Stderr>()) {
      return events::Stderr{err->session_id, hooks::redact_learned_text(err->line), err->at};
    }
    return e;
  }
  void keep(events::SessionEvent e) {
    scan.add(e);
    if (!is_memory_event(e)) last = std::move(e);
  }
  // A line of the log. A line of output that nothing looks at now is kept
  // as it stands, and made an event (and masked) only should it stay the
  // last action: a flood of output is not parsed and masked line by line.
  void add_line(std::string_view line, const events::logs::LineEvent& event) {
    if (!event.overlong() && line.starts_with(kStdoutRecord) && (!scrub || !scan.wants_output())) {
      if (scrub) scan.pass();
      last_line.assign(line);
      return;
    }
    std::optional<events::SessionEvent> e = event();
    if (!e) return;
    if (!is_memory_event(*e)) last_line.clear();
    add(*e);
  }
  // Makes the last action of a line kept as it stood; false when that line
  // is not an event after all (the last action is then another one).
  bool finish() {
    if (last_line.empty()) return true;
    std::optional<events::SessionEvent> e = events::logs::LineEvent(last_line, false)();
    if (!e) return false;
    if (!e->get_if<events::Stdout>()) return false;
    last = scrub ? masked(*e) : std::move(*e);
    last_line.clear();
    return true;
  }
  // How a stdout event's record begins.
  static constexpr std::string_view kStdoutRecord = R"({"type":"stdout",)";
  bool scrub;
  learner::SkillScan scan;
  std::optional<events::SessionEvent> last;
  std::string last_line;  // the last line of output kept as it stood, when it is the last action
};

namespace {

// The log read a page at a time into a digest; a log that cannot be read
// gives what was read of it.
EndDigest digest_pages(const fs::path& events_file, bool scrub) {
  EndDigest digest(scrub);
  events::logs::LogPageRequest request;
  request.from = events::logs::LogPosition{};
  for (;;) {
    auto page = events::logs::read_page_file(events_file, request);
    if (!page) {
      logging::warn(kMemoryHooksLog, "memory: reading the session log failed", {{"error", page.error().chain()}});
      break;
    }
    for (const auto& e : page->events) digest.add(e);
    if (!page->more || page->next == *request.from) break;
    request.from = page->next;
  }
  return digest;
}

// The log read line by line into a digest, each line parsed only when the
// digest needs its event. Should the last line of output kept as it stood
// turn out not to be an event (a damaged log), the log is read again through
// its pages, every line parsed.
EndDigest digest_log(const fs::path& events_file, bool scrub) {
  EndDigest digest(scrub);
  auto walked = events::logs::for_each_line_file(
      events_file, [&digest](std::string_view line, const events::logs::LineEvent& event) { digest.add_line(line, event); });
  if (!walked) {
    logging::warn(kMemoryHooksLog, "memory: reading the session log failed", {{"error", walked.error().chain()}});
  }
  if (!digest.finish()) return digest_pages(events_file, scrub);
  return digest;
}

}  // namespace

boost::asio::awaitable<std::vector<events::SessionEvent>> MemoryHooks::on_session_end(
    std::string session_id, std::string workspace_path, std::string prompt,
    std::vector<events::SessionEvent> session_events) const {
  EndDigest digest(true);
  for (const auto& e : session_events) digest.add(e);
  session_events.clear();
  co_return co_await end_with(std::move(session_id), std::move(workspace_path), std::move(prompt),
                              std::make_shared<EndDigest>(std::move(digest)));
}

boost::asio::awaitable<std::vector<events::SessionEvent>> MemoryHooks::on_session_end_log(
    std::string session_id, std::string workspace_path, std::string prompt, fs::path events_file) const {
  auto job = [events_file = std::move(events_file)] { return std::make_shared<EndDigest>(digest_log(events_file, true)); };
  std::shared_ptr<EndDigest> digest = co_await async::run_blocking(std::move(job));
  co_return co_await end_with(std::move(session_id), std::move(workspace_path), std::move(prompt), std::move(digest));
}

boost::asio::awaitable<std::vector<events::SessionEvent>> MemoryHooks::end_with(
    std::string session_id, std::string workspace_path, std::string prompt,
    std::shared_ptr<EndDigest> digest) const {
  // 1. The last action.
  if (digest && digest->last) {
    const events::SessionEvent& last = *digest->last;
    LastAction action{std::string(last.type_name()), hooks::redact_learned_text(hooks::summarize_event(last)), {}};
    bool loaded = false;
    auto change = [&](SessionMemory& m) {
      loaded = true;
      action.at = now_rfc3339();
      m.working_memory.last_action = action;
      return true;
    };
    auto updated = co_await SessionMemory::update(base_dir_, session_id, change);
    if (!updated && loaded) {
      logging::warn(kMemoryHooksLog, "memory: end session memory save failed", {{"error", updated.error().chain()}});
    }
  }

  // 2.-6. A skill, drawn from the masked text.
  std::optional<LearnedSkill> skill;
  if (digest) skill = digest->scan.skill(hooks::redact_learned_text(prompt));
  if (skill) redact_skill(*skill);

  bool project_loaded = false;
  std::optional<events::SkillExtracted> extracted;
  auto merge = [&](ProjectMemory& project) {
    project_loaded = true;
    if (!skill || skill->confidence < 60) return false;
    std::string name = skill->name;
    project.add_or_update_skill(std::move(*skill));
    // Name the skill as it is stored after the merge.
    for (const auto& stored : project.learned_skills) {
      if (stored.name == name) {
        extracted = events::SkillExtracted{session_id, stored.skill_id, stored.confidence, {}};
        break;
      }
    }
    project.touch();
    return true;
  };
  auto result = co_await ProjectMemory::update(base_dir_, workspace_path, merge);
  if (!result) {
    if (!project_loaded) {
      logging::warn(kMemoryHooksLog, "memory: project memory load at end failed", {{"error", result.error().chain()}});
    } else {
      logging::warn(kMemoryHooksLog, "memory: project memory save failed", {{"error", result.error().chain()}});
    }
    co_return std::vector<events::SessionEvent>{};
  }
  std::vector<events::SessionEvent> out;
  if (extracted) {
    extracted->at = now_rfc3339();
    out.push_back(std::move(*extracted));
  }
  co_return out;
}

boost::asio::awaitable<void> MemoryHooks::on_session_end_reduced(std::string session_id,
                                                                 std::vector<events::SessionEvent> session_events) const {
  const events::SessionEvent* last = hooks::last_action_event(session_events);
  if (!last) co_return;
  co_await reduced_with(std::move(session_id), std::string(last->type_name()));
}

boost::asio::awaitable<void> MemoryHooks::on_session_end_reduced_log(std::string session_id,
                                                                     fs::path events_file) const {
  auto job = [events_file = std::move(events_file)] {
    EndDigest digest = digest_log(events_file, false);
    return digest.last ? std::string(digest.last->type_name()) : std::string();
  };
  std::string tag = co_await async::run_blocking(std::move(job));
  if (tag.empty()) co_return;
  co_await reduced_with(std::move(session_id), std::move(tag));
}

boost::asio::awaitable<void> MemoryHooks::reduced_with(std::string session_id, std::string tag) const {
  auto change = [tag](SessionMemory& m) {
    m.working_memory.last_action = LastAction{tag, tag, now_rfc3339()};
    return true;
  };
  // A failure here changes nothing the session reports; it is dropped.
  (void)co_await SessionMemory::update(base_dir_, std::move(session_id), change);
}

}  // namespace korvane::memory
