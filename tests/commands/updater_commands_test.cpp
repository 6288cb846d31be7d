// The updater commands against a release feed served by a local server, with
// releases signed by a key made for the test.
#include "commands/updater_commands.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "support/git_fixture.hpp"
#include "support/headless_loop.hpp"
#include "support/http_server.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;
using korvane::testing::HeadlessLoop;
using korvane::testing::HttpResponse;
using korvane::testing::HttpServer;
using korvane::testing::run_co;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;

// Encodes for the feed and the key variable. Base64 turns each started group of three bytes into
// four characters, so 32 bytes give 4 * (34 / 3) = 44 characters and 64 bytes give 88.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A fresh Ed25519 key pair: signs data, hands out its public key.
class SigningKey {
 public:
  SigningKey() {
    // key_ must be null when keygen runs: OpenSSL then allocates the key and stores it there. The
    // context is needed just for the generation and can be freed while the key lives on.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  // The object owns key_. The tests use each instance in place and do not copy it, so the key is
  // freed once.
  ~SigningKey() { EVP_PKEY_free(key_); }
  // Gives the raw 32-byte key in base64, 44 characters, without a PEM or DER wrapping. This is the
  // form that verify_release_signature and the public key variable take.
  std::string public_key() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return b64(raw);
  }
  // Signs the whole data in one call, since Ed25519 in OpenSSL has no update-then-final form. The
  // signature has a fixed size of 64 bytes, hence the buffer.
  std::string sign(const std::string& data) const {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument has to stay null: Ed25519 does its own hashing and OpenSSL refuses a
    // separate digest for it.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return b64(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Builds the feed's JSON text. The platform entry is keyed by updater_target(), so the feed fits
// whatever machine runs the tests.
std::string feed(const std::string& version, const std::string& url, const std::string& signature,
                 const char* pub_date = "2025-03-01T09:05:00Z") {
  Value v = {{"version", version}, {"notes", "Faster start"}, {"pub_date", pub_date}};
  v["platforms"][updater_target()] = {{"url", url}, {"signature", signature}};
  return v.dump();
}

class Updates : public ::testing::Test {
 protected:
  SigningKey key;
  HttpServer server;
  TempDir dir;
  HeadlessLoop loop;
  boost::asio::io_context ioc;
  // Members are built in the order of declaration, so the server and the key must stand above the
  // variables that take their address and public key from them.
  ScopedEnv endpoint{kUpdaterEndpointEnv, server.url() + "/releases/latest.json"};
  ScopedEnv pubkey{kUpdaterPubkeyEnv, key.public_key()};
  // Blank values cover a token or scheme set in the surrounding environment, which would otherwise
  // change the requests.
  ScopedEnv token{kUpdaterAuthTokenEnv, ""};
  ScopedEnv scheme{kUpdaterAuthSchemeEnv, ""};
  const std::string release = "#!/bin/sh\necho new release\n";

  // The signature comes in apart from the body, so that a test can serve bytes other than the
  // signed ones.
  void serve(const std::string& version, const std::string& body, const std::string& signature) {
    server.respond("GET", "/releases/latest.json", HttpResponse{200, feed(version, server.url() + "/dl/app", signature)});
    server.respond("GET", "/dl/app", HttpResponse{200, body, "application/octet-stream"});
  }
};

TEST(EnvOrBuildVar, Table) {
  // A variable holding nothing but white space counts as unset, so the built-in value is used,
  // trimmed as well. A blank built-in value counts as none.
  ScopedEnv blank("KORVANE_TEST_UPDATER_VAR", " \t ");
  EXPECT_EQ(env_or_build_var("KORVANE_TEST_UPDATER_VAR", " built "), "built");
  EXPECT_EQ(env_or_build_var("KORVANE_TEST_UPDATER_VAR", "  "), std::nullopt);
  EXPECT_EQ(env_or_build_var("KORVANE_TEST_UPDATER_VAR", std::nullopt), std::nullopt);
  // With both values present the environment wins, again trimmed.
  ScopedEnv set("KORVANE_TEST_UPDATER_VAR", "  value ");
  EXPECT_EQ(env_or_build_var("KORVANE_TEST_UPDATER_VAR", "built"), "value");
}

TEST(VersionOrder, Table) {
  struct Case {
    const char* a;
    const char* b;
    // The sign of a against b, or none when either text is not a full version. Numbers compare as
    // numbers, so 0.2.0 is below 0.10.0 and alpha.2 below alpha.10. A leading "v" and build
    // metadata make no difference, while "1.0" lacks its third part and has no order.
    std::optional<int> order;
  } cases[] = {
      {"0.1.5", "0.1.5", 0},   {"0.1.6", "0.1.5", 1},       {"0.2.0", "0.10.0", -1},
      {"v1.0.0", "0.9.9", 1},  {"1.0.0-beta", "1.0.0", -1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-rc.1", "1.0.0-beta", 1}, {"1.0.0+build.5", "1.0.0", 0}, {"1.0", "1.0.0", std::nullopt},
      {"one", "0.1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(PubDate, Table) {
  // The hour loses its leading zero, while minutes and seconds keep two digits. The fraction keeps
  // at least one digit and drops trailing zeros: .120 becomes .12, and a missing one becomes .0.
  EXPECT_EQ(format_pub_date("2025-03-01T09:05:00Z"), "2025-03-01 9:05:00.0 +00:00:00");
  EXPECT_EQ(format_pub_date("2025-12-31T23:59:58.120+02:30"), "2025-12-31 23:59:58.12 +02:30:00");
  EXPECT_EQ(format_pub_date("2025-01-02T00:00:07.000000001-05:00"), "2025-01-02 0:00:07.000000001 -05:00:00");
  // A well-formed text with an impossible month gives none, just like one that is no date.
  EXPECT_EQ(format_pub_date("2025-13-01T00:00:00Z"), std::nullopt);
  EXPECT_EQ(format_pub_date("yesterday"), std::nullopt);
}

TEST(ReleaseSignature, OnlyTheSignedBytesUnderTheKeyPass) {
  SigningKey key, other;
  std::string sig = key.sign("payload");
  EXPECT_TRUE(verify_release_signature(key.public_key(), sig, "payload"));
  EXPECT_FALSE(verify_release_signature(key.public_key(), sig, "payload!"));
  EXPECT_FALSE(verify_release_signature(other.public_key(), sig, "payload"));
  // Malformed input is a plain false, not a separate error. "AAAA" below is valid base64, but four
  // characters hold three bytes, too few for a key.
  EXPECT_FALSE(verify_release_signature(key.public_key(), "not base64", "payload"));
  EXPECT_FALSE(verify_release_signature("AAAA", sig, "payload"));
}

TEST_F(Updates, WithoutAPublicKeyNothingIsFetched) {
  // These two cover the fixture's values until the test ends. The blank endpoint makes the status
  // report the default address.
  ScopedEnv no_key(kUpdaterPubkeyEnv, "");
  ScopedEnv blank_endpoint(kUpdaterEndpointEnv, "   ");
  auto status = run_co(ioc, check_for_updates(loop.handle()));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, disabled_update_status());
  EXPECT_FALSE(status->enabled);
  EXPECT_EQ(status->endpoint, "https://korvane.app/releases/latest.json");
  // The running version is written out in several tests: here, in the feeds that offer nothing
  // newer and in the expected JSON. They have to change together, and 0.2.0 must stay above it.
  EXPECT_EQ(status->current, "0.1.5");
  EXPECT_EQ(status->latest, "0.1.5");
  auto install = run_co(ioc, install_update(loop.handle(), dir.path() / "app"));
  ASSERT_TRUE(install);
  // A disabled updater answers with the default result, as a success rather than an error.
  EXPECT_EQ(*install, InstallUpdateResult{});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Updates, NoNewerReleaseInstallsNothing) {
  serve("0.1.5", release, key.sign(release));
  auto status = run_co(ioc, check_for_updates(loop.handle()));
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_TRUE(status->enabled);
  EXPECT_FALSE(status->update_available);
  EXPECT_EQ(status->latest, status->current);
  // The feed does carry notes, but they are left out when its version is no newer.
  EXPECT_EQ(status->notes, std::nullopt);
  EXPECT_EQ(status->endpoint, server.url() + "/releases/latest.json");
  auto install = run_co(ioc, install_update(loop.handle(), dir.path() / "app"));
  ASSERT_TRUE(install);
  EXPECT_EQ(*install, (InstallUpdateResult{true, false, std::nullopt, false}));
  // The version decides before the download: the feed is read, the release itself is not
  // requested.
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/dl/app");
  EXPECT_FALSE(fs::exists(dir.path() / "app"));
}

TEST_F(Updates, NewerReleaseIsReportedThenInstalledAndRestarts) {
  serve("0.2.0", release, key.sign(release));
  auto status = run_co(ioc, check_for_updates(loop.handle()));
  ASSERT_TRUE(status) << status.error().chain();
  // The whole text is compared, so the names and order of the keys are fixed too. The date is the
  // feed's 2025-03-01T09:05:00Z after format_pub_date.
  EXPECT_EQ(json::to_text(*status),
            R"({"enabled":true,"current":"0.1.5","latest":"0.2.0","update_available":true,"endpoint":")" +
                server.url() + R"(/releases/latest.json","target":")" + updater_target() +
                R"(","notes":"Faster start","pub_date":"2025-03-01 9:05:00.0 +00:00:00"})");
  fs::path target = dir.path() / "app";
  korvane::testing::write_file(target, "old");
  auto install = run_co(ioc, install_update(loop.handle(), target));
  ASSERT_TRUE(install) << install.error().chain();
  EXPECT_EQ(*install, (InstallUpdateResult{true, true, "0.2.0", true}));
  EXPECT_EQ(fsutil::read_file(target).value(), release);
  // The downloaded bytes replace a program, so the owner must be able to execute the file for the
  // restart to work.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Joining waits for the loop to end, so the record is read after the loop's work is over.
  EXPECT_EQ(loop.join(), 0);
  EXPECT_TRUE(loop.shell()->record().restart_requested);
}

TEST_F(Updates, ABadSignatureInstallsNothing) {
  // The signature is genuine but covers the release without the added bytes. The old file must
  // survive with its content, and no restart may follow.
  serve("0.2.0", release + "tampered", key.sign(release));
  fs::path target = dir.path() / "app";
  korvane::testing::write_file(target, "old");
  auto install = run_co(ioc, install_update(loop.handle(), target));
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(), "the update's signature does not match its public key");
  EXPECT_EQ(fsutil::read_file(target).value(), "old");
  EXPECT_FALSE(loop.shell()->record().restart_requested);
}

TEST_F(Updates, AuthorizationHeaderOfTheFeed) {
  serve("0.1.5", release, key.sign(release));
  struct Case {
    const char* token;
    const char* scheme;
    // None means that the header must be absent. A blank scheme falls back to Bearer, and a scheme
    // without a token sends nothing.
    std::optional<std::string> header;
  } cases[] = {
      {"secret-1", "", "Bearer secret-1"},
      {"secret-2", "Token", "Token secret-2"},
      {"", "Token", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv t(kUpdaterAuthTokenEnv, c.token);
    ScopedEnv s(kUpdaterAuthSchemeEnv, c.scheme);
    // The server keeps its requests across the cases, so each case counts from here and expects
    // exactly one more.
    std::size_t before = server.requests().size();
    ASSERT_TRUE(run_co(ioc, check_for_updates(loop.handle())));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    auto it = requests.back().headers.find("authorization");
    if (c.header) {
      ASSERT_NE(it, requests.back().headers.end()) << c.token;
      EXPECT_EQ(it->second, *c.header);
    } else {
      EXPECT_EQ(it, requests.back().headers.end());
    }
  }
}

TEST_F(Updates, UnusableEndpointsAndFeeds) {
  {
    ScopedEnv bad(kUpdaterEndpointEnv, "not a url");
    auto c = run_co(ioc, check_for_updates(loop.handle()));
    auto i = run_co(ioc, install_update(loop.handle(), dir.path() / "app"));
    ASSERT_FALSE(c);
    ASSERT_FALSE(i);
    // Both commands reject the endpoint with the same message, before a request goes out.
    EXPECT_EQ(c.error().message(), i.error().message());
    EXPECT_TRUE(server.requests().empty());
  }
  {
    // The token never goes in clear text to another machine.
    ScopedEnv remote(kUpdaterEndpointEnv, "http://192.168.7.7/releases/latest.json");
    ScopedEnv t(kUpdaterAuthTokenEnv, "secret");
    auto c = run_co(ioc, check_for_updates(loop.handle()));
    ASSERT_FALSE(c);
  }
  // The version is newer, but an empty platform list leaves nothing to install here. That is an
  // error, not the answer "no update".
  server.respond("GET", "/releases/latest.json", HttpResponse{200, R"({"version": "0.2.0", "platforms": {}})"});
  auto no_entry = run_co(ioc, check_for_updates(loop.handle()));
  ASSERT_FALSE(no_entry);
  EXPECT_EQ(no_entry.error().message(), "the release feed has no entry for the target `" + updater_target() + "`");
  // This replaces the earlier answer for the same path. The body is not JSON, yet the error names
  // the status, so the status is judged before the body is decoded.
  server.respond("GET", "/releases/latest.json", HttpResponse{503, "down"});
  auto down = run_co(ioc, check_for_updates(loop.handle()));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "the release feed answered with status 503");
}

}  // namespace
}  // namespace korvane::commands
