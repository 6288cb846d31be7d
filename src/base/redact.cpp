#include "base/redact.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include <re2/re2.h>

namespace korvane::redact {
namespace {

// White space as Unicode defines it (RE2's \s covers ASCII only), written
// where the patterns say \s (outside a class) and \s (inside one).
constexpr std::string_view kSpaceChars =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

struct Rule {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// Expands \s and \S in a pattern to the Unicode white-space class.
std::string expand_space(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      ++i;
      if (n == 's') {
        if (in_class) out += kSpaceChars;
        else out.append("[").append(kSpaceChars).append("]");
      } else if (n == 'S' && !in_class) {
        out.append("[^").append(kSpaceChars).append("]");
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    if (c == '[' && !in_class) in_class = true;
    else if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// The words of a secret-looking name, for the expressions below.
constexpr std::string_view kNameWords = "TOKEN|SECRET|PASSWORD|PASSWD|APIKEY|API_KEY|API-KEY|AUTH_KEY|AUTHORIZATION";
// The names whose number is a secret too (not TOKEN: token counts are not).
constexpr std::string_view kNumberNameWords = "SECRET|PASSWORD|PASSWD|APIKEY|API_KEY|API-KEY|AUTH_KEY";

std::vector<Rule> compile() {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto make = [&opts](std::string_view pattern, std::string rewrite) {
    return Rule{std::make_unique<RE2>(expand_space(pattern), opts), std::move(rewrite)};
  };
  const std::string name = fmt::format("[A-Z0-9_.-]*(?:{})[A-Z0-9_.-]*", kNameWords);
  std::vector<Rule> rules;
  // A quoted secret-looking name given a quoted text, as JSON (also escaped
  // inside another JSON text) and Python write it; the quotes stay, so the
  // text around still parses.
  rules.push_back(make(fmt::format(R"re((?i)(\\"{}\\"\s*:\s*)\\"(?:[^"\\]|\\[^"])*\\")re", name),
                       R"re(\1\\"<redacted>\\")re"));
  rules.push_back(make(fmt::format(R"re((?i)("{}"\s*:\s*)"(?:[^"\\]|\\.)*")re", name), R"re(\1"<redacted>")re"));
  rules.push_back(make(fmt::format(R"re((?i)('{}'\s*:\s*)'(?:[^'\\]|\\.)*')re", name), R"re(\1'<redacted>')re"));
  // A password-like name given a number (a numeric password or PIN): the
  // number becomes the quoted mask, so the text around still parses. Names
  // of token counts ("max_tokens": 4096) keep their numbers.
  const std::string number = R"re(-?[0-9][0-9.eE+-]*)re";
  const std::string number_name = fmt::format("[A-Z0-9_.-]*(?:{})[A-Z0-9_.-]*", kNumberNameWords);
  rules.push_back(make(fmt::format(R"re((?i)(\\"{}\\"\s*:\s*){})re", number_name, number), R"re(\1\\"<redacted>\\")re"));
  rules.push_back(make(fmt::format(R"re((?i)("{}"\s*:\s*){})re", number_name, number), R"re(\1"<redacted>")re"));
  rules.push_back(make(fmt::format(R"re((?i)('{}'\s*:\s*){})re", number_name, number), R"re(\1'<redacted>')re"));
  // A secret-looking name assigned a value.
  rules.push_back(make(R"re((?i)([A-Z0-9_]*(?:TOKEN|SECRET|PASSWORD|APIKEY|API_KEY|AUTH_KEY)[A-Z0-9_]*)\s*[:=]\s*(\S+))re",
                       R"re(\1=<redacted>)re"));
  // The credential of a bearer authorization header.
  rules.push_back(make(R"re((?i)(Authorization\s*:\s*Bearer\s+)\S+)re", R"re(\1***)re"));
  // AWS access-key ids, also inside a longer run.
  rules.push_back(make(R"re(AKIA[A-Z0-9]{16})re", "AKIA***"));
  // PEM private-key blocks, each up to its own end line.
  rules.push_back(make(R"re((?s)-----BEGIN (?:[A-Z ]+ )?PRIVATE KEY-----.*?-----END (?:[A-Z ]+ )?PRIVATE KEY-----)re",
                       "***PRIVATE_KEY_REDACTED***"));
  // JSON web tokens.
  rules.push_back(make(R"re(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})re", "eyJ***.***.***"));
  // The password of URL user-info.
  rules.push_back(make(R"re(://([^:/?\s]+):([^@/?\s]+)@)re", R"re(://\1:***@)re"));
  // The credential of a basic authorization header.
  rules.push_back(make(R"re((?i)(Authorization\s*:\s*Basic\s+)\S+)re", R"re(\1***)re"));
  // GitHub tokens: personal, OAuth, app, user-to-server, refresh and
  // fine-grained.
  rules.push_back(make(R"re(\b(gh[pousr])_[A-Za-z0-9]{20,})re", R"re(\1_***)re"));
  rules.push_back(make(R"re(\bgithub_pat_[A-Za-z0-9_]{20,})re", "github_pat_***"));
  // Slack tokens.
  rules.push_back(make(R"re(\b(xox[abpr])-[A-Za-z0-9-]{10,})re", R"re(\1-***)re"));
  // OpenPGP private-key blocks, and a private-key block whose end line is
  // missing (cut off output): the key lines after its begin line. The begin
  // line stays, so a text masked line by line and masked again once joined
  // still finds the whole block.
  rules.push_back(make(R"re((?s)-----BEGIN PGP PRIVATE KEY BLOCK-----.*?-----END PGP PRIVATE KEY BLOCK-----)re",
                       "***PRIVATE_KEY_REDACTED***"));
  rules.push_back(make(R"re((-----BEGIN (?:[A-Z ]+ )?PRIVATE KEY(?: BLOCK)?-----)(?:\s*[A-Za-z0-9+/=:,-]{8,})+)re",
                       R"re(\1***PRIVATE_KEY_REDACTED***)re"));
  // JSON web tokens with short segments or no signature.
  rules.push_back(make(R"re(eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*)re", "eyJ***.***.***"));
  // A netrc password: the word after "password" that follows a machine,
  // default, login or account entry.
  rules.push_back(make(R"re((?i)(\b(?:(?:machine|login|account)\s+\S+|default)\s+(?:(?:login|account)\s+\S+\s+)*password[ \t]+)\S+)re",
                       R"re(\1***)re"));
  return rules;
}

const std::vector<Rule>& rules() {
  static const std::vector<Rule> compiled = compile();  // thread-safe one-time init
  return compiled;
}

// Whether `text` holds `word` (lower-case ASCII) in any ASCII letter case.
bool holds_folded(std::string_view text, std::string_view word) {
  const char first = word[0];
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if ((text[at] | 0x20) != first) continue;
    std::size_t i = 1;
    while (i < word.size() && (text[at + i] | (word[i] >= 'a' && word[i] <= 'z' ? 0x20 : 0)) == word[i]) ++i;
    if (i == word.size()) return true;
  }
  return false;
}

// Whether some rule could match: every rule needs one of these words (the
// first list in any letter case). Outside ASCII, case folding reaches
// further (the Kelvin sign folds to k): such a text always goes through the
// rules.
bool may_hold_secret(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  static constexpr std::string_view kFolded[] = {"token",   "secret",   "passw",         "apikey",
                                                 "api_key", "api-key",  "auth_key",      "authorization"};
  static constexpr std::string_view kExact[] = {"AKIA", "-----BEGIN", "eyJ", "://", "github_pat_", "xox"};
  for (auto word : kExact)
    if (text.find(word) != std::string_view::npos) return true;
  // GitHub's short prefixes: ghp_, gho_, ghu_, ghs_, ghr_.
  for (auto at = text.find("gh"); at != std::string_view::npos && at + 3 < text.size(); at = text.find("gh", at + 1))
    if (std::string_view("pousr").find(text[at + 2]) != std::string_view::npos && text[at + 3] == '_') return true;
  for (auto word : kFolded)
    if (holds_folded(text, word)) return true;
  return false;
}

}  // namespace

std::string redact_all_rules(std::string_view text) {
  std::string out(text);
  for (const auto& rule : rules()) {
    if (!rule.re->ok()) continue;  // the patterns are constants; checked by the tests
    RE2::GlobalReplace(&out, *rule.re, rule.rewrite);
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  if (!may_hold_secret(text)) return std::string(text);
  return redact_all_rules(text);
}

bool is_secret_name(std::string_view name) {
  static const RE2 re(fmt::format("(?i)(?:{})", kNameWords));
  return RE2::PartialMatch(name, re);
}

bool is_secret_number_name(std::string_view name) {
  static const RE2 re(fmt::format("(?i)(?:{})", kNumberNameWords));
  return RE2::PartialMatch(name, re);
}

json::Value redact_value(const json::Value& value) {
  if (value.is_string()) return json::Value(redact_secrets(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(redact_value(item));
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, item] : value.items()) {
      const bool secret = (item.is_string() && is_secret_name(key)) || (item.is_number() && is_secret_number_name(key));
      out[key] = secret ? json::Value("<redacted>") : redact_value(item);
    }
    return out;
  }
  return value;
}

}  // namespace korvane::redact
