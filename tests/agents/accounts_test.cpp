/*
 * Checks how the account signed in to an agent tool is worked out from the files the tool leaves
 * under a home folder. Most tests go through a fixture that lays such files under a temporary home
 * and passes that home explicitly; one goes through the HOME variable instead. The base64url
 * decoder, the hosts file scanner and the JSON reader are also called directly, since their edge
 * cases are easier to pin down alone. The tables overwrite the same few files case after case, so
 * each expectation rests on the text written just before it.
 */
#include "agents/accounts.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace korvane::agents {
using korvane::testing::write_file;

namespace {

namespace fs = std::filesystem;

// Encodes as the parts of a JWT are: base64 with "-" and "_" in place of "+" and "/", and no "="
// at the end. "hi" first becomes "aGk=" and leaves as "aGk".
std::string b64url(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for every started group of three bytes and then a
  // terminating NUL, hence the extra byte. Two input bytes need 4 * ((2 + 2) / 3) + 1 = 5.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts it off; the padding loop below would
  // otherwise see the NUL as the last character and strip nothing.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Only the payload varies between tests. The third part is filler that has to be present, because
// a token of two parts gives no account at all.
std::string jwt(std::string_view payload_json) {
  return b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(payload_json) + "." + b64url("signature-bytes");
}

class AccountTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Initialised from tmp, so it must stay declared after it: members are built in declaration
  // order.
  fs::path home = tmp.path() / "home";
  void SetUp() override { fs::create_directories(home); }
  // Passes the temporary home explicitly, so the result does not depend on the HOME of whoever
  // runs the tests.
  std::optional<std::string> account(std::string_view provider) { return korvane::agents::detect_account(provider, home); }
  void codex_auth(std::string_view text) { write_file(home / ".codex" / "auth.json", text); }
};

TEST_F(AccountTest, CodexTokenClaims) {
  struct Case {
    const char* what;
    std::string auth;
    std::optional<std::string> want;
  };
  // Starts with a comma because it is spliced in behind the closed "tokens" object.
  const std::string mode = R"(,"auth_mode":"chatgpt")";
  // The order of preference is a string email, then sub, then the auth mode in parentheses. An
  // empty email still counts as found, while a number is passed over. The auth mode stands in only
  // when the token could be read but held no usable claim, as with {"iat":1} or the array [1,2]. A
  // token that is malformed (wrong number of parts, padding, wrong alphabet, payload not JSON)
  // ends the search with nothing, even though the auth mode is there.
  const Case cases[] = {
      {"email first", R"({"tokens":{"id_token":")" + jwt(R"({"email":"a@b.c","sub":"u1"})") + R"("}})",
       "a@b.c"},
      {"sub without email", R"({"tokens":{"id_token":")" + jwt(R"({"sub":"user-17"})") + R"("}})", "user-17"},
      {"auth mode when no claim", R"({"tokens":{"id_token":")" + jwt(R"({"iat":1})") + R"("})" + mode + "}",
       "(chatgpt)"},
      {"empty email kept", R"({"tokens":{"id_token":")" + jwt(R"({"email":"","sub":"u1"})") + R"("}})", ""},
      {"non-string email skipped", R"({"tokens":{"id_token":")" + jwt(R"({"email":7,"sub":"u2"})") + R"("}})",
       "u2"},
      {"payload not an object", R"({"tokens":{"id_token":")" + jwt(R"([1,2])") + R"("})" + mode + "}",
       "(chatgpt)"},
      {"nothing at all", R"({"tokens":{"id_token":")" + jwt(R"({})") + R"("}})", std::nullopt},
      {"two parts", R"({"tokens":{"id_token":"aaa.)" + b64url(R"({"email":"x@y"})") + R"("})" + mode + "}",
       std::nullopt},
      {"four parts", R"({"tokens":{"id_token":")" + jwt(R"({"email":"x@y"})") + R"(.more"})" + mode + "}",
       std::nullopt},
      {"padded payload", R"({"tokens":{"id_token":"h.)" + b64url(R"({"email":"x@y.z"})") + R"(==.s"})" + mode + "}",
       std::nullopt},
      {"standard alphabet", R"({"tokens":{"id_token":"h.ab+/.s"})" + mode + "}", std::nullopt},
      {"payload not JSON", R"({"tokens":{"id_token":"h.)" + b64url("not json") + R"(.s"})" + mode + "}",
       std::nullopt},
      {"id_token not a string", R"({"tokens":{"id_token":5})" + mode + "}", std::nullopt},
      {"no tokens", R"({"auth_mode":"apikey"})", std::nullopt},
      {"auth file not JSON", "{tokens", std::nullopt},
  };
  for (const auto& c : cases) {
    codex_auth(c.auth);
    EXPECT_EQ(account("codex"), c.want) << c.what;
  }
  // The loop leaves its last text on disk, so the file has to go before the missing-file case can
  // be checked.
  fs::remove(home / ".codex" / "auth.json");
  EXPECT_EQ(account("codex"), std::nullopt) << "missing file";
}

TEST(Base64Url, StrictDecoding) {
  EXPECT_EQ(korvane::agents::decode_base64url(b64url("hello world!?")), "hello world!?");
  // These bytes encode to "__79", so the round trip covers the "_" that replaces "/".
  EXPECT_EQ(korvane::agents::decode_base64url(b64url("\xff\xfe\xfd")), "\xff\xfe\xfd");
  // The values 63, 62 and 60 give the bits 111111 111110 111100: two bytes, ff and ef, and two
  // spare bits that are zero.
  EXPECT_EQ(korvane::agents::decode_base64url("_-8"), "\xff\xef");
  EXPECT_EQ(korvane::agents::decode_base64url(""), "");
  EXPECT_EQ(korvane::agents::decode_base64url("aGk="), std::nullopt);   // padding
  EXPECT_EQ(korvane::agents::decode_base64url("aGk"), "hi");
  // Three characters carry 18 bits, two more than the two bytes need. "k" is 36 (100100) and
  // leaves 00 over; "l" is 37 (100101) and leaves 01, so accepting it would let two texts stand
  // for the same bytes.
  EXPECT_EQ(korvane::agents::decode_base64url("aGl"), std::nullopt);    // non-zero trailing bits
  EXPECT_EQ(korvane::agents::decode_base64url("aB"), std::nullopt);     // non-zero trailing bits
  EXPECT_EQ(korvane::agents::decode_base64url("aGVsb"), std::nullopt);  // impossible length
  EXPECT_EQ(korvane::agents::decode_base64url("aG k"), std::nullopt);   // outside the alphabet
}

TEST(GithubHosts, SectionRules) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::string> want;
  };
  // The expectations describe a scan by lines, not a YAML parser. An unindented line ending in a
  // colon opens a section, and one that does not leaves the section as it was; that is why "user:
  // x" at top level still counts for github.com, while a bare "user:" there opens a section of its
  // own. An empty user value does not end the search, so a later github.com section can still
  // supply the name.
  const Case cases[] = {
      {"plain", "github.com:\n    oauth_token: gho_secret\n    user: octocat\n    git_protocol: https\n", "octocat"},
      {"users list only", "github.com:\n    users:\n        octocat:\n            oauth_token: x\n", std::nullopt},
      {"users list then user", "github.com:\n    users:\n        mona:\n    user: mona\n", "mona"},
      {"enterprise host ignored", "ghe.example.com:\n    user: corp-user\n", std::nullopt},
      {"enterprise after github", "github.com:\n    user: first\nghe.example.com:\n    user: corp\n", "first"},
      {"quoted host and user", "\"github.com\":\n    user: \"quoted-user\"\n", "quoted-user"},
      {"single quotes", "'github.com':\n    user: 'single'\n", "single"},
      {"crlf lines", "github.com:\r\n    user: crlf\r\n", "crlf"},
      {"comments and blanks", "# hosts\n\ngithub.com:\n    # user: nope\n    user: real\n", "real"},
      {"empty user then later section", "github.com:\n    user:\nother:\n  x: 1\ngithub.com:\n  user: later\n",
       "later"},
      {"top-level line without colon keeps section", "github.com:\nstray line\n    user: kept\n", "kept"},
      {"user with no space", "github.com:\n\tuser:tabbed\n", "tabbed"},
      {"top-level user line without colon at the end", "github.com:\nuser: x\n", "x"},
      {"top-level line ending in a colon opens a section", "github.com:\nuser:\n  user: y\n", std::nullopt},
      {"host colons stripped", "github.com::\n  user: colons\n", "colons"},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(korvane::agents::github_user_from_hosts(c.text), c.want) << c.what;
}

TEST_F(AccountTest, CopilotReadsBothHostsFiles) {
  const fs::path first = home / ".config" / "gh" / "hosts.yml";
  const fs::path second = home / "Library" / "Application Support" / "GitHub CLI" / "hosts.yml";
  // The files appear in reverse order of preference: the second alone, then a first file without a
  // user, then one that is not UTF-8, then a good one. The second stays in place throughout, so
  // the last step shows that a usable first file wins.
  EXPECT_EQ(account("copilot"), std::nullopt);
  write_file(second, "github.com:\n    user: from-second\n");
  EXPECT_EQ(account("copilot"), "from-second");
  write_file(first, "github.com:\n    users:\n      x:\n");
  EXPECT_EQ(account("copilot"), "from-second") << "first file gives nothing";
  write_file(first, "github.com:\n    user: \xff\xfe\n");
  EXPECT_EQ(account("copilot"), "from-second") << "first file not UTF-8";
  write_file(first, "github.com:\n    user: from-first\n");
  EXPECT_EQ(account("copilot"), "from-first");
}

TEST_F(AccountTest, GeminiHermesOpenclaw) {
  const fs::path gemini = home / ".gemini" / "google_accounts.json";
  const fs::path hermes = home / ".hermes" / "auth.json";
  const fs::path openclaw = home / ".openclaw" / "identity" / "device.json";
  struct Case {
    const char* provider;
    fs::path file;
    const char* text;
    std::optional<std::string> want;
  };
  // For gemini an empty "active" is no account, unlike the empty email of a codex token. Hermes
  // falls back to the provider list only when it holds a single entry, since two would be
  // ambiguous. The openclaw id is cut to eight characters, not bytes: nine two-byte letters come
  // back as eight, 16 bytes long. Texts with a \xff or \xc3 escape are ordinary literals because a
  // raw string would keep the backslash as it is.
  const Case cases[] = {
      {"gemini", gemini, R"({"active":"me@example.com","old":["x"]})", "me@example.com"},
      {"gemini", gemini, R"({"active":""})", std::nullopt},
      {"gemini", gemini, R"({"active":null})", std::nullopt},
      {"gemini", gemini, R"(["active"])", std::nullopt},
      {"gemini", gemini, "{\"active\":\"a\xff\"}", std::nullopt},
      {"hermes", hermes, R"({"active_provider":"nous","providers":{"a":{},"b":{}}})", "nous"},
      {"hermes", hermes, R"({"active_provider":"","providers":{"openrouter":{"key":"k"}}})", "openrouter"},
      {"hermes", hermes, R"({"providers":{"a":{},"b":{}}})", std::nullopt},
      {"hermes", hermes, R"({"providers":[]})", std::nullopt},
      {"openclaw", openclaw, R"({"deviceId":"0123456789abcdef"})", "device:01234567"},
      {"openclaw", openclaw, R"({"deviceId":"abcde"})", "device:abcde"},
      {"openclaw", openclaw, R"({"deviceId":""})", "device:"},
      {"openclaw", openclaw, "{\"deviceId\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}",
       "device:\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"openclaw", openclaw, R"({"deviceId":42})", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(c.file, c.text);
    EXPECT_EQ(account(c.provider), c.want) << c.provider << " " << c.text;
  }
}

TEST_F(AccountTest, ProvidersWithoutRuleAndNoHome) {
  codex_auth(R"({"tokens":{"id_token":")" + jwt(R"({"email":"a@b.c"})") + R"("}})");
  write_file(home / ".gemini" / "google_accounts.json", R"({"active":"g@x"})");
  // The codex and gemini files exist at this point, so a loose match of the provider name, by case
  // or by suffix, would return an account here.
  for (const char* p : {"claude", "cursor", "kimi", "user:codex", "Codex", ""}) {
    EXPECT_EQ(account(p), std::nullopt) << p;
  }

  const char* saved = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv gave. Afterwards the
  // pointer is only tested for null.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(korvane::agents::detect_account("codex"), "a@b.c");
  EXPECT_EQ(korvane::agents::detect_account("gemini"), "g@x");
  ::unsetenv("HOME");
  EXPECT_EQ(korvane::agents::detect_account("codex"), std::nullopt);
  EXPECT_EQ(korvane::agents::detect_account("gemini"), std::nullopt);
  ::setenv("HOME", "", 1);
  // An empty HOME gives no account, just like an unset one.
  EXPECT_EQ(korvane::agents::detect_account("codex"), std::nullopt);
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(AccountTest, ReadJsonRepeatedKeyLastWinsAndBadFiles) {
  write_file(home / "a.json", R"({"k":1,"k":2})");
  auto v = korvane::agents::read_json(home / "a.json");
  ASSERT_TRUE(v);
  // A repeated key is accepted here and the later value wins.
  EXPECT_EQ((*v)["k"], 2);
  write_file(home / "b.json", "{} trailing");
  EXPECT_FALSE(korvane::agents::read_json(home / "b.json"));
  EXPECT_FALSE(korvane::agents::read_json(home / "missing.json"));
  // On Linux a directory can be opened for reading and fails only at the read itself, so a
  // successful open alone would not prove there is a file.
  fs::create_directories(home / "dir.json");
  EXPECT_FALSE(korvane::agents::read_json(home / "dir.json"));
}

}  // namespace
}  // namespace korvane::agents
