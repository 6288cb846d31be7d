/*
 * Exercises custom CLI definitions from the in-memory struct to the file on disk. The first tests
 * build a config with make, run normalize or validate on it, and compare the derived kind or the
 * first reported problem with a table. The file tests then push lists through save_configs and
 * load_configs in a temporary folder, checking the exact bytes, the permission bits, the error
 * context and what becomes of a file that does not parse. Tests that need broken or unusual
 * content write runtime_custom.json directly, so the loader sees text that save_configs would not
 * produce. The last test changes HOME for the whole process and has to put it back before it
 * asserts.
 */
#include "agents/custom_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "support/temp_dir.hpp"

namespace korvane::agents {
namespace {

namespace fs = std::filesystem;

using korvane::testing::TempDir;

// The stream closes when the function returns, so the text is on disk before the caller loads it.
// Binary mode keeps the bytes as given, which matters where a test compares the file with its text
// afterwards.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A failed read is recorded but does not stop the test. The empty string returned then makes the
// caller's own comparison fail too, unless it expects empty text. The error is touched only on
// failure, since gtest evaluates the streamed message only then.
std::string read_text(const fs::path& p) {
  auto r = fsutil::read_file(p);
  EXPECT_TRUE(r) << r.error().chain();
  return r ? *r : std::string();
}

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky,
// so a regular file and a folder can both be compared with plain octal modes. If stat fails, the
// zeroed struct gives mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Fields not set here keep the defaults of the struct, and several tests rely on that. An empty
// kind is allowed, so that normalize has something to derive.
korvane::agents::CustomCliConfig make(std::string kind, std::string name, std::string command = "tool") {
  korvane::agents::CustomCliConfig c;
  c.kind = std::move(kind);
  c.name = std::move(name);
  c.command = std::move(command);
  return c;
}

// ---------------------------------------------------------------------------
// normalize

TEST(CustomCliConfigNormalize, SlugTable) {
  struct Case {
    // With an empty kind the slug comes from the name; otherwise the kind is used and the name is
    // ignored.
    std::string kind, name, want;
  };
  // Tracing "a--b ": the two dashes collapse into one and the trailing space is dropped, giving
  // custom:a-b. The prefix test is case-sensitive: "Custom:x" does not count as prefixed, so it is
  // slugged to custom-x and then prefixed, while "custom:Keep Me AS IS" and even a bare "custom:"
  // stay untouched. When nothing usable remains, as with "!!!", the slug is "unnamed".
  const Case cases[] = {
      {"", "My Tool!", "custom:my-tool"},
      {"Claude Code", "x", "custom:claude-code"},
      {"a--b ", "x", "custom:a-b"},
      {"MyTool2", "x", "custom:mytool2"},
      {"Custom:x", "x", "custom:custom-x"},
      {"custom:Keep Me AS IS", "x", "custom:Keep Me AS IS"},
      {"custom:", "x", "custom:"},
      {"\xC3\xA9lan", "x", "custom:lan"},             // élan: the é is a separator, dropped at the start
      {"caf\xC3\xA9 au lait", "x", "custom:caf-au-lait"},  // a multi-byte separator collapses like one
      {"", "!!!", "custom:unnamed"},
      {"", "", "custom:unnamed"},
      {"", "   ", "custom:unnamed"},
      {"--x--", "ignored", "custom:x"},
      {"aider", "Aider Chat", "custom:aider"},
  };
  for (const auto& c : cases) {
    auto cfg = make(c.kind, c.name);
    cfg.normalize();
    EXPECT_EQ(cfg.kind, c.want) << "kind=" << c.kind << " name=" << c.name;
    EXPECT_EQ(cfg.name, c.name) << "the name never changes";
  }
}

TEST(CustomCliConfigNormalize, OnlyKindChanges) {
  auto cfg = make("", "Tool", "/bin/x");
  cfg.args = {"-a"};
  cfg.env = {{"K", "V"}};
  cfg.working_dir = "/w";
  // Comparing a patched copy of the whole struct, rather than fields one by one, also catches a
  // change to a field this test does not name, as long as equality covers it.
  auto before = cfg;
  cfg.normalize();
  before.kind = "custom:tool";
  EXPECT_EQ(cfg, before);
}

// ---------------------------------------------------------------------------
// validate

TEST(CustomCliConfigValidate, RulesAndMessages) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    korvane::agents::CustomCliConfig cfg;
    // No value means the config is valid; otherwise this is the full message, compared exactly.
    std::optional<std::string> want;
  };
  // Starts from a valid config and applies one edit, so a reported problem can come only from that
  // edit. The generic parameter lets each row pass its own lambda.
  auto with = [](auto edit) {
    auto c = make("custom:t", "Tool", "tool");
    edit(c);
    return c;
  };
  // Rows with two faults fix the order of the checks: name before command, args before env, and
  // within an env key '=' before whitespace. The s suffix keeps the bytes after an embedded NUL;
  // without it "to\0ol" would end at "to". The literal "A\xC2\xA0" "B" is split because B is a hex
  // digit and would otherwise join the escape. Limits are inclusive: a description of 4096 bytes
  // passes and 4097 fails.
  const Case cases[] = {
      {"valid", with([](auto&) {}), std::nullopt},
      {"empty name", with([](auto& c) { c.name = ""; }), "name must not be empty"},
      {"ascii blank name", with([](auto& c) { c.name = " \t\n"; }), "name must not be empty"},
      // U+3000 ideographic space and U+00A0 no-break space are Unicode whitespace.
      {"unicode blank name", with([](auto& c) { c.name = "\xE3\x80\x80\xC2\xA0"; }), "name must not be empty"},
      {"name before command", with([](auto& c) { c.name = " "; c.command = ""; }), "name must not be empty"},
      {"command of one space", with([](auto& c) { c.command = " "; }), std::nullopt},
      {"empty command", with([](auto& c) { c.command = ""; }), "command must not be empty"},
      {"NUL in command", with([](auto& c) { c.command = "to\0ol"s; }), "command must not contain NUL byte"},
      {"NUL in third arg", with([](auto& c) { c.args = {"a", "b", "c\0"s, "d\0"s}; }),
       "args[2] must not contain NUL byte"},
      {"empty env key", with([](auto& c) { c.env = {{"", "v"}}; }), "env key must not be empty"},
      {"env key with space", with([](auto& c) { c.env = {{"MY KEY", "v"}}; }),
       "env key \"MY KEY\" must not contain whitespace"},
      {"env key with tab", with([](auto& c) { c.env = {{"A\tB", "v"}}; }),
       "env key \"A\\tB\" must not contain whitespace"},
      {"env key with form feed passes", with([](auto& c) { c.env = {{"A\fB", "v"}}; }), std::nullopt},
      {"env key with no-break space passes", with([](auto& c) { c.env = {{"A\xC2\xA0" "B", "v"}}; }),
       std::nullopt},
      {"'=' wins over space", with([](auto& c) { c.env = {{"A= B", "v"}}; }),
       "env key \"A= B\" must not contain '='"},
      {"NUL in env key", with([](auto& c) { c.env = {{"A\0B"s, "v"}}; }),
       "env key \"A\\0B\" must not contain NUL byte"},
      {"NUL in env value", with([](auto& c) { c.env = {{"K\"\\", "v\0"s}}; }),
       "env value for \"K\\\"\\\\\" must not contain NUL byte"},
      {"arg before env", with([](auto& c) { c.args = {"\0"s}; c.env = {{"", ""}}; }),
       "args[0] must not contain NUL byte"},
      {"kind, description, working_dir unchecked",
       with([](auto& c) { c.kind = "\0"s; c.description = "\0"s; c.working_dir = "\0"s; }), std::nullopt},
      // Each field a person types is bounded, past the rules above.
      {"10 MB kind", with([](auto& c) { c.kind = std::string(10 << 20, 'k'); }),
       "kind must be at most 256 bytes (it has 10485760)"},
      {"long description", with([](auto& c) { c.description = std::string(4097, 'd'); }),
       "description must be at most 4096 bytes (it has 4097)"},
      {"description at its bound", with([](auto& c) { c.description = std::string(4096, 'd'); }), std::nullopt},
      {"long second arg", with([](auto& c) { c.args = {"a", std::string(16385, 'x')}; }),
       "args[1] must be at most 16384 bytes (it has 16385)"},
      {"too many args", with([](auto& c) { c.args.assign(257, "a"); }),
       "args must hold at most 256 arguments (it has 257)"},
      {"long env value", with([](auto& c) { c.env = {{"K", std::string(16385, 'v')}}; }),
       "env value for \"K\" must be at most 16384 bytes (it has 16385)"},
      {"NUL wins over length", with([](auto& c) { c.command = std::string(5000, 'c') + "\0"s; }),
       "command must not contain NUL byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cfg.validate(), c.want) << c.what;
  }
}

// The fallback kind does not make up for a blank name: normalize fills in the kind but leaves the
// name alone, so a caller still has to validate after normalizing.
TEST(CustomCliConfigValidate, BlankNameAfterNormalizeStillFails) {
  auto cfg = make("", "   ");
  cfg.normalize();
  EXPECT_EQ(cfg.kind, "custom:unnamed");
  EXPECT_EQ(cfg.validate(), "name must not be empty");
}

// Env key messages in validate show the same escaping, which keeps a tab or NUL in a key visible
// in the error text.
TEST(QuoteDebug, EscapesLikeADebugString) {
  EXPECT_EQ(korvane::agents::quote_debug("plain"), "\"plain\"");
  EXPECT_EQ(korvane::agents::quote_debug("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(korvane::agents::quote_debug("\t\n\r"), "\"\\t\\n\\r\"");
  // The length is given explicitly because a view built from the bare literal would stop at the
  // NUL and be empty.
  EXPECT_EQ(korvane::agents::quote_debug(std::string_view("\0", 1)), "\"\\0\"");
  // Control characters without a short escape are written as their code in hex, here 1b and 7f.
  // The next check shows that a printable non-ASCII character passes through unescaped.
  EXPECT_EQ(korvane::agents::quote_debug("\x1b\x7f"), "\"\\u{1b}\\u{7f}\"");
  EXPECT_EQ(korvane::agents::quote_debug("\xC3\xA9"), "\"\xC3\xA9\"");
}

// ---------------------------------------------------------------------------
// JSON form and the file

const char* const kTwoDefinitions =
    "{\n"
    "  \"adapters\": [\n"
    "    {\n"
    "      \"kind\": \"custom:aider\",\n"
    "      \"name\": \"Aider\",\n"
    "      \"description\": null,\n"
    "      \"command\": \"aider\",\n"
    "      \"args\": [],\n"
    "      \"working_dir\": null,\n"
    "      \"env\": {},\n"
    "      \"start_mode\": \"one_shot\",\n"
    "      \"input_mode\": \"stdin\",\n"
    "      \"output_parser\": \"plain\"\n"
    "    },\n"
    "    {\n"
    "      \"kind\": \"custom:team\",\n"
    "      \"name\": \"Team CLI\",\n"
    "      \"description\": \"our wrapper\",\n"
    "      \"command\": \"/opt/team/bin/run agent\",\n"
    "      \"args\": [\n"
    "        \"-q\",\n"
    "        \"--model=x\"\n"
    "      ],\n"
    "      \"working_dir\": \"/srv/w\",\n"
    "      \"env\": {\n"
    "        \"A\": \"1\",\n"
    "        \"B\": \"two \\\"quoted\\\"\"\n"
    "      },\n"
    "      \"start_mode\": \"long_running\",\n"
    "      \"input_mode\": \"args_only\",\n"
    "      \"output_parser\": \"json_lines\"\n"
    "    }\n"
    "  ]\n"
    "}";

// Must stay in step with kTwoDefinitions, field by field. The first entry leaves the optional
// fields and modes at their defaults, which pins how defaults are written (null, empty, one_shot,
// stdin, plain). The second sets them to something else.
std::vector<korvane::agents::CustomCliConfig> two_definitions() {
  auto a = make("custom:aider", "Aider", "aider");
  auto b = make("custom:team", "Team CLI", "/opt/team/bin/run agent");
  b.description = "our wrapper";
  b.args = {"-q", "--model=x"};
  b.working_dir = "/srv/w";
  // B is given before A on purpose: the expected text lists A first, so the written order does not
  // follow the order of insertion here.
  b.env = {{"B", "two \"quoted\""}, {"A", "1"}};
  b.start_mode = korvane::agents::CustomStartMode::long_running;
  b.input_mode = korvane::agents::CustomInputMode::args_only;
  b.output_parser = korvane::agents::CustomOutputParser::json_lines;
  return {a, b};
}

TEST(CustomConfigFile, SaveWritesPrettyFormByteForByteAndLoadsBack) {
  TempDir home;
  // Neither folder exists yet, so saving has to create the parent as well as the last one.
  fs::path dir = home.path() / "nested" / ".korvane";
  auto saved = korvane::agents::save_configs(dir, two_definitions());
  ASSERT_TRUE(saved) << saved.error().chain();
  fs::path file = dir / "runtime_custom.json";
  EXPECT_EQ(read_text(file), kTwoDefinitions);
  // Owner-only access, for the file and for the folder that saving created.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);

  auto loaded = korvane::agents::load_configs(dir);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(*loaded, two_definitions());

  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A missing folder or file counts as no definitions, not as an error, so a first run needs no
// setup. Saving an empty list still writes a file, with the empty array on one line and no newline
// at the end.
TEST(CustomConfigFile, EmptyListAndMissingFile) {
  TempDir home;
  auto none = korvane::agents::load_configs(home.path() / "absent");
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(korvane::agents::save_configs(home.path(), {}));
  EXPECT_EQ(read_text(home.path() / "runtime_custom.json"), "{\n  \"adapters\": []\n}");
  auto back = korvane::agents::load_configs(home.path());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// The table checks that each form loads and how many definitions it gives; the part after the loop
// looks at the values. A mode may be a string or an object with the mode as its single key and
// null as its value.
TEST(CustomConfigFile, ReadingAcceptsDefaultsAndAlternateForms) {
  struct Case {
    const char* what;
    const char* text;
    std::size_t count;
  };
  const Case cases[] = {
      {"empty object", "{}", 0},
      {"whitespace after the object", "{\"adapters\": []}  \n\t", 0},
      {"unknown keys ignored", R"({"version": 3, "adapters": [{"kind":"k","name":"n","command":"c","extra":[1]}]})", 1},
      {"defaults", R"({"adapters": [{"kind":"k","name":"n","command":"c"}]})", 1},
      {"mode objects", R"({"adapters": [{"kind":"k","name":"n","command":"c","start_mode":{"long_running":null},"input_mode":{"args_only":null},"output_parser":{"ansi":null}}]})", 1},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, so no row can load a file left by the one before.
    TempDir home;
    write_text(home.path() / "runtime_custom.json", c.text);
    auto r = korvane::agents::load_configs(home.path());
    ASSERT_TRUE(r) << c.what << ": " << r.error().chain();
    EXPECT_EQ(r->size(), c.count) << c.what;
  }

  TempDir home;
  // start_mode is left out to show its default. The other two modes use the object form with
  // values that are not their defaults, so a parser that ignored them would be caught.
  write_text(home.path() / "runtime_custom.json",
             R"({"adapters": [{"kind":"k","name":"n","command":"c","input_mode":{"args_only":null},"output_parser":{"ansi":null}}]})");
  auto r = korvane::agents::load_configs(home.path());
  ASSERT_TRUE(r);
  const auto& cfg = r->at(0);
  EXPECT_EQ(cfg.start_mode, korvane::agents::CustomStartMode::one_shot);
  EXPECT_EQ(cfg.input_mode, korvane::agents::CustomInputMode::args_only);
  EXPECT_EQ(cfg.output_parser, korvane::agents::CustomOutputParser::ansi);
  EXPECT_TRUE(cfg.args.empty());
  EXPECT_TRUE(cfg.env.empty());
  EXPECT_FALSE(cfg.description);
  EXPECT_FALSE(cfg.working_dir);
}

// The outer message names the step and the path, while the cause sits deeper in the chain. That is
// why one is compared exactly and the other searched for as a substring.
TEST(CustomConfigFile, BadContentFailsWholeFileWithParsingContext) {
  struct Case {
    const char* what;
    const char* text;
    const char* cause;  // substring of the innermost message
  };
  const char* head = R"({"adapters": [{"kind":"custom:ok","name":"ok","command":"ok"},)";
  const Case cases[] = {
      {"missing command", R"({"kind":"k","name":"n"}]})", "missing field `command`"},
      {"missing kind", R"({"name":"n","command":"c"}]})", "missing field `kind`"},
      {"missing name", R"({"kind":"k","command":"c"}]})", "missing field `name`"},
      {"repeated key", R"({"kind":"k","name":"n","command":"c","name":"m"}]})", "duplicate field `name`"},
      {"wrongly cased mode", R"({"kind":"k","name":"n","command":"c","start_mode":"ONE_SHOT"}]})",
       "unknown variant `ONE_SHOT`, expected `one_shot` or `long_running`"},
      {"unknown mode object key", R"({"kind":"k","name":"n","command":"c","input_mode":{"pipe":null}}]})",
       "unknown variant `pipe`"},
      {"mode object with a value", R"({"kind":"k","name":"n","command":"c","input_mode":{"stdin":1}}]})",
       "invalid type: integer `1`"},
      {"mode of another type", R"({"kind":"k","name":"n","command":"c","output_parser":7}]})",
       "invalid type: integer `7`, expected string or map"},
      {"args null", R"({"kind":"k","name":"n","command":"c","args":null}]})", "invalid type: null, expected a sequence"},
      {"args not strings", R"({"kind":"k","name":"n","command":"c","args":[1]}]})", "invalid type: integer `1`"},
      {"env value not a string", R"({"kind":"k","name":"n","command":"c","env":{"A":1}}]})", "invalid type: integer `1`"},
      {"env null", R"({"kind":"k","name":"n","command":"c","env":null}]})", "invalid type: null, expected a map"},
      {"definition as array", R"(["k","n",null,"c",[],null,{},"one_shot","stdin","plain"]]})", "invalid type: sequence"},
      {"text after the object", R"({"kind":"k","name":"n","command":"c"}]} x)", "line 1"},
      {"syntax error", "\n{\"kind\": }]}", "line 2 column"},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::path file = home.path() / "runtime_custom.json";
    std::string text = std::string(head) + c.text;
    write_text(file, text);
    auto r = korvane::agents::load_configs(home.path());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "parsing " + file.string()) << c.what;
    EXPECT_NE(r.error().chain().find(c.cause), std::string::npos) << c.what << ": " << r.error().chain();
    EXPECT_EQ(read_text(file), text) << c.what << ": loading leaves the file untouched";
  }
}

TEST(CustomConfigFile, UnreadableFileFailsWithReadingContext) {
  TempDir home;
  fs::path file = home.path() / "runtime_custom.json";
  fs::create_directory(file);  // exists, but cannot be read as a file
  auto r = korvane::agents::load_configs(home.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + file.string());
  // Exactly the reading context and the system error, with no layer between. The root is compared
  // with the text made from EISDIR, so the test does not depend on the wording of the system
  // message.
  EXPECT_EQ(r.error().messages().size(), 2u) << r.error().chain();
  EXPECT_EQ(r.error().root(), Error::from_errno(EISDIR).message());
}

TEST(CustomConfigFile, SaveOverUnloadableFileMovesItAsideFirst) {
  TempDir home;
  fs::path file = home.path() / "runtime_custom.json";
  // The comma before the closing brace makes this invalid JSON, yet the text still holds a
  // definition that a plain overwrite would lose.
  const std::string precious = R"({"adapters": [{"kind":"custom:mine","name":"Mine","command":"mine",}]})";
  write_text(file, precious);
  // Confirms the precondition: if this text ever loaded, the save below would have no reason to
  // move it.
  ASSERT_FALSE(korvane::agents::load_configs(home.path()));

  ASSERT_TRUE(korvane::agents::save_configs(home.path(), {make("custom:new", "New")}));
  auto loaded = korvane::agents::load_configs(home.path());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at(0).kind, "custom:new");

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(home.path())) {
    // Matched by prefix, because the part after the dash is not fixed by this test.
    if (e.path().filename().string().starts_with("runtime_custom.json.corrupt-")) aside.push_back(e.path());
  }
  // Stops here if the count is wrong, since the next line indexes the first entry.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), precious);

  // The next save finds a good file and moves nothing.
  ASSERT_TRUE(korvane::agents::save_configs(home.path(), {}));
  std::size_t corrupt = 0;
  for (const auto& e : fs::directory_iterator(home.path())) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) ++corrupt;
  }
  // Still the one copy from the first save; a second would mean that a good file had been moved as
  // well.
  EXPECT_EQ(corrupt, 1u);
}

TEST(CustomConfigFile, SaveFailuresCarryTheirContext) {
  TempDir home;
  // A regular file where the folder should be.
  write_text(home.path() / "blocker", "x");
  // A folder cannot be created beneath a regular file, so this fails before anything is written.
  auto r = korvane::agents::save_configs(home.path() / "blocker" / ".korvane", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating config dir");

  // A folder where the file should be: the rename cannot replace it.
  fs::path file = home.path() / "runtime_custom.json";
  fs::create_directory(file);
  auto w = korvane::agents::save_configs(home.path(), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "writing " + file.string());
  // Unlike text that does not parse, a folder at this path is left in place and the save fails.
  EXPECT_TRUE(fs::is_directory(file));
}

// The overloads without a folder argument must agree with each other and resolve to .korvane under
// the current HOME.
TEST(CustomConfigFile, DefaultDirectoryIsUnderHome) {
  TempDir home;
  const char* old = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the pointer from getenv.
  // Afterwards the old pointer serves only to tell whether HOME was set at all.
  std::string saved_home = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto s = korvane::agents::save_configs(two_definitions());
  auto l = korvane::agents::load_configs();
  // Restored before the assertions: a failing ASSERT returns from the test at once and would leave
  // later tests in this process with HOME pointing at this test's folder. An unset HOME is unset
  // again rather than made empty.
  if (old) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_TRUE(s) << s.error().chain();
  ASSERT_TRUE(l) << l.error().chain();
  EXPECT_EQ(*l, two_definitions());
  EXPECT_TRUE(fs::exists(home.path() / ".korvane" / "runtime_custom.json"));
}

}  // namespace
}  // namespace korvane::agents
