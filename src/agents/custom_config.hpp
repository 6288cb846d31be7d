// User-defined agent tools: the definition record and `runtime_custom.json`.
//
// Definitions are written by hand or through the desktop commands and are
// precious: a file that cannot be loaded is never written over in place; the
// save that would replace it first moves it aside.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::agents {

// Stored and returned; launching treats both the same.
enum class CustomStartMode { one_shot, long_running };
// How the prompt reaches the tool: its standard input, or the last argument.
enum class CustomInputMode { stdin_, args_only };
// Stored and returned; every custom tool's output goes through the default parser.
enum class CustomOutputParser { plain, json_lines, ansi };

// Prefix of every normalised custom kind. Built-in kinds never hold a colon.
inline constexpr std::string_view kCustomKindPrefix = "custom:";

// The longest text each field of a definition may hold, in bytes (and the
// most entries of its lists): room for anything a person types.
struct CustomFieldBounds {
  std::size_t kind = 256;
  std::size_t name = 256;
  std::size_t description = 4096;
  std::size_t command = 4096;
  std::size_t args = 256;
  std::size_t arg = 16384;
  std::size_t working_dir = 4096;
  std::size_t env = 256;
  std::size_t env_key = 256;
  std::size_t env_value = 16384;
};

struct CustomCliConfig {
  json::PathOrId kind;
  std::string name;
  std::optional<std::string> description;
  std::string command;
  std::vector<std::string> args;
  std::optional<json::PathOrId> working_dir;
  std::map<std::string, std::string> env;
  CustomStartMode start_mode = CustomStartMode::one_shot;
  CustomInputMode input_mode = CustomInputMode::stdin_;
  CustomOutputParser output_parser = CustomOutputParser::plain;

  bool operator==(const CustomCliConfig&) const = default;

  // Gives the definition its runtime kind ("custom:" + slug of kind or name).
  // Only `kind` changes; a kind already starting with "custom:" is kept.
  void normalize();

  // The first rule the definition breaks, as a message; nullopt when valid.
  // After the rules of the form, each field's bound (`CustomFieldBounds`).
  std::optional<std::string> validate() const;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kind", s.kind);
    f("name", s.name);
    f("description", s.description);
    f("command", s.command);
    f("args", s.args, json::defaulted);
    f("working_dir", s.working_dir);
    f("env", s.env, json::defaulted);
    f("start_mode", s.start_mode, json::defaulted);
    f("input_mode", s.input_mode, json::defaulted);
    f("output_parser", s.output_parser, json::defaulted);
  }
};

// The root of `runtime_custom.json`.
struct CustomConfigFile {
  std::vector<CustomCliConfig> adapters;

  bool operator==(const CustomConfigFile&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("adapters", s.adapters, json::defaulted);
  }
};

inline constexpr std::string_view kCustomConfigFileName = "runtime_custom.json";

// `dir`/runtime_custom.json.
std::filesystem::path custom_config_path(const std::filesystem::path& dir);

// Reads the definitions from `dir`. No file gives an empty list. An unreadable
// file fails with the context "reading {path}", bad content with
// "parsing {path}" (the JSON reader's message as the cause); one bad
// definition fails the whole file.
Result<std::vector<CustomCliConfig>> load_configs(const std::filesystem::path& dir);
// The same in AppConfig::config_dir().
Result<std::vector<CustomCliConfig>> load_configs();

// Rewrites `dir`/runtime_custom.json (pretty, two-space indent, no final line
// feed) atomically, mode 0600, creating `dir` (0700) when missing. When the
// file present cannot be loaded it is first moved aside to
// `runtime_custom.json.corrupt-<UTC stamp>` and a warning is logged.
Result<void> save_configs(const std::filesystem::path& dir, const std::vector<CustomCliConfig>& configs);
// The same in AppConfig::config_dir().
Result<void> save_configs(const std::vector<CustomCliConfig>& configs);

// The key form used in validation messages: double-quoted, with quotes,
// backslashes and control characters escaped ("a\tb" -> "\"a\\tb\"").
std::string quote_debug(std::string_view text);

}  // namespace korvane::agents

namespace korvane::json {

template <>
struct EnumNames<agents::CustomStartMode> {
  static constexpr std::array<std::string_view, 2> names = {"one_shot", "long_running"};
};
template <>
struct EnumNames<agents::CustomInputMode> {
  static constexpr std::array<std::string_view, 2> names = {"stdin", "args_only"};
};
template <>
struct EnumNames<agents::CustomOutputParser> {
  static constexpr std::array<std::string_view, 3> names = {"plain", "json_lines", "ansi"};
};

// A mode is read from its string, or from an object whose one key is that
// string and whose value is null; it is always written as the string.
Result<std::size_t> read_unit_variant(const Node& n, const std::string_view* names, std::size_t count);

template <typename E>
struct UnitVariantCodec {
  template <typename W>
  static void write(W& w, E v) { w.string(enum_name(v)); }
  static Result<void> read(const Node& n, E& out) {
    auto i = read_unit_variant(n, EnumNames<E>::names.data(), EnumNames<E>::names.size());
    if (!i) return fail(std::move(i).error());
    out = static_cast<E>(*i);
    return {};
  }
};

template <>
struct Codec<agents::CustomStartMode> : UnitVariantCodec<agents::CustomStartMode> {};
template <>
struct Codec<agents::CustomInputMode> : UnitVariantCodec<agents::CustomInputMode> {};
template <>
struct Codec<agents::CustomOutputParser> : UnitVariantCodec<agents::CustomOutputParser> {};

}  // namespace korvane::json
