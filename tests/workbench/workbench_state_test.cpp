/*
 * Checks how the workbench state is read, written and rejected, both on disk and as a value handed
 * in by the page. The disk tests go through load_state and save_state on a folder inside a temp
 * directory and then look at the files left behind. The reading tests send the same text down two
 * routes: from_argument parses it to a JSON value and converts that, while read_document reads the
 * text itself and so can add a position to its errors. Both routes must give equal states and the
 * same fault wording, apart from surplus array elements.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "support/temp_dir.hpp"
#include "workbench/terminal_workbench.hpp"

namespace korvane::workbench {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// The exact compact text, so it also fixes the order of the keys and shows that empty lists are
// written out.
constexpr std::string_view kDefaultText =
    R"({"version":1,"global_auto_intervention":"auto","local_dirs":[],"windows":[]})";

// The command argument: a value already read from the page.
Result<WorkbenchState> from_argument(std::string_view text) {
  // Two steps can fail: the parse for broken syntax, the conversion for a wrong shape. The
  // conversion sees only the value and no longer the text, so its messages carry no line or
  // column.
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc).error());
  return json::read_node<WorkbenchState>(*doc);
}

// The window text is pasted in unchecked, so a caller can pass an object, an array or something
// malformed.
std::string doc_with_window(std::string_view window) {
  return std::string(R"({"windows":[)") + std::string(window) + "]}";
}

class StateFile : public ::testing::Test {
 protected:
  // The fixture does not create this folder, which lets a test see whether loading or saving does.
  fs::path dir() const { return tmp_.path() / ".korvane"; }
  fs::path file() const { return dir() / "terminal-workbench.json"; }
  TempDir tmp_;
};

TEST_F(StateFile, NoFileGivesTheDefaultAndCreatesNothing) {
  auto state = load_state(dir());
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(*state, WorkbenchState{});
  EXPECT_EQ(json::to_text(*state), kDefaultText);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(StateFile, EmptyObjectOrArrayIsTheDefault) {
  // Structs may also be written as arrays in field order. An empty one is accepted here because
  // all top-level fields have defaults; a window, which needs id and cwd, rejects it.
  for (std::string text : {"{}", "[]", "  {}\n"}) {
    write_file(file(), text);
    auto state = load_state(dir());
    ASSERT_TRUE(state) << text << ": " << state.error().chain();
    EXPECT_EQ(*state, WorkbenchState{}) << text;
  }
}

TEST_F(StateFile, UnreadableDocumentsAreReportedAndKept) {
  // An empty message means only the path prefix is checked. Where a column is given it counts from
  // 1: in the last case the object takes 13 characters and a space follows, so the stray x is at
  // column 15.
  struct Case {
    std::string text;
    std::string message;  // after "parsing <path>: "
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"windows":[{"id":"w")", ""},
      {doc_with_window(R"({"id":"w1"})"), "missing field `cwd` at line 1"},
      {doc_with_window(R"({"id":"w1","cwd":"/x","id":"w2"})"), "duplicate field `id` at line 1"},
      {doc_with_window(R"({"id":"w1","cwd":"/x","launch":{"kind":"codex"}})"),
       "unknown variant `codex`, expected one of `shell`, `claude`, `custom` at line 1"},
      {doc_with_window(R"(["w1","p","r","/x","t",{},"auto",0,0,{},null,"extra"])"), "trailing characters at line 1"},
      {R"({"version":1} x)", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    auto state = load_state(dir());
    ASSERT_FALSE(state) << c.text;
    const std::string prefix = "parsing " + file().string() + ": ";
    // message() holds just the outermost context, while chain() appends the cause after ": ".
    EXPECT_EQ(state.error().message(), "parsing " + file().string()) << c.text;
    EXPECT_EQ(state.error().chain().rfind(prefix, 0), 0u) << state.error().chain();
    if (!c.message.empty()) {
      EXPECT_EQ(state.error().chain().substr(prefix.size(), c.message.size()), c.message) << state.error().chain();
    }
    // A failed load must leave the file byte for byte as it was, so the user's data can still be
    // recovered.
    EXPECT_EQ(fsutil::read_file(file()).value(), c.text);
  }
}

TEST_F(StateFile, FileThatCannotBeReadFailsWithItsPath) {
  // The path exists but cannot be read as a file. That must be an error, unlike an absent file,
  // which gives the default state.
  fs::create_directories(file());  // a folder where the file should be
  auto state = load_state(dir());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "reading " + file().string());
  EXPECT_NE(state.error().chain().find("os error"), std::string::npos) << state.error().chain();
}

TEST_F(StateFile, SaveCreatesTheFolderAndRoundTrips) {
  // Between them the two windows give each field a value other than its default, so a field lost
  // in writing or reading breaks the comparison after the load. The second window supplies
  // repo_name, which the first leaves unset.
  WorkbenchState state;
  state.version = 7;
  state.global_auto_intervention = AutoIntervention::Manual;
  state.local_dirs = {{"home", "/home/u"}};
  WindowConfig w;
  w.id = "w1";
  w.project_id = "p1";
  w.cwd = "/home/u/proj";
  w.title = "Proj";
  w.launch = {LaunchKind::Custom, "aider", {"--yes", "-m"}};
  w.auto_intervention = AutoIntervention::Inherit;
  w.cols = 80;
  w.rows = 24;
  w.layout = {"g", "right", -3};
  w.last_claude_session_id = "s-1";
  state.windows = {w, WindowConfig{"w2", std::nullopt, "repo", "/tmp", "", {}, AutoIntervention::Auto, 0, 0, {}, {}}};

  ASSERT_TRUE(save_state(dir(), state));
  auto loaded = load_state(dir());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(*loaded, state);

  const std::string text = fsutil::read_file(file()).value();
  // On disk the text is indented by two spaces, unlike the compact to_text form, and it ends at
  // the closing brace with no newline.
  EXPECT_EQ(text.rfind("{\n  \"version\": 7,\n  \"global_auto_intervention\": \"manual\",\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"order\": -3"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // The second window has no project and no session: those keys are left out.
  EXPECT_EQ(json::to_text(loaded->windows[1]),
            R"({"id":"w2","repo_name":"repo","cwd":"/tmp","title":"","launch":{"kind":"shell","args":[]},)"
            R"("auto_intervention":"auto","cols":0,"rows":0,"layout":{"group":"","split":"","order":0}})");
}

TEST_F(StateFile, SaveOverAnUnreadableFileMovesItAside) {
  write_file(file(), "{not json");
  ASSERT_TRUE(save_state(dir(), WorkbenchState{}));
  EXPECT_EQ(fsutil::read_file(file()).value(), json::to_pretty(WorkbenchState{}));
  // The suffix after "corrupt-" is not fixed, so the folder is searched by prefix. Exactly one
  // such file must exist, and it must hold the old text unchanged.
  int moved = 0;
  for (const auto& e : fs::directory_iterator(dir())) {
    if (e.path().filename().string().rfind("terminal-workbench.json.corrupt-", 0) == 0) {
      ++moved;
      EXPECT_EQ(fsutil::read_file(e.path()).value(), "{not json");
    }
  }
  EXPECT_EQ(moved, 1);
}

TEST_F(StateFile, SaveFailsWhenTheFolderCannotBeMade) {
  // A plain file occupies the folder's path, so the save fails at its first step and names the
  // folder rather than the state file.
  write_file(dir(), "a file where the folder should be");
  auto saved = save_state(dir(), WorkbenchState{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "creating " + dir().string());
}

TEST(StateReading, MinimalWindowTakesEveryDefault) {
  // The object form shows that unknown keys are skipped, nested values included. The array form
  // stops after cwd, the fourth field, with null for the two optional fields before it; the fields
  // after it take their defaults.
  for (std::string window : {R"({"id":"w1","cwd":"/x","unknown":{"deep":[1]}})", R"(["w1",null,null,"/x"])"}) {
    auto state = from_argument(doc_with_window(window));
    ASSERT_TRUE(state) << window << ": " << state.error().chain();
    ASSERT_EQ(state->windows.size(), 1u);
    const WindowConfig& w = state->windows[0];
    EXPECT_EQ(w, (WindowConfig{"w1", std::nullopt, std::nullopt, "/x", "", {}, AutoIntervention::Auto, 0, 0, {}, {}}));
    EXPECT_EQ(json::to_text(w),
              R"({"id":"w1","cwd":"/x","title":"","launch":{"kind":"shell","args":[]},"auto_intervention":"auto",)"
              R"("cols":0,"rows":0,"layout":{"group":"","split":"","order":0}})");
    auto from_file = read_document<WorkbenchState>(doc_with_window(window));
    ASSERT_TRUE(from_file) << from_file.error().chain();
    EXPECT_EQ(*from_file, *state);
  }
}

TEST(StateReading, EnumerationsAsNameOrSingleKeyMap) {
  // An enumeration may come as a map whose single key is the variant and whose value is null.
  // Writing turns it back into the plain name.
  auto state = from_argument(doc_with_window(R"({"id":"w","cwd":"/","launch":{"kind":{"claude":null}},)"
                                             R"("auto_intervention":{"inherit":null}})"));
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(state->windows[0].launch.kind, LaunchKind::Claude);
  EXPECT_EQ(state->windows[0].auto_intervention, AutoIntervention::Inherit);
  EXPECT_NE(json::to_text(*state).find(R"("launch":{"kind":"claude","args":[]})"), std::string::npos);
}

// The same faults read from a page's argument and from the file.
TEST(StateReading, FaultsOfTheArgument) {
  // In array form the reported length is the position of the first required field that is missing.
  // ["w"] has one element, but the two fields after id are optional and are filled in, so the
  // fault arises at cwd and says 3, the same as for ["w",null,null]. An empty array already fails
  // at id and says 0. Variant names are case-sensitive, and 65536 is one more than a u16 holds.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {doc_with_window(R"({"cwd":"/x"})"), "missing field `id`"},
      {doc_with_window(R"({"id":"w","cwd":"/x","title":null})"), "invalid type: null, expected a string"},
      {doc_with_window(R"({"id":"w","cwd":"/x","launch":{"kind":"codex"}})"),
       "unknown variant `codex`, expected one of `shell`, `claude`, `custom`"},
      {doc_with_window(R"({"id":"w","cwd":"/x","launch":{"kind":"Claude"}})"),
       "unknown variant `Claude`, expected one of `shell`, `claude`, `custom`"},
      {doc_with_window(R"({"id":"w","cwd":"/x","launch":{"kind":3}})"), "invalid type: integer `3`, expected string or map"},
      {doc_with_window(R"({"id":"w","cwd":"/x","launch":{"kind":null}})"), "invalid type: null, expected string or map"},
      {doc_with_window(R"({"id":"w","cwd":"/x","launch":{"kind":{}}})"),
       "invalid value: map, expected map with a single key"},
      {doc_with_window(R"({"id":"w","cwd":"/x","launch":{"kind":{"shell":null,"claude":null}}})"),
       "invalid value: map, expected map with a single key"},
      {doc_with_window(R"({"id":"w","cwd":"/x","launch":{"kind":{"shell":1}}})"),
       "invalid type: integer `1`, expected unit"},
      {doc_with_window(R"({"id":"w","cwd":"/x","launch":null})"), "invalid type: null, expected struct LaunchConfig"},
      {doc_with_window(R"({"id":"w","cwd":"/x","cols":65536})"), "invalid value: integer `65536`, expected u16"},
      {doc_with_window(R"({"id":"w","cwd":"/x","rows":-1})"), "invalid value: integer `-1`, expected u16"},
      {doc_with_window(R"({"id":"w","cwd":"/x","cols":80.5})"), "invalid type: floating point `80.5`, expected u16"},
      {doc_with_window(R"([])"), "invalid length 0, expected struct WindowConfig with 11 elements"},
      {doc_with_window(R"(["w"])"), "invalid length 3, expected struct WindowConfig with 11 elements"},
      {doc_with_window(R"(["w",null,null])"), "invalid length 3, expected struct WindowConfig with 11 elements"},
      {R"({"local_dirs":[["n"]]})", "invalid length 1, expected struct LocalDir with 2 elements"},
      {R"({"local_dirs":[[]]})", "invalid length 0, expected struct LocalDir with 2 elements"},
      {R"({"local_dirs":null})", "invalid type: null, expected a sequence"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"global_auto_intervention":"Manual"})",
       "unknown variant `Manual`, expected one of `auto`, `manual`, `inherit`"},
  };
  for (const auto& c : cases) {
    auto state = from_argument(c.text);
    ASSERT_FALSE(state) << c.text;
    EXPECT_EQ(state.error().chain(), c.message) << c.text;
    auto from_file = read_document<WorkbenchState>(c.text);
    ASSERT_FALSE(from_file) << c.text;
    // The 9 is the length of " at line ". Reading from the file must give the same message
    // followed by a position, whose numbers are not compared.
    EXPECT_EQ(from_file.error().chain().substr(0, c.message.size() + 9), c.message + " at line ") << c.text;
  }
}

TEST(StateReading, SurplusArrayElements) {
  // Twelve elements for eleven fields. The value route knows the whole array and reports its
  // length; the file route, covered with the unreadable documents above, stops at the extra
  // element with "trailing characters".
  const std::string text = doc_with_window(R"(["w","p","r","/x","t",{},"auto",0,0,{},null,"extra"])");
  auto state = from_argument(text);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().chain(), "invalid length 12, expected fewer elements in array");
  // The top level has four fields, so a fifth element is one too many there as well.
  auto record = from_argument(R"([1,"auto",[],[],"more"])");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().chain(), "invalid length 5, expected fewer elements in array");
}

TEST(StateReading, AllElevenElementsInArrayForm) {
  // The nested structs use the array form too: launch is kind, command, arguments and layout is
  // group, split, order. The values differ from one another, so two swapped positions would show;
  // 120 is cols and 40 is rows.
  auto state = from_argument(doc_with_window(
      R"(["w","p","r","/x","t",["claude","run",["-a"]],"manual",120,40,["g","s",9],"sess"])"));
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(state->windows[0], (WindowConfig{"w", "p", "r", "/x", "t", {LaunchKind::Claude, "run", {"-a"}},
                                             AutoIntervention::Manual, 120, 40, {"g", "s", 9}, "sess"}));
}

}  // namespace
}  // namespace korvane::workbench
