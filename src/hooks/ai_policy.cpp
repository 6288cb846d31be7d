#include "hooks/ai_policy.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "core/config.hpp"

namespace korvane::hooks::ai_policy {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAiPolicyLog = "korvane_lib";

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

// Each policy's accepted hashes: one, or while a save is under way the new
// and the one before it (the file holds a text for one, a list for more).
using Trust = std::map<std::string, std::vector<std::string>>;

std::mutex& trust_reset_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& trust_reset_notice() {
  static std::function<void(const std::string&)> notice;
  return notice;
}

Result<void> trust_record_parses(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  if (!parsed->is_object()) return fail("the trust record is not an object");
  return {};
}

void set_aside_trust(const fs::path& file, bool locked);

// `locked`: the caller holds the record's lock.
Trust read_trust(bool locked = false) {
  Trust out;
  auto file = trust_file();
  if (!file) return out;
  // Only a record of this user that no one else may change is believed.
  struct stat st {};
  if (::lstat(file->c_str(), &st) != 0) return out;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    logging::warn(kAiPolicyLog, "ai_policy: ignoring a trust record that is not a private file of this user",
                  {{"path", file->string()}});
    return out;
  }
  auto text = fsutil::read_file_if_exists(*file);
  if (!text || !*text) return out;
  auto parsed = json::parse(**text);
  if (!parsed || !parsed->is_object()) {
    // Failing safe: a record of approvals that does not parse is not read in
    // part. It is kept aside and every project starts untrusted.
    set_aside_trust(*file, locked);
    return out;
  }
  for (const auto& member : parsed->members) {
    auto& hashes = out[std::string(member.key)];
    if (member.value.kind == json::Kind::String) {
      hashes.emplace_back(member.value.text);
    } else if (member.value.kind == json::Kind::Array) {
      for (const auto& item : member.value.items) {
        if (item.kind == json::Kind::String) hashes.emplace_back(item.text);
      }
    }
  }
  return out;
}

bool trusted(const Trust& trust, const std::string& key, const std::string& hash) {
  auto it = trust.find(key);
  return it != trust.end() && std::find(it->second.begin(), it->second.end(), hash) != it->second.end();
}

Result<void> write_trust(const Trust& trust) {
  auto file = trust_file();
  if (!file) return fail(std::move(file).error());
  KV_TRY(fsutil::create_dirs(file->parent_path(), fsutil::kPrivateDir));
  json::Value doc = json::Value::object();
  for (const auto& [key, hashes] : trust) {
    doc[key] = hashes.size() == 1 ? json::Value(hashes.front()) : json::Value(hashes);
  }
  return fsutil::write_atomic(*file, json::dump_pretty(doc), {.mode = fsutil::kPrivateFile});
}

// Holds the trust record's lock file (`<record>.lock`, an exclusive flock)
// for as long as it lives, so that saves of different repositories, in this
// process or another, never undo each other's entries.
class TrustLock {
 public:
  static Result<TrustLock> take(const fs::path& record) {
    fs::path path = record;
    path += ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(Error::from_errno(errno).context("opening " + path.string()));
    // Held only for one read and one small write: a lock still taken after
    // this long belongs to a process that is stuck.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return TrustLock(fd);
      if (errno != EWOULDBLOCK && errno != EINTR) {
        int err = errno;
        ::close(fd);
        return fail(Error::from_errno(err).context("locking " + path.string()));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::close(fd);
        return fail("locking " + path.string() + ": another process holds the trust record's lock");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  TrustLock(TrustLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TrustLock& operator=(TrustLock&&) = delete;
  ~TrustLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit TrustLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Moves a trust record that does not parse aside under the record's lock
// (a save's whole new file is never taken for it), and tells the person.
void set_aside_trust(const fs::path& file, bool locked) {
  std::optional<TrustLock> lock;
  if (!locked) {
    auto taken = TrustLock::take(file);
    if (!taken) {
      logging::warn(kAiPolicyLog, "ai_policy: a trust record that does not parse could not be kept aside",
                    {{"path", file.string()}, {"error", taken.error().chain()}});
      return;
    }
    lock.emplace(std::move(*taken));
  }
  auto kept = fsutil::move_aside_unparsed(file, "ai_policy: trust record", kAiPolicyLog, trust_record_parses);
  if (!kept || !*kept) return;
  std::lock_guard guard(trust_reset_mu());
  if (trust_reset_notice()) trust_reset_notice()((*kept)->string());
}

// One save at a time, from its first look at the file on disk to its last
// trust entry: in this process (the mutex) and across processes (the trust
// record's lock, held for the whole save). Two saves that interleaved could
// leave the record naming a text that is not the file, or one save's rename
// racing the other's; serialised, each lands whole and the last one wins.
class SaveLock {
 public:
  static Result<SaveLock> take() {
    auto file = trust_file();
    if (!file) return fail(std::move(file).error());
    KV_TRY(fsutil::create_dirs(file->parent_path(), fsutil::kPrivateDir));
    std::unique_lock in_process(mutex());
    auto across = TrustLock::take(*file);
    if (!across) return fail(std::move(across).error());
    return SaveLock(std::move(in_process), std::move(*across));
  }

 private:
  SaveLock(std::unique_lock<std::mutex> in_process, TrustLock across)
      : in_process_(std::move(in_process)), across_(std::move(across)) {}
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::unique_lock<std::mutex> in_process_;
  TrustLock across_;
};

// Sets the repository's accepted hashes; the caller holds the `SaveLock`.
Result<void> record_trust(const SaveLock&, const std::string& repo, std::vector<std::string> hashes) {
  auto trust = read_trust(/*locked=*/true);
  trust[key_of(repo)] = std::move(hashes);
  return write_trust(trust);
}

Result<std::optional<std::string>> read_policy_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  auto text = fsutil::read_file(path);
  if (!text) return fail(std::move(text).error().context("reading " + path));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

void on_trust_reset(std::function<void(const std::string& kept)> notice) {
  std::lock_guard guard(trust_reset_mu());
  trust_reset_notice() = std::move(notice);
}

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
  // Writes of this file cut short by a kill leave their temporary files here.
  fsutil::remove_stale_temps(dir, {fs::path(path).filename().string()});
  std::string text = json::to_pretty(policy);
  const std::string hash = sha256_hex(text);
  // The record lives in HOME, not beside the policy: the messages name it.
  auto record = trust_file();
  const std::string record_text = record ? record->string() : std::string("the trust record");
  auto held = SaveLock::take();
  if (!held) {
    return fail(std::move(held).error().context("recording the policy to save at " + path + " in " + record_text));
  }
  // The pair stays consistent whenever the process stops: the new hash is
  // recorded before the file is replaced, next to the hash of the policy it
  // replaces (when that one was trusted), and both are accepted until the
  // save has finished.
  std::vector<std::string> hashes{hash};
  if (auto current = read_policy_text(path); current && *current) {
    const std::string old = sha256_hex(**current);
    if (old != hash && trusted(read_trust(/*locked=*/true), key_of(repo), old)) hashes.push_back(old);
  }
  if (auto r = record_trust(*held, repo, hashes); !r) {
    return fail(std::move(r).error().context("recording the policy to save at " + path + " in " + record_text));
  }
  if (auto r = fsutil::write_atomic(path, text, {.mode = 0644}); !r) {
    return fail(std::move(r).error().context("writing " + path));
  }
  if (hashes.size() > 1) {
    if (auto r = record_trust(*held, repo, {hash}); !r) {
      return fail(std::move(r).error().context("recording the saved policy of " + path + " in " + record_text));
    }
  }
  return {};
}

Result<std::optional<AiPolicyConfig>> load_trusted(const std::string& repo) {
  std::string path = policy_path(repo);
  // Most repositories have no project policy: one look-up tells.
  if (struct stat st {}; ::lstat((fs::path(repo) / ".tamrel").c_str(), &st) != 0 && errno == ENOENT) {
    return std::optional<AiPolicyConfig>();
  }
  if (auto r = refuse_links(repo); !r) {
    logging::warn(kAiPolicyLog, "ai_policy: ignoring a project policy that is a symbolic link", {{"path", logging::outside(path)}});
    return fail(std::move(r).error().context("reading " + path));
  }
  auto text = read_policy_text(path);
  if (!text) return fail(std::move(text).error());
  if (!*text) return std::optional<AiPolicyConfig>();
  if (!trusted(read_trust(), key_of(repo), sha256_hex(**text))) {
    logging::warn(kAiPolicyLog, "ai_policy: ignoring a project policy that this app did not save",
                  {{"path", logging::outside(path)}});
    return std::optional<AiPolicyConfig>();
  }
  auto policy = parse(**text);
  if (!policy) return fail(std::move(policy).error().context("parsing " + path));
  return std::optional<AiPolicyConfig>(std::move(*policy));
}

}  // namespace korvane::hooks::ai_policy
