/*
 * Finds, verifies and installs a newer release of the running program. The settings come first:
 * endpoint, public key, target and an optional authorization header are gathered into an Updater,
 * and a missing key turns updates off. A check fetches the JSON feed and compares versions; a
 * download fetches the file named for this target and verifies its Ed25519 signature before
 * handing out the bytes; the install step then writes them over the executable. The two coroutines
 * at the end run this chain on the blocking pool, and a restart is requested after a successful
 * install.
 */
#include "commands/updater_commands.hpp"

#include <stdlib.h>

#include <charconv>
#include <cstdlib>
#include <map>

#include <openssl/evp.h>

#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "base/fsutil.hpp"
#include "base/http_client.hpp"
#include "base/url_util.hpp"
#include "core/config.hpp"

namespace korvane::commands {

namespace fs = std::filesystem;

namespace {

// Joined to the default server URL, so the leading slash is needed. An overriding endpoint
// replaces the whole URL, including this path.
constexpr std::string_view kFeedPath = "/releases/latest.json";

// The signature is base64 text and covers the exact bytes served at `url`.
struct FeedPlatform {
  std::string url;
  std::string signature;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("url", s.url);
    f("signature", s.signature);
  }
};

// `platforms` is keyed by the names that updater_target() returns, such as `linux-x86_64`. Notes
// and publication date may be missing.
struct Feed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, FeedPlatform> platforms;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("version", s.version);
    f("notes", s.notes);
    f("pub_date", s.pub_date);
    f("platforms", s.platforms);
  }
};

// Empty text is not a number here, which lets callers reject empty version parts.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Signs and spaces are refused along with other non-digits, and so is a number too large for 64
// bits. `007` gives 7, while `+1` and `1a` give nothing.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty parts, so `1..2` gives three parts and empty text gives one. parse_version relies on
// this to notice stray dots. The parts are views into `s` and own nothing.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// The pre-release parts are views, so the text that was parsed must outlive the Version.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

// `v1.4.0-rc.2+b5` becomes 1, 4, 0 with the pre-release parts `rc` and `2`.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata goes first, because it may contain a dash: in `1.2.3+a-b` that dash must not
  // start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(text, '.');
  // Exactly three numbers are required, so `1.2` is unreadable rather than taken as `1.2.0`.
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto a = to_u64(parts[0]), b = to_u64(parts[1]), c = to_u64(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) {
    v.pre = split(pre, '.');
    for (auto id : v.pre) {
      if (id.empty()) return std::nullopt;
    }
  }
  return v;
}

// Compares instead of subtracting, since an unsigned difference would wrap around.
int cmp(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

std::optional<std::string> decode_base64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    // Line breaks and blanks are dropped, so wrapped base64 text is accepted. What remains must
    // come in groups of four.
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock writes three bytes for four characters and counts padding as zero bytes, so
  // the buffer is sized for that and the padding is cut off below. A 32-byte key is 44 characters
  // ending in one `=`: 33 bytes decoded, less 1. A 64-byte signature is 88 characters ending in
  // two: 66 less 2.
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (clean.back() == '=') ++pad;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// One value serves as both the connect and the overall timeout; download() raises the overall one
// afterwards.
http::ClientOptions updater_client(std::chrono::seconds timeout) {
  http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.proxy = http::ProxyKind::System;
  options.connect_timeout = timeout;
  options.timeout = timeout;
  return options;
}

// Scheme, host and port of a URL, for sending the feed's headers only to the
// feed's own origin.
std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = url_util::parse_absolute(url);
  if (!parsed) return std::nullopt;
  return url_util::scheme_lower(*parsed) + "://" + std::string(parsed->encoded_host_and_port());
}

// The feed and the signing key decide which code the updater installs: a
// variable of the environment may replace them in a debug build only.
std::optional<std::string> trusted_setting(const char* name, std::optional<std::string_view> built_in) {
  if constexpr (kUpdaterOverridesAllowed) {
    return env_or_build_var(name, built_in);
  } else {
    (void)name;
    if (!built_in) return std::nullopt;
    auto trimmed = url_util::trim_unicode_space(*built_in);
    // A blank built-in value counts as not set, so callers need to test for a missing value alone.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
}

}  // namespace

// The variable wins over the built-in value, and both are trimmed. A variable that is blank or not
// valid UTF-8 is passed over as if it were unset, so it cannot blank out a built-in value.
std::optional<std::string> env_or_build_var(const char* name, std::optional<std::string_view> built_in) {
  if (const char* raw = std::getenv(name)) {
    std::string_view value(raw);
    // Sanitizing changes ill-formed text, so an unchanged result means that the variable is valid
    // UTF-8.
    if (json::sanitize_utf8(value) == value) {
      auto trimmed = url_util::trim_unicode_space(value);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  if (built_in) {
    auto trimmed = url_util::trim_unicode_space(*built_in);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string configured_updater_auth_scheme() {
  return env_or_build_var(kUpdaterAuthSchemeEnv, "Bearer").value_or("Bearer");
}

std::string default_updater_endpoint() { return std::string(kDefaultServerUrl) + std::string(kFeedPath); }

std::string resolved_updater_endpoint() {
  // Kept in a named local because it is passed on as a view and also serves as the fallback.
  const std::string built_in = default_updater_endpoint();
  return trusted_setting(kUpdaterEndpointEnv, built_in).value_or(built_in);
}

// Fixed when the program is compiled, not read from the machine: a 32-bit build on a 64-bit system
// still asks for `linux-i686`. The text must match a key of the feed's platforms.
std::string updater_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

// Negative, zero or positive as `a` is older than, equal to or newer than `b`; nothing when either
// is unreadable. For example 1.0.0-alpha is below 1.0.0-alpha.1, then comes 1.0.0-beta, then
// 1.0.0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // With equal numbers, a version without a pre-release part is the finished one and ranks above
  // its pre-releases.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    auto x = va->pre[i], y = vb->pre[i];
    auto nx = to_u64(x), ny = to_u64(y);
    // Numeric parts compare as numbers: `rc.10` is newer than `rc.9`, which a text comparison
    // would reverse.
    if (nx && ny) {
      if (int c = cmp(*nx, *ny)) return c;
    } else if (nx || ny) {
      return nx ? -1 : 1;  // numeric identifiers sort first
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // The shared parts are equal, so the version with more of them is the newer one.
  return cmp(va->pre.size(), vb->pre.size());
}

// Rewrites an RFC 3339 time into the form reported to the pages: the hour loses its leading zero
// and the offset gains seconds. A time part of `T07:08:09.120Z` becomes `7:08:09.12 +00:00:00`.
std::optional<std::string> format_pub_date(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // The shortest accepted text is nineteen characters of date and time plus a `Z`, so the length
  // test above keeps these fixed positions inside the text.
  auto num = [&](std::size_t pos, std::size_t len) { return to_u64(t.substr(pos, len)); };
  auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
       second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // A second of 60 is let through for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::string fraction;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') fraction += t[i++];
    // A dot must be followed by one to nine digits, which is nanosecond precision at most.
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // A time without a fraction shows `.0`. The trimming above stops at one digit, so `.000` ends up
  // the same.
  if (fraction.empty()) fraction = "0";
  std::string offset;
  // The remainder must be the offset and nothing else, so trailing text makes the time unreadable.
  std::string_view rest = t.substr(i);
  if (rest == "Z" || rest == "z") {
    offset = "+00:00:00";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto oh = to_u64(rest.substr(1, 2)), om = to_u64(rest.substr(4, 2));
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = fmt::format("{}{:02}:{:02}:00", rest[0], *oh, *om);
  } else {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", *year, *month, *day, *hour, *minute, *second,
                     fraction, offset);
}

// Decodes both texts and checks their lengths before OpenSSL sees them: a raw Ed25519 key has 32
// bytes and a signature 64. The signature is checked over the whole of `data`.
Result<void> verify_release_signature(std::string_view pubkey, std::string_view signature, std::string_view data) {
  auto key = decode_base64(pubkey);
  if (!key || key->size() != 32) return fail("the update public key is not a base64 Ed25519 key");
  auto sig = decode_base64(signature);
  if (!sig || sig->size() != 64) return fail("the update signature is not a base64 Ed25519 signature");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (!pkey) return fail("the update public key is not a base64 Ed25519 key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the data goes in with one call.
  // Success is exactly 1; other values, negative ones included, count as failure. The chain ends
  // in a flag rather than a return so that both objects are freed on either outcome.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) return fail("the update's signature does not match its public key");
  return {};
}

// An empty answer means that there is nothing newer; an error means that the feed could not be
// fetched or understood. Nothing is downloaded here.
Result<std::optional<ReleaseInfo>> Updater::check() const {
  http::Request request;
  request.url = settings_.endpoint;
  request.headers = settings_.headers;
  request.headers.emplace_back("Accept", "application/json");
  auto response = http::send(updater_client(settings_.timeout), request);
  if (!response) return fail(std::move(response).error().context("fetching the release feed " + settings_.endpoint));
  // Status 204 is the server's way to say that there is no update. It has no body, so it must be
  // handled before the parsing.
  if (response->status == 204) return std::optional<ReleaseInfo>{};
  if (response->status < 200 || response->status > 299) {
    return failf("the release feed answered with status {}", response->status);
  }
  auto feed = json::record_from_text<Feed>(response->body, "struct Feed");
  if (!feed) return fail(std::move(feed).error().context("reading the release feed"));
  auto order = compare_versions(feed->version, settings_.current_version);
  if (!order) return failf("the release feed names an unreadable version `{}`", feed->version);
  // An equal or older version in the feed is no update, so the updater does not downgrade.
  if (*order <= 0) return std::optional<ReleaseInfo>{};
  // Looked up after the version comparison, so a feed without this target is an error only when
  // there is something newer to install.
  auto entry = feed->platforms.find(settings_.target);
  if (entry == feed->platforms.end()) {
    return failf("the release feed has no entry for the target `{}`", settings_.target);
  }
  ReleaseInfo release;
  release.current_version = settings_.current_version;
  release.version = feed->version;
  release.target = settings_.target;
  release.notes = feed->notes;
  if (feed->pub_date) {
    release.pub_date = format_pub_date(*feed->pub_date);
    // A missing date is accepted, but one that cannot be read fails the whole check.
    if (!release.pub_date) return failf("the release feed's pub_date `{}` is no RFC 3339 time", *feed->pub_date);
  }
  release.url = entry->second.url;
  release.signature = entry->second.signature;
  return std::optional<ReleaseInfo>(std::move(release));
}

// Takes what check() found and returns the file's bytes once the signature has been verified. The
// whole file is held in memory.
Result<std::string> Updater::download(const ReleaseInfo& release) const {
  auto parsed = url_util::parse_absolute(release.url);
  if (!parsed) return fail(Error(parsed.error().message()).context("downloading " + release.url));
  auto scheme = url_util::scheme_lower(*parsed);
  if (scheme != "https" && scheme != "http") return fail("downloading " + release.url + ": unsupported scheme");
  http::Request request;
  request.url = release.url;
  // The feed's headers (its authorization) go only to the feed's own origin.
  if (origin_of(release.url) == origin_of(settings_.endpoint)) request.headers = settings_.headers;
  auto options = updater_client(settings_.timeout);
  // A release file takes longer than a feed, so the whole transfer gets ten minutes. The connect
  // timeout stays as configured.
  options.timeout = std::chrono::minutes(10);
  auto response = http::send(options, request);
  if (!response) return fail(std::move(response).error().context("downloading " + release.url));
  if (response->status < 200 || response->status > 299) {
    return failf("downloading {}: status {}", release.url, response->status);
  }
  // Must come before the return: install() writes what it is given without a check of its own.
  KV_TRY(verify_release_signature(settings_.pubkey, release.signature, response->body));
  return std::move(response->body);
}

Result<void> Updater::install(const std::string& bytes, const fs::path& target) {
  // Mode 0755 keeps the new file executable, which the requested restart depends on.
  auto written = fsutil::write_atomic(target, bytes, {.mode = 0755, .sync_dir = true});
  if (!written) return fail(std::move(written).error().context("installing the update at " + target.string()));
  return {};
}

std::optional<std::string> resolved_updater_pubkey(const platform::AppHandle& app) {
  // A null app handle gives an empty key, which trusted_setting treats as not set.
  std::string built_in = app ? app->updater_pubkey() : std::string();
  return trusted_setting(kUpdaterPubkeyEnv, built_in);
}

// Gathers and checks the settings without contacting the server. A missing key, an unreadable
// endpoint or a scheme other than http and https is refused here, before a request is made.
Result<Updater> build_updater(const platform::AppHandle& app) {
  Updater::Settings settings;
  settings.endpoint = resolved_updater_endpoint();
  auto pubkey = resolved_updater_pubkey(app);
  if (!pubkey) return fail("auto-update public key is not configured for this build");
  settings.pubkey = *pubkey;
  settings.target = updater_target();
  auto parsed = url_util::parse_absolute(settings.endpoint);
  if (!parsed) return fail(parsed.error().message());
  auto scheme = url_util::scheme_lower(*parsed);
  if (scheme != "https" && scheme != "http") {
    return fail("unsupported update endpoint scheme `" + scheme + "`");
  }
  // The token has no built-in value. Without the variable the requests carry no authorization
  // header.
  if (auto token = env_or_build_var(kUpdaterAuthTokenEnv, std::nullopt)) {
    // The token never travels in clear text off this machine.
    if (!url_may_receive_credentials(settings.endpoint)) {
      return fail("refusing to send the update authorization to a non-https, non-loopback endpoint");
    }
    settings.headers.emplace_back("Authorization", configured_updater_auth_scheme() + " " + *token);
  }
  return Updater(std::move(settings));
}

// `latest` repeats the current version, so a page has a version to show although no feed was
// asked.
UpdateStatus disabled_update_status() {
  UpdateStatus s;
  s.enabled = false;
  s.current = std::string(kCurrentVersion);
  s.latest = std::string(kCurrentVersion);
  s.update_available = false;
  s.endpoint = resolved_updater_endpoint();
  s.target = updater_target();
  return s;
}

Result<fs::path> running_executable() {
  std::error_code ec;
  // The kernel's link names the running binary whatever the working directory or the command line
  // was.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(ec.message()).context("finding the running executable"));
  return exe;
}

boost::asio::awaitable<Result<UpdateStatus>> check_for_updates(platform::AppHandle app) {
  // A build without a key is a normal state and gets a status, while faulty settings beyond this
  // point are errors.
  if (!resolved_updater_pubkey(app)) co_return disabled_update_status();
  auto updater = build_updater(app);
  if (!updater) co_return fail(std::move(updater).error());
  // Named, not a temporary of the co_await expression: GCC 12 mishandles
  // lambda temporaries there.
  auto job = [u = *updater]() -> Result<std::optional<ReleaseInfo>> { return u.check(); };
  // The job works on its own copy of the updater, so the original is still there for the settings
  // read below.
  auto checked = co_await async::run_blocking(std::move(job));
  if (!checked) co_return fail(std::move(checked).error());
  UpdateStatus status;
  status.enabled = true;
  status.endpoint = updater->settings().endpoint;
  if (!*checked) {
    status.current = std::string(kCurrentVersion);
    status.latest = std::string(kCurrentVersion);
    status.target = updater->settings().target;
    co_return status;
  }
  // Refers into `checked`, which stays in the coroutine frame until the answer is returned.
  const ReleaseInfo& release = **checked;
  status.current = release.current_version;
  status.latest = release.version;
  status.update_available = true;
  status.target = release.target;
  status.notes = release.notes;
  status.pub_date = release.pub_date;
  co_return status;
}

// Asks the feed again instead of taking a release from an earlier check, so what gets installed is
// what the feed names now.
boost::asio::awaitable<Result<InstallUpdateResult>> install_update(platform::AppHandle app,
                                                                   std::optional<fs::path> install_path) {
  InstallUpdateResult result;
  if (!resolved_updater_pubkey(app)) co_return result;
  result.enabled = true;
  auto updater = build_updater(app);
  if (!updater) co_return fail(std::move(updater).error());
  // Check, download and install run as one blocking job, and a failure in one step ends it before
  // the next. An empty value means that there was nothing newer.
  auto job = [u = *updater, install_path]() -> Result<std::optional<std::string>> {
        auto checked = u.check();
        if (!checked) return fail(std::move(checked).error());
        if (!*checked) return std::optional<std::string>{};
        auto bytes = u.download(**checked);
        if (!bytes) return fail(std::move(bytes).error());
        fs::path target;
        // A given path is written instead of the running executable.
        if (install_path) {
          target = *install_path;
        } else {
          auto exe = running_executable();
          if (!exe) return fail(std::move(exe).error());
          target = *exe;
        }
        KV_TRY(Updater::install(*bytes, target));
        return std::optional<std::string>((*checked)->version);
  };
  auto installed = co_await async::run_blocking(std::move(job));
  if (!installed) co_return fail(std::move(installed).error());
  if (!*installed) co_return result;
  // Reached only when the new file is in place, so a failed or needless update does not restart
  // the program.
  app->request_restart();
  result.installed = true;
  result.version = **installed;
  result.restart_requested = true;
  co_return result;
}

}  // namespace korvane::commands
