/*
 * Keeps user-defined command-line tools in a JSON file and checks their definitions. Loading turns
 * a missing file into an empty list and otherwise parses the whole file or fails. Saving creates
 * the folder, moves a file that does not parse aside, and only then writes the new one.
 * Normalising derives an ASCII kind from the kind or name, and validating returns the first broken
 * rule as a message; the load and save functions call neither, so callers decide when to run them.
 * One UTF-8 decoder serves both the blank-name check and the quoting used in messages.
 */
#include "agents/custom_config.hpp"
#include "base/logging.hpp"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "base/fsutil.hpp"

static constexpr std::string_view kLogTarget = "korvane_lib::agents::custom_config";

namespace korvane::json {


// The result is an index into names, which UnitVariantCodec casts straight to the enum, so each
// names array must list its strings in the order of the enumerators. For CustomInputMode,
// "args_only" gives 1.
Result<std::size_t> read_unit_variant(const Node& n, const std::string_view* names, std::size_t count) {
  auto lookup = [&](std::string_view text) -> Result<std::size_t> {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == text) return i;
    }
    return fail(unknown_variant(text, names, count));
  };
  if (n.kind == Kind::String) return lookup(n.text);
  if (n.kind == Kind::Object) {
    // Checking the count first also guarantees that members[0] exists; an empty object and one
    // with two keys both stop here.
    if (n.members.size() != 1) {
      return failf("invalid length {}, expected map with a single key", n.members.size());
    }
    auto i = lookup(n.members[0].key);
    if (!i) return i;
    if (n.members[0].value.kind != Kind::Null) return fail(type_error(n.members[0].value, "unit variant"));
    return i;
  }
  return fail(type_error(n, "string or map"));
}

}  // namespace korvane::json

namespace korvane::agents {

namespace fs = std::filesystem;

namespace {

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Decodes one UTF-8 code point at `i`, advancing `i`. Invalid bytes decode as
// U+FFFD one byte at a time.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must keep i below s.size(), as this byte is read unchecked. Every path moves i by
  // at least one, so a loop over the text ends.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text gives U+FFFD for its lead byte alone; the bytes
  // after it are decoded by the next calls.
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E3 80 80 starts as 0x3, becomes 0xC0 and then 0x3000,
    // the ideographic space.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Empty text counts as blank. An invalid byte decodes to U+FFFD, which is no space, so a name
// holding one is not blank.
bool blank_after_trim(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_unicode_space(next_code_point(s, i))) return false;
  }
  return true;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<std::vector<CustomCliConfig>> load_from_path(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::vector<CustomCliConfig>{};
  auto text = fsutil::read_file(path);
  // Only the root cause is taken over, so a context added by read_file does not appear beside this
  // one.
  if (!text) return fail(Error(text.error().root()).context(fmt::format("reading {}", path.string())));
  auto file = json::from_text<CustomConfigFile>(*text);
  if (!file) return fail(std::move(file).error().context(fmt::format("parsing {}", path.string())));
  return std::move(file->adapters);
}

}  // namespace

// With an empty kind, the name "My Tool v2!" gives "custom:my-tool-v2". The prefix test makes a
// second call change nothing. Different names can end in the same kind, as "My Tool" and "my_tool"
// do; uniqueness is not checked here.
void CustomCliConfig::normalize() {
  if (kind.starts_with(kCustomKindPrefix)) return;
  // The source may be kind itself, so the slug is built apart and kind is assigned only at the
  // end.
  const std::string& source = kind.empty() ? name : kind;
  std::string slug;
  // Starting as if after a separator keeps leading punctuation from adding a dash.
  bool after_separator = true;
  for (char ch : source) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alpha(c)) {
      // Bit 0x20 turns an upper-case ASCII letter into lower case (0x41 to 0x61) and is already
      // set in a lower-case one.
      slug.push_back(static_cast<char>(c | 0x20));
      after_separator = false;
    } else if (is_ascii_digit(c)) {
      slug.push_back(ch);
      after_separator = false;
    } else if (!after_separator) {
      // Every byte of a multi-byte character is a separator too; the run
      // collapses into one "-" all the same.
      slug.push_back('-');
      after_separator = true;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A source without an ASCII letter or digit, such as a name written in Cyrillic, leaves nothing
  // to build on.
  if (slug.empty()) slug = "unnamed";
  kind = std::string(kCustomKindPrefix) + slug;
}

// Lengths are counted in bytes, not characters. The env map is sorted, so among several entries
// that break rules the one with the smallest key is reported.
std::optional<std::string> CustomCliConfig::validate() const {
  if (blank_after_trim(name)) return "name must not be empty";
  if (command.empty()) return "command must not be empty";
  // Process arguments are C strings, so a NUL inside would cut the text short.
  if (has_nul(command)) return "command must not contain NUL byte";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (has_nul(args[i])) return fmt::format("args[{}] must not contain NUL byte", i);
  }
  for (const auto& [key, value] : env) {
    if (key.empty()) return "env key must not be empty";
    // An environment entry is one KEY=value string, so a '=' inside the key would move the point
    // where it is split.
    if (key.find('=') != std::string::npos) return fmt::format("env key {} must not contain '='", quote_debug(key));
    if (has_nul(key)) return fmt::format("env key {} must not contain NUL byte", quote_debug(key));
    if (key.find_first_of(" \t\n\r") != std::string::npos) {
      return fmt::format("env key {} must not contain whitespace", quote_debug(key));
    }
    if (has_nul(value)) return fmt::format("env value for {} must not contain NUL byte", quote_debug(key));
  }
  // What a person types into a definition, bounded: one huge value would
  // make every later load, save and listing of the store slow for good.
  const auto longer = [](std::string_view what, std::string_view value, std::size_t max) -> std::optional<std::string> {
    if (value.size() <= max) return std::nullopt;
    return fmt::format("{} must be at most {} bytes (it has {})", what, max, value.size());
  };
  const CustomFieldBounds b;
  if (auto m = longer("kind", kind, b.kind)) return m;
  if (auto m = longer("name", name, b.name)) return m;
  if (auto m = longer("description", description.value_or(""), b.description)) return m;
  if (auto m = longer("command", command, b.command)) return m;
  if (args.size() > b.args) return fmt::format("args must hold at most {} arguments (it has {})", b.args, args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto m = longer(fmt::format("args[{}]", i), args[i], b.arg)) return m;
  }
  if (auto m = longer("working_dir", working_dir.value_or(json::PathOrId{}), b.working_dir)) return m;
  if (env.size() > b.env) return fmt::format("env must hold at most {} entries (it has {})", b.env, env.size());
  for (const auto& [key, value] : env) {
    if (auto m = longer("an env key", key, b.env_key)) return m;
    if (auto m = longer(fmt::format("env value for {}", quote_debug(excerpt(key, 64))), value, b.env_value)) return m;
  }
  return std::nullopt;
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

fs::path custom_config_path(const fs::path& dir) { return dir / kCustomConfigFileName; }

Result<std::vector<CustomCliConfig>> load_configs(const fs::path& dir) {
  return load_from_path(custom_config_path(dir));
}

Result<std::vector<CustomCliConfig>> load_configs() {
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(std::move(dir).error());
  return load_configs(*dir);
}

Result<void> save_configs(const fs::path& dir, const std::vector<CustomCliConfig>& configs) {
  fs::path path = custom_config_path(dir);
  if (path.has_parent_path()) {
    auto made = fsutil::create_dirs(path.parent_path(), fsutil::kPrivateDir);
    if (!made) return fail(std::move(made).error().context("creating config dir"));
  }

  // A file that does not load holds definitions the user wrote and this
  // save would discard: keep it beside the new file.
  auto kept = fsutil::move_aside_unparsed(path, "custom_config: custom definitions", kLogTarget,
                                         [](std::string_view existing) {
                                           // This is the same parse that loading uses, so a file
                                           // that load_configs can parse stays where it is. Only
                                           // success matters; the parsed value is dropped.
                                           return json::from_text<CustomConfigFile>(existing).map([](auto&&) {});
                                         });
  // Without a successful move the write below must not run, or it would replace the definitions it
  // was meant to keep.
  if (!kept) return fail(std::move(kept).error());

  CustomConfigFile file;
  file.adapters = configs;
  std::string text = json::to_pretty(file);
  auto written = fsutil::write_atomic(path, text, {.mode = fsutil::kPrivateFile, .sync_dir = true});
  if (!written) return fail(std::move(written).error().context(fmt::format("writing {}", path.string())));
  return {};
}

Result<void> save_configs(const std::vector<CustomCliConfig>& configs) {
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(std::move(dir).error());
  return save_configs(*dir, configs);
}

}  // namespace korvane::agents
