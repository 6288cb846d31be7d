#include "hooks/ai_policy.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "core/config.hpp"

namespace korvane::hooks::ai_policy {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "korvane_lib";

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// `~/.korvane/trusted-project-policies.json`: canonical policy path → hash.
Result<fs::path> trust_file() {
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(std::move(dir).error());
  return *dir / "trusted-project-policies.json";
}

// The trust record's key of a repository's policy: the repository root as
// given (made absolute, its own links resolved) joined with the policy's
// place in it. Links inside the repository are never followed: a `.tamrel`
// that links to another project's folder is refused, not keyed as that
// project.
std::string key_of(const std::string& repo) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(repo, ec), ec);
  if (ec) root = fs::path(repo).lexically_normal();
  return (root / ".tamrel" / "ai-policy.json").string();
}

// A `.tamrel` folder or policy file that is a symbolic link is refused.
Result<void> refuse_links(const std::string& repo) {
  for (const fs::path& p : {fs::path(repo) / ".tamrel", fs::path(repo) / ".tamrel" / "ai-policy.json"}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail(p.string() + " is a symbolic link; a project policy must be a file of the project itself");
    }
  }
  return {};
}

std::map<std::string, std::string> read_trust() {
  std::map<std::string, std::string> out;
  auto file = trust_file();
  if (!file) return out;
  auto text = fsutil::read_file_if_exists(*file);
  if (!text || !*text) return out;
  auto parsed = json::from_text<std::map<std::string, std::string>>(**text);
  if (parsed) out = std::move(*parsed);
  return out;
}

Result<void> record_trust(const std::string& repo, const std::string& hash) {
  auto file = trust_file();
  if (!file) return fail(std::move(file).error());
  KV_TRY(fsutil::create_dirs(file->parent_path(), fsutil::kPrivateDir));
  auto trust = read_trust();
  trust[key_of(repo)] = hash;
  return fsutil::write_atomic(*file, json::to_pretty(trust), {.mode = fsutil::kPrivateFile});
}

Result<std::optional<std::string>> read_policy_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  auto text = fsutil::read_file(path);
  if (!text) return fail(std::move(text).error().context("reading " + path));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

std::string policy_path(const std::string& repo) { return (fs::path(repo) / ".tamrel" / "ai-policy.json").string(); }

Result<AiPolicyConfig> parse(std::string_view text) { return json::from_text<AiPolicyConfig>(text); }

Result<std::optional<AiPolicyConfig>> load(const std::string& repo) {
  std::string path = policy_path(repo);
  if (auto r = refuse_links(repo); !r) return fail(std::move(r).error().context("reading " + path));
  auto text = read_policy_text(path);
  if (!text) return fail(std::move(text).error());
  if (!*text) return std::optional<AiPolicyConfig>();
  auto policy = parse(**text);
  if (!policy) return fail(std::move(policy).error().context("parsing " + path));
  return std::optional<AiPolicyConfig>(std::move(*policy));
}

Result<void> save(const std::string& repo, const AiPolicyConfig& policy) {
  std::string path = policy_path(repo);
  if (auto r = refuse_links(repo); !r) return fail(std::move(r).error().context("writing " + path));
  fs::path dir = fs::path(path).parent_path();
  if (auto r = fsutil::create_dirs(dir, 0755); !r) return fail(std::move(r).error().context("creating " + dir.string()));
  std::string text = json::to_pretty(policy);
  if (auto r = fsutil::write_atomic(path, text, {.mode = 0644}); !r) {
    return fail(std::move(r).error().context("writing " + path));
  }
  if (auto r = record_trust(repo, sha256_hex(text)); !r) {
    return fail(std::move(r).error().context("recording the saved policy of " + path));
  }
  return {};
}

Result<std::optional<AiPolicyConfig>> load_trusted(const std::string& repo) {
  std::string path = policy_path(repo);
  if (auto r = refuse_links(repo); !r) {
    logging::warn(kTarget, "ai_policy: ignoring a project policy that is a symbolic link", {{"path", logging::outside(path)}});
    return fail(std::move(r).error().context("reading " + path));
  }
  auto text = read_policy_text(path);
  if (!text) return fail(std::move(text).error());
  if (!*text) return std::optional<AiPolicyConfig>();
  auto trust = read_trust();
  auto it = trust.find(key_of(repo));
  if (it == trust.end() || it->second != sha256_hex(**text)) {
    logging::warn(kTarget, "ai_policy: ignoring a project policy that this app did not save",
                  {{"path", logging::outside(path)}});
    return std::optional<AiPolicyConfig>();
  }
  auto policy = parse(**text);
  if (!policy) return fail(std::move(policy).error().context("parsing " + path));
  return std::optional<AiPolicyConfig>(std::move(*policy));
}

}  // namespace korvane::hooks::ai_policy
