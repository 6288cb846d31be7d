#include "base/redact.hpp"

#include <array>
#include <memory>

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

std::array<Rule, 6> compile() {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto make = [&opts](std::string_view pattern, std::string rewrite) {
    return Rule{std::make_unique<RE2>(expand_space(pattern), opts), std::move(rewrite)};
  };
  return {
      // A secret-looking name assigned a value.
      make(R"((?i)([A-Z0-9_]*(?:TOKEN|SECRET|PASSWORD|APIKEY|API_KEY|AUTH_KEY)[A-Z0-9_]*)\s*[:=]\s*(\S+))",
           R"(\1=<redacted>)"),
      // The credential of a bearer authorization header.
      make(R"((?i)(Authorization\s*:\s*Bearer\s+)\S+)", R"(\1***)"),
      // AWS access-key ids, also inside a longer run.
      make(R"(AKIA[A-Z0-9]{16})", "AKIA***"),
      // PEM private-key blocks, each up to its own end line.
      make(R"((?s)-----BEGIN (?:[A-Z ]+ )?PRIVATE KEY-----.*?-----END (?:[A-Z ]+ )?PRIVATE KEY-----)",
           "***PRIVATE_KEY_REDACTED***"),
      // JSON web tokens.
      make(R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})", "eyJ***.***.***"),
      // The password of URL user-info.
      make(R"(://([^:/?\s]+):([^@/?\s]+)@)", R"(://\1:***@)"),
  };
}

const std::array<Rule, 6>& rules() {
  static const std::array<Rule, 6> compiled = compile();  // thread-safe one-time init
  return compiled;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  for (const auto& rule : rules()) {
    if (!rule.re->ok()) continue;  // the patterns are constants; checked by the tests
    RE2::GlobalReplace(&out, *rule.re, rule.rewrite);
  }
  return out;
}

}  // namespace korvane::redact
