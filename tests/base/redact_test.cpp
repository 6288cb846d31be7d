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
      {"quoted name is no assignment", "\"api_key\": \"abc\"", "\"api_key\": \"abc\""},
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
  };
  return table;
}

TEST(Redact, Table) {
  for (const auto& c : cases()) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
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
