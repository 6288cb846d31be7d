/*
 * Holds the built-in judge policy and reads and writes the user's own one as JSON in
 * `hook-policy.json` under the config folder. The defaults are the base of every parse, so a
 * partial file yields a complete policy. Loading and saving share that one parser: text that
 * `load` reports as an error is also what `save` treats as unparsed. No policy is cached here, so
 * each `load` goes back to the disk.
 */
#include "hooks/hook_policy.hpp"

#include <sys/stat.h>

#include "base/fsutil.hpp"
#include "core/config.hpp"

namespace korvane::hooks {

namespace {

constexpr std::string_view kHookPolicyLog = "korvane_lib::hook_policy";

constexpr const char* kDefaultPrompt =
    "You are reviewing a tool-call request from a coding CLI running in an unstructured raw terminal session. No "
    "project-specific policy is configured for this workspace. Be conservative: approve routine, clearly-safe "
    "operations (reading files, running tests, non-destructive git commands, etc.) and decline anything destructive, "
    "irreversible, or that touches credentials/secrets/production systems.";
constexpr const char* kDefaultGuidance =
    "This is a raw terminal session with no project-specific judge policy configured. When uncertain, escalate "
    "rather than guessing.";

}  // namespace

HookPolicyConfig HookPolicyConfig::defaults() {
  HookPolicyConfig c;
  c.version = 1;
  c.system_prompt = kDefaultPrompt;
  // Filled by position, so the values must stay in the member order of `JudgePolicyData`.
  c.judge_policy = JudgePolicyData{0.85, false, true, "escalate", std::string(kDefaultGuidance)};
  c.trusted_rules = TrustedRuleConfig::absent();
  return c;
}

namespace hook_policy {

Result<HookPolicyConfig> parse(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(std::move(node).error());
  // Missing keys take the built-in policy's values, whole.
  HookPolicyConfig out = HookPolicyConfig::defaults();
  if (node->kind == json::Kind::Array) {
    // The array form lists the values in field order; missing trailing ones keep the built-in values.
    if (node->items.size() > 4) return failf("invalid length {}, expected at most 4 elements", node->items.size());
    // Holds the first element's failure; once it is set, the visitor still runs for later fields
    // but reads nothing more.
    Result<void> status;
    std::size_t index = 0;
    HookPolicyConfig::fields(out, [&](std::string_view, auto& member, auto...) {
      using M = std::remove_cvref_t<decltype(member)>;
      const std::size_t i = index++;
      // With two elements, indexes 0 and 1 are read and fields 2 and 3 keep their defaults; an
      // empty array changes nothing.
      if (status && i < node->items.size()) status = json::Codec<M>::read(node->items[i], member);
    });
    KV_TRY(status);
  } else {
    json::RecordReader reader;
    json::register_fields(reader, out);
    KV_TRY(reader.read(*node));
  }
  return out;
}

Result<HookPolicyConfig> load() {
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(std::move(dir).error());
  auto path = *dir / "hook-policy.json";
  struct stat st {};
  // Having no file yet is a normal state and gives the defaults, whereas a file that can't be read
  // or parsed is an error, not a silent fallback.
  if (::stat(path.c_str(), &st) != 0) return HookPolicyConfig::defaults();
  auto text = fsutil::read_file(path);
  if (!text) return fail(std::move(text).error().context("reading " + path.string()));
  auto policy = parse(*text);
  if (!policy) return fail(std::move(policy).error().context("parsing " + path.string()));
  return policy;
}

Result<std::optional<std::filesystem::path>> save(const HookPolicyConfig& policy) {
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(std::move(dir).error());
  auto path = *dir / "hook-policy.json";
  if (auto r = fsutil::create_dirs(*dir, fsutil::kPrivateDir); !r) {
    return fail(std::move(r).error().context("creating " + dir->string()));
  }
  // A person's rules that no longer parse are kept, not replaced unseen.
  auto kept = fsutil::move_aside_unparsed(path, "hook policy", kHookPolicyLog, [](std::string_view existing) {
    // Only success or failure matters to the check, so the parsed policy is dropped.
    return parse(existing).map([](auto&&) {});
  });
  if (!kept) return fail(std::move(kept).error().context("writing " + path.string()));
  if (auto r = fsutil::write_atomic(path, json::to_pretty(policy), {.mode = fsutil::kPrivateFile}); !r) {
    return fail(std::move(r).error().context("writing " + path.string()));
  }
  return std::move(*kept);
}

}  // namespace hook_policy
}  // namespace korvane::hooks
