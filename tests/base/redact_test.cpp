#include "base/redact.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::redact {
namespace {

struct Case {
  std::string_view name;
  std::string input;
  std::string expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"empty", "", ""},
      {"no match", "plain text with a token word", "plain text with a token word"},
      {"password with colon and blanks", "db Password :  hunter2, next", "db Password=<redacted> next"},
      {"glued punctuation goes with the value", "password: \"abc\", more", "password=<redacted> more"},
      {"quoted json name keeps its quotes", "{\"api_key\": \"abc def\", \"n\": 1}",
       "{\"api_key\": \"<redacted>\", \"n\": 1}"},
      {"quoted name with escaped quotes in the value", "say \"db_password\":\"a\\\"b\" end",
       "say \"db_password\":\"<redacted>\" end"},
      {"escaped json inside a json text", "{\\\"Password\\\": \\\"hunter2\\\"}",
       "{\\\"Password\\\": \\\"<redacted>\\\"}"},
      {"single-quoted name", "{'client_secret': 'x y'}", "{'client_secret': '<redacted>'}"},
      {"quoted name with a number stays", "{\"input_tokens\": 1200}", "{\"input_tokens\": 1200}"},
      {"quoted authorization header value", "\"Authorization\": \"Basic dXNlcjpwYXNz\"",
       "\"Authorization\": \"<redacted>\""},
      {"basic header", "Authorization: Basic dXNlcjpwYXNz next", "Authorization: Basic *** next"},
      {"github tokens",
       "a ghp_0123456789abcdefghijABCDEFGHIJ012345 b gho_0123456789abcdefghij c "
       "ghs_0123456789abcdefghijKL d github_pat_11ABCDEFG0123456789_abcdefghijklmnop e",
       "a ghp_*** b gho_*** c ghs_*** d github_pat_*** e"},
      {"short gh_ word stays", "ghp_short and gh_pages", "ghp_short and gh_pages"},
      {"slack tokens", "xoxb-1234567890-abcdefghij xoxp-12-34-5678901234 xoxr-aaaaaaaaaaaa",
       "xoxb-*** xoxp-*** xoxr-***"},
      {"pgp private key block",
       "x\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----\ny",
       "x\n***PRIVATE_KEY_REDACTED***\ny"},
      {"private key cut off before its end line",
       "tail: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\nQyNTUxOQAAACBAAAAA",
       "tail: -----BEGIN OPENSSH PRIVATE KEY-----***PRIVATE_KEY_REDACTED***"},
      {"a lone begin line stays for the joined text", "-----BEGIN RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----"},
      {"unsigned jwt with short segments", "id eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0. ok", "id eyJ***.***.*** ok"},
      {"netrc password on one line", "machine api.example.com login me password hunter2\n",
       "machine api.example.com login me password ***\n"},
      {"netrc password on its own line", "machine h\n  login me\n  password s3cret\nmachine g",
       "machine h\n  login me\n  password ***\nmachine g"},
      {"password in prose stays", "the password is wrong", "the password is wrong"},
      {"name merely containing TOKEN", "MAX_TOKENS=4096 rest", "MAX_TOKENS=<redacted> rest"},
      {"separator across a line break", "CLIENT_SECRET:\n  s3cr3t tail", "CLIENT_SECRET=<redacted> tail"},
      {"bearer header, lower case", "authorization: bearer abc.def ok", "authorization: bearer *** ok"},
      {"bearer header", "Authorization:Bearer  xyz", "Authorization:Bearer  ***"},
      {"secret url masked by the first rule", "DB_SECRET=https://u:p@h/x", "DB_SECRET=<redacted>"},
      {"aws key inside a word", "keyAKIAABCDEFGHIJKLMNOPQRSTz", "keyAKIA***QRSTz"},
      {"aws key too short", "AKIAABCDEFGHIJKLMNO", "AKIAABCDEFGHIJKLMNO"},
      {"two pem blocks",
       "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nxyz\n-----END RSA PRIVATE KEY-----\nmid\n"
       "-----BEGIN PRIVATE KEY-----\nq\n-----END PRIVATE KEY-----\nz",
       "a\n***PRIVATE_KEY_REDACTED***\nmid\n***PRIVATE_KEY_REDACTED***\nz"},
      {"jwt", "t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop!",
       "t=eyJ***.***.***!"},
      {"jwt segment too short", "eyJabcdefghij.short.abcdefghijkl", "eyJabcdefghij.short.abcdefghijkl"},
      {"url password", "clone https://user:pa55@host/repo.git", "clone https://user:***@host/repo.git"},
      {"url without password", "clone https://user@host/repo.git", "clone https://user@host/repo.git"},
      {"unicode white space ends the value", "token=abc\u00a0def", "token=<redacted>\u00a0def"},
      {"number-valued password in json", R"({"password": 123456, "db_password":-7.5e3,"n":1})",
       R"({"password": "<redacted>", "db_password":"<redacted>","n":1})"},
      {"number-valued secret in escaped json", R"(msg="{\"client_secret\":  9876}")",
       R"(msg="{\"client_secret\":  \"<redacted>\"}")"},
      {"number-valued password, python quotes", "{'PASSWD': 4242}", "{'PASSWD': '<redacted>'}"},
      {"token counts keep their numbers", R"({"max_tokens": 4096, "input_tokens":12})",
       R"({"max_tokens": 4096, "input_tokens":12})"},
  };
  return table;
}

TEST(Redact, Table) {
  for (const auto& c : cases()) EXPECT_EQ(redact_secrets(redact_secrets(c.input)), c.expected) << "twice: " << c.name;
  for (const auto& c : cases()) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
}

// Leaving out the texts no expression can match changes nothing: every case
// of the table, each rule's trigger in other letter cases and places, texts
// outside ASCII whose case folding reaches the words (the Kelvin sign folds
// to k), and ordinary output.
TEST(Redact, TheShortCutGivesWhatEveryRuleGives) {
  std::vector<std::string> texts;
  for (const auto& c : cases()) texts.push_back(c.input);
  for (const char* t : {
           "step 42: compiling src/module_3.cpp -> obj/module_3.o", "1000000", "", "_", "gh_pages ghx_abc",
           "export ToKeN=abc", "my_api-key: zzz", "PASSWD=1", "\"Auth_Key\": 7", "aUtHoRiZaTiOn: BEARER x",
           "ghr_0123456789abcdefghijKLMNOP", "xoxa-1234567890abc", "https://a:b@c", "keyAKIAABCDEFGHIJKLMNOPQRST",
           "eyJabcdefghijk.eyJabcdefghijk.abcdefghijk", "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIB+abcdefgh",
           "TO\u212aEN=abc", "\u017fecret=abc", "pa\u017f\u017fword: hunter2", "caf\u00e9 token=1",
           "machine m login l password p", "github_pat_11ABCDEFG0123456789_abcdefghijklmnop"}) {
    texts.emplace_back(t);
  }
  for (const auto& t : texts) EXPECT_EQ(redact_secrets(t), redact_all_rules(t)) << t;
}

// The expressions are compiled once by whichever thread comes first; eight
// threads making their first call together all get the masked text.
TEST(Redact, FirstUseFromEightThreads) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        for (const auto& c : cases()) wrong[t] += redact_secrets(c.input) != c.expected;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace korvane::redact

namespace korvane::redact {
namespace {

// A member whose key names a secret loses its text whole, at any depth;
// other texts go through the text rules, keys and numbers stay.
TEST(Redact, JsonValueMasksSecretNamedMembers) {
  json::Value v = json::Value::parse(
      R"({"password":"hunter2","nested":{"Api_Key":"k-1","list":["token=abc","plain"]},)"
      R"("output_tokens":42,"note":"ok","x-api-key":"k2","pin_password":1234,"api_key":-5})");
  json::Value r = redact_value(v);
  EXPECT_EQ(r["password"], "<redacted>");
  EXPECT_EQ(r["nested"]["Api_Key"], "<redacted>");
  EXPECT_EQ(r["nested"]["list"][0], "token=<redacted>");
  EXPECT_EQ(r["nested"]["list"][1], "plain");
  EXPECT_EQ(r["output_tokens"], 42);
  EXPECT_EQ(r["note"], "ok");
  EXPECT_EQ(r["x-api-key"], "<redacted>");
  EXPECT_EQ(r["pin_password"], "<redacted>");
  EXPECT_EQ(r["api_key"], "<redacted>");
  EXPECT_TRUE(is_secret_name("GITHUB_TOKEN"));
  EXPECT_FALSE(is_secret_name("model"));
}

}  // namespace
}  // namespace korvane::redact
