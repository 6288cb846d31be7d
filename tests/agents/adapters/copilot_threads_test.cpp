/*
 * Checks how Copilot session folders turn into thread listings and conversation items. The table
 * tests hand text or JSON values straight to the parser and the event mapper, without touching the
 * disk. The store tests point HOME at a temporary folder, write `workspace.yaml` and
 * `events.jsonl` files there and then list or read them. A listing takes its details from the
 * first file and the state from the second, while a read uses only the events and finds them by
 * folder name. HOME is shared by the process, so the store tests must run one at a time.
 */
#include "agents/adapters/copilot_threads.hpp"
#include "support/temp_dir.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace copilot_threads = korvane::agents::adapters::copilot_threads;
namespace fs = std::filesystem;
using korvane::json::Value;
using namespace korvane::events;
using namespace korvane::agents;

using korvane::testing::write_file;

namespace {

using korvane::testing::ids_of;


// Every value becomes one line with its own line feed. Tests can therefore append raw text
// afterwards to imitate a last line that was cut off.
std::string events(std::initializer_list<Value> lines) {
  std::string out;
  for (const auto& l : lines) out += l.dump() + "\n";
  return out;
}

TEST(CopilotWorkspaceYaml, ReadsTopLevelKeys) {
  auto ws = copilot_threads::parse_workspace_yaml(
      "id: abc\n"
      "cwd: \"/Users/me/proj\"\n"
      "summary: 'Fix login'\n"
      "created_at: 2025-01-02T03:04:05Z\n"
      "  id: nested\n"
      "\tsummary: tabbed\n");
  // Later lines win for a repeated key, so `nested` and `tabbed` would replace the id and summary
  // if indented lines were read. An absent time stays unset, while an absent name is an empty
  // string.
  EXPECT_EQ(ws, (copilot_threads::CopilotWorkspace{"abc", "/Users/me/proj", "Fix login", "2025-01-02T03:04:05Z", std::nullopt, ""}));
}

TEST(CopilotWorkspaceYaml, Cases) {
  struct Case {
    const char* text;
    // The values stand in the order id, cwd, summary, created_at, updated_at, name.
    copilot_threads::CopilotWorkspace want;
  };
  // Quotes are removed only as a matching outer pair: `""x""` becomes `"x"`, and `"a\"b"` keeps
  // its backslash. A lone quote is both first and last character, yet it is kept and not treated
  // as a pair.
  std::vector<Case> cases = {
      // An unbalanced quote is kept; so is a lone quote character.
      {"summary: \"Fix login\ncwd: '\n", {"", "'", "\"Fix login", std::nullopt, std::nullopt, ""}},
      // Mixed quotes are not a pair; only one pair is removed; nothing is unescaped.
      {"summary: \"a'\ncwd: \"\"x\"\"\nid: \"a\\\"b\"\n", {"a\\\"b", "\"x\"", "\"a'", std::nullopt, std::nullopt, ""}},
      // Carriage returns and trailing blanks go; the first colon splits; later lines win.
      {"id: one\r\nid:  two  \r\nsummary: Fix: the login\r\n", {"two", "", "Fix: the login", std::nullopt, std::nullopt, ""}},
      // Empty values make the optional fields present but empty.
      {"created_at:\nupdated_at: ''\n", {"", "", "", "", "", ""}},
      // Lines without a colon, lists, keys of another case and unknown keys are ignored; "name" is read.
      {"just text\n- item\nname: x\nID: upper\n id: indented\nupdated_at: 2025\n", {"", "", "", std::nullopt, "2025", "x"}},
      // A last line without a line feed counts; keys are trimmed.
      {"\n\nid : last", {"last", "", "", std::nullopt, std::nullopt, ""}},
      {"", {}},
  };
  // The input text is printed on a mismatch, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(copilot_threads::parse_workspace_yaml(c.text), c.want) << c.text;
}

// A temporary HOME with ~/.copilot/session-state.
class CopilotStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kv-copilot-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // An unset HOME is remembered as such, so that TearDown can remove the variable again instead
    // of leaving an empty one.
    old_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    setenv("HOME", home_.c_str(), 1);
    // The folder itself is not created, which leaves a missing root as the starting state of each
    // test.
    root_ = home_ / ".copilot" / "session-state";
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    else unsetenv("HOME");
    // With an error code, a failed cleanup is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Returns the session folder so that a test can put an `events.jsonl` beside the workspace file.
  fs::path session(std::string_view folder, std::string_view yaml) {
    fs::path dir = root_ / folder;
    write_file(dir / "workspace.yaml", yaml);
    return dir;
  }

  fs::path home_, root_;
  std::optional<std::string> old_home_;
};

// A missing root, an unknown id and a root that is a plain file all give empty results, so a user
// without this tool sees no error.
TEST_F(CopilotStore, MissingRootListsNothing) {
  EXPECT_EQ(copilot_threads::sessions_root(), root_);
  EXPECT_TRUE(copilot_threads::list_threads(std::nullopt).empty());
  auto items = copilot_threads::read_thread("abc", std::nullopt);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  // A root that is a file lists nothing either.
  write_file(root_, "file");
  EXPECT_TRUE(copilot_threads::list_threads(std::nullopt).empty());
}

TEST_F(CopilotStore, ListingBuildsThreadsFromWorkspaceFiles) {
  fs::path dir = session("s1",
                         "id: abc\ncwd: \"/Users/me/proj\"\nsummary: 'Fix login'\n"
                         "created_at: 2025-01-02T03:04:05Z\n  id: nested\n");
  // The summary holds only blanks inside its quotes, which counts as no title.
  session("s2", "id: def\nsummary: '   '\nupdated_at: 2025-01-01\n");
  // From here to the last fixture, each entry lacks something a thread needs: the workspace file,
  // a usable id, a folder around it, valid UTF-8 or a readable file. Each must be skipped without
  // ending the listing.
  fs::create_directories(root_ / "no-yaml");
  session("empty-id", "cwd: /Users/me\nsummary: no id\n");
  session("quoted-empty-id", "id: ''\n");
  write_file(root_ / "stray-file", "id: stray\n");
  // The byte 0xff cannot occur in valid UTF-8, so the whole file is rejected even though its id
  // line looks complete.
  write_file(root_ / "bad-utf8" / "workspace.yaml", "id: bad\xff\n");
  fs::create_directories(root_ / "yaml-is-dir" / "workspace.yaml");

  auto threads = copilot_threads::list_threads(std::nullopt);
  // abc comes first because its time, 2025-01-02, is later than def's 2025-01-01.
  ASSERT_EQ(ids_of(threads), (std::vector<std::string>{"abc", "def"}));
  const ThreadInfo& t = threads[0];
  EXPECT_EQ(t.title, "Fix login");
  EXPECT_EQ(t.cwd, "/Users/me/proj");
  EXPECT_EQ(t.created_at, "2025-01-02T03:04:05Z");
  EXPECT_EQ(t.updated_at, "2025-01-02T03:04:05Z");  // falls back to created_at
  EXPECT_FALSE(t.archived);
  EXPECT_EQ(t.runtime_kind, "copilot");
  // The source is the session folder, not the workspace file inside it.
  EXPECT_EQ(t.source_path, dir.string());
  EXPECT_EQ(t.state, std::nullopt);  // no events file
  EXPECT_EQ(threads[1].title, std::nullopt);
  EXPECT_EQ(threads[1].cwd, std::nullopt);
  EXPECT_EQ(threads[1].created_at, std::nullopt);
  EXPECT_EQ(threads[1].updated_at, "2025-01-01");
}

// Links to folders are followed here, so a session folder kept elsewhere and linked into the root
// is still found.
TEST_F(CopilotStore, LinkToASessionFolderCounts) {
  fs::path elsewhere = home_ / "elsewhere";
  write_file(elsewhere / "workspace.yaml", "id: linked\n");
  fs::create_directories(root_);
  fs::create_directory_symlink(elsewhere, root_ / "link");
  auto threads = copilot_threads::list_threads(std::nullopt);
  ASSERT_EQ(ids_of(threads), (std::vector<std::string>{"linked"}));
  // The path stays the one below the root and is not resolved to the link's target.
  EXPECT_EQ(threads[0].source_path, (root_ / "link").string());
}

// The falling `updated_at` values fix the order of the results, so the id lists can be compared
// directly.
TEST_F(CopilotStore, WorkspaceFilter) {
  session("a", "id: inside\ncwd: /Users/me/proj\nupdated_at: 3\n");
  session("b", "id: other\ncwd: /Users/other\nupdated_at: 2\n");
  session("c", "id: nocwd\nupdated_at: 1\n");
  // The trailing slash in the stored cwd must not prevent an exact match with `/Users/me`.
  session("d", "id: exact\ncwd: /Users/me/\nupdated_at: 0\n");
  EXPECT_EQ(ids_of(copilot_threads::list_threads(std::string("/Users/me"))), (std::vector<std::string>{"inside", "exact"}));
  // An empty workspace is still a filter and matches nothing, while an absent one turns filtering
  // off and gives all four.
  EXPECT_TRUE(copilot_threads::list_threads(std::string("")).empty());
  EXPECT_EQ(copilot_threads::list_threads(std::nullopt).size(), 4u);
}

TEST_F(CopilotStore, OrderNewestFirstUndatedLast) {
  session("x", "id: none\n");
  session("y", "id: feb\nupdated_at: 2025-02-01\n");
  // Sorting goes by the update time. By its creation time, 2025-01-01, this thread would come
  // after feb.
  session("z", "id: mar\ncreated_at: 2025-01-01\nupdated_at: 2025-03-01\n");
  EXPECT_EQ(ids_of(copilot_threads::list_threads(std::nullopt)), (std::vector<std::string>{"mar", "feb", "none"}));
}

// The state depends on the order of events. An error marks the session failed, and a later end
// does not clear that; a new user message does. So user, error, end is failed, but user, error,
// user, end is completed.
TEST_F(CopilotStore, StateFromTheEventsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> events;  // absent: no file
    std::optional<std::string> state;
  };
  Value end = {{"type", "session.end"}};
  Value error = {{"type", "session.error"}};
  Value user = {{"type", "user.message"}, {"data", {{"content", "hi"}}}};
  // Lines that cannot be parsed are skipped, and a type that is not a string matches no known
  // event. With no error or end recognised the state is running, even for an empty file.
  std::vector<Case> cases = {
      {"end-then-error", events({user, end, error}), "failed"},
      {"error-then-question-then-end", events({error, user, end}), "completed"},
      // A session that ends after its last turn failed ended failed.
      {"failed-turn-then-end", events({user, error, end}), "failed"},
      {"failed-turn-then-question", events({user, error, user}), "running"},
      {"failed-turn-then-good-turn", events({user, error, user, end}), "completed"},
      {"neither", events({user}), "running"},
      {"empty", std::string(), "running"},
      {"unparsable-lines", std::string("{not json\n[1,\n") + events({error}) + "{\"type\":\"session.end\"", "failed"},
      {"type-not-a-string", events({Value{{"type", Value::array({"session.end"})}}}), "running"},
      {"no-file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The case name serves as both folder and id, so the second loop can find the case for each
    // listed thread.
    fs::path dir = session(c.name, std::string("id: ") + c.name + "\n");
    // An empty string writes an empty file, which gives "running"; an absent value writes none,
    // which gives no state.
    if (c.events) write_file(dir / "events.jsonl", *c.events);
    EXPECT_EQ(copilot_threads::derive_state(dir / "events.jsonl"), c.state) << c.name;
  }
  // Checks the same states again through the listing. These threads have no times, so each is
  // looked up by id and no order is assumed.
  auto threads = copilot_threads::list_threads(std::nullopt);
  ASSERT_EQ(threads.size(), cases.size());
  for (const auto& t : threads) {
    auto it = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return t.id == c.name; });
    ASSERT_NE(it, cases.end());
    EXPECT_EQ(t.state, it->state) << t.id;
  }
}

// The two paths treat an unreadable events file differently: the listing keeps the thread and
// leaves its state out, while reading that thread is an error.
TEST_F(CopilotStore, UnreadableEventsFileLeavesStateAbsentAndFailsTheRead) {
  fs::path dir = session("sess", "id: sess\n");
  fs::create_directories(dir / "events.jsonl");  // exists, cannot be read as a file
  auto threads = copilot_threads::list_threads(std::nullopt);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].state, std::nullopt);

  auto items = copilot_threads::read_thread("sess", std::nullopt);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "read " + (dir / "events.jsonl").string());

  // A pipe is refused rather than waited on.
  fs::path piped = session("piped", "id: piped\n");
  // Opening a pipe for reading normally blocks until a writer appears, and none does here. Code
  // that opened it without checking the file type would hang the test.
  ASSERT_EQ(::mkfifo((piped / "events.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(copilot_threads::derive_state(piped / "events.jsonl"), std::nullopt);
  auto piped_items = copilot_threads::read_thread("piped", std::nullopt);
  ASSERT_FALSE(piped_items);
  EXPECT_EQ(piped_items.error().message(), "read " + (piped / "events.jsonl").string());
}

// Writes four complete events and one cut off in the middle of a string. The broken last line is
// dropped without failing the read, as can happen while a session is still being written.
TEST_F(CopilotStore, ReadThreadMapsEvents) {
  fs::path dir = root_ / "sess-1";
  write_file(dir / "events.jsonl",
        events({
            {{"type", "user.message"}, {"timestamp", "T1"}, {"data", {{"content", "please fix"}}}},
            {{"type", "tool.call"}, {"timestamp", "T2"}, {"data", {{"name", "bash"}, {"id", "c1"}, {"args", {{"cmd", "ls"}}}}}},
            {{"type", "tool.result"}, {"timestamp", "T3"}, {"data", {{"call_id", "c1"}, {"output", "a.txt"}}}},
            {{"type", "x.y"}, {"timestamp", 5}, {"data", {{"k", 1}}}},
        }) + "{\"type\": \"assistant.message\", \"data\": {\"content\": \"partial");
  auto items = copilot_threads::read_thread("sess-1", std::nullopt);
  ASSERT_TRUE(items) << items.error().chain();
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0], ThreadItem(ThreadItem::Message{"user", {ContentPart::InputText{"please fix"}}, "T1"}));
  EXPECT_EQ((*items)[1], ThreadItem(ThreadItem::FunctionCall{"bash", Value{{"cmd", "ls"}}, "c1", "T2"}));
  EXPECT_EQ((*items)[2], ThreadItem(ThreadItem::FunctionCallOutput{"c1", "a.txt", "T3"}));
  // An unknown type is kept with its data under a `copilot:` prefix. Its timestamp is the number
  // 5, not a string, so the item has none.
  EXPECT_EQ((*items)[3], ThreadItem(ThreadItem::Other{"copilot:x.y", Value{{"k", 1}}, std::nullopt}));
  // The folder name is the id: the id inside workspace.yaml is not consulted.
  EXPECT_FALSE(fs::exists(dir / "workspace.yaml"));
}

// An absent result means that the event adds no item to the conversation.
TEST(CopilotMapEvent, Cases) {
  struct Case {
    const char* name;
    Value event;
    std::optional<ThreadItem> want;
  };
  // Messages are dropped when the content is empty, missing or not a string, but a single blank is
  // kept. For a tool result the presence of `call_id` decides: the number 1 there gives an empty
  // id and does not fall back to `c2`. A tool call without a usable id leaves it absent, whereas a
  // result makes it empty.
  std::vector<Case> cases = {
      {"assistant message", {{"type", "assistant.message"}, {"data", {{"content", "done"}}}},
       ThreadItem::Message{"assistant", {ContentPart::OutputText{"done"}}, std::nullopt}},
      {"agent message", {{"type", "agent.message"}, {"timestamp", "T"}, {"data", {{"content", " "}}}},
       ThreadItem::Message{"assistant", {ContentPart::OutputText{" "}}, "T"}},
      {"empty content", {{"type", "user.message"}, {"data", {{"content", ""}}}}, std::nullopt},
      {"content not a string", {{"type", "assistant.message"}, {"data", {{"content", Value::array({"x"})}}}}, std::nullopt},
      {"no data", {{"type", "user.message"}}, std::nullopt},
      {"tool call without data", {{"type", "tool.call"}}, ThreadItem::FunctionCall{"", Value(), std::nullopt, std::nullopt}},
      {"tool call odd fields", {{"type", "tool.call"}, {"data", {{"name", 3}, {"id", 4}, {"args", "raw"}}}},
       ThreadItem::FunctionCall{"", Value("raw"), std::nullopt, std::nullopt}},
      {"result id fallback", {{"type", "tool.result"}, {"data", {{"id", "c2"}, {"output", 7}}}},
       ThreadItem::FunctionCallOutput{"c2", "", std::nullopt}},
      {"result call_id not a string wins over id", {{"type", "tool.result"}, {"data", {{"call_id", 1}, {"id", "c2"}}}},
       ThreadItem::FunctionCallOutput{"", "", std::nullopt}},
      {"result without data", {{"type", "tool.result"}}, ThreadItem::FunctionCallOutput{"", "", std::nullopt}},
      {"other without data", {{"type", "session.start"}}, ThreadItem::Other{"copilot:session.start", Value(), std::nullopt}},
      {"type missing", {{"data", {{"a", 1}}}}, ThreadItem::Other{"copilot:", Value{{"a", 1}}, std::nullopt}},
      {"not an object", Value::array({1, 2}), ThreadItem::Other{"copilot:", Value(), std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(copilot_threads::map_event(c.event), c.want) << c.name;
}

// An id must be the plain name of one folder below the root. Anything else reads as an empty
// thread and not as an error.
TEST_F(CopilotStore, IdsThatNameNoFolderReadNothing) {
  // A session folder beside the root that "../x" would reach.
  write_file(root_.parent_path() / "x" / "events.jsonl", events({{{"type", "user.message"}, {"data", {{"content", "leak"}}}}}));
  write_file(root_ / "real" / "events.jsonl", events({{{"type", "user.message"}, {"data", {{"content", "hi"}}}}}));
  // `real/../real` would resolve to an existing session, so the refusal has to look at the id
  // itself and not at where the path ends up.
  for (const char* id : {"../x", "", ".", "..", "real/../real", "/abs"}) {
    auto items = copilot_threads::read_thread(id, std::nullopt);
    ASSERT_TRUE(items) << id;
    EXPECT_TRUE(items->empty()) << id;
  }
  auto missing = copilot_threads::read_thread("missing", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  fs::create_directories(root_ / "no-events");
  auto no_events = copilot_threads::read_thread("no-events", std::nullopt);
  ASSERT_TRUE(no_events);
  EXPECT_TRUE(no_events->empty());
  // Shows that the plain name does read its one message, so the empty results above come from the
  // ids and not from the fixture.
  auto real = copilot_threads::read_thread("real", std::nullopt);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->size(), 1u);
}

// Checks that large or broken files neither stop the listing nor hide the sessions around them.
TEST_F(CopilotStore, BadAndHugeFilesNeverFailTheListing) {
  fs::path big = session("big", "id: big\nupdated_at: 2\n");
  {
    // The enclosing block closes the stream, so the whole file is written before the listing reads
    // it.
    std::ofstream out(big / "events.jsonl", std::ios::binary);
    std::string line = Value{{"type", "assistant.message"}, {"data", {{"content", std::string(4096, 'x')}}}}.dump() + "\n";
    for (int i = 0; i < 4096; ++i) out << line;  // 16 MiB
    // 4 MiB of opening brackets would nest as deep as the line is long. A parser that went one
    // call deeper per bracket could run out of stack.
    out << std::string(4 << 20, '[') << "\n";   // one long line that is not JSON
    // The end event stands after all the bulk, so the state is "completed" only if the reader gets
    // past the bad line.
    out << Value{{"type", "session.end"}}.dump() << "\n";
  }
  fs::path junk = session("junk", "id: junk\nupdated_at: 1\n");
  // The length 12 is given because the text contains zero bytes; without it the string would stop
  // at the first one. The 1000 braces form an unfinished last line.
  write_file(junk / "events.jsonl", std::string("\xff\xfe\0\0garbage\n", 12) + std::string(1000, '{'));
  // The summary is 8 MiB long and must come back whole. The session has no time, so it sorts last.
  write_file(root_ / "huge-yaml" / "workspace.yaml", "id: huge\nsummary: " + std::string(8 << 20, 's') + "\n");

  auto threads = copilot_threads::list_threads(std::nullopt);
  ASSERT_EQ(ids_of(threads), (std::vector<std::string>{"big", "junk", "huge"}));
  EXPECT_EQ(threads[0].state, "completed");
  // No line in this file can be used, which leaves the state for a session with no recognised
  // events.
  EXPECT_EQ(threads[1].state, "running");
  EXPECT_EQ(threads[2].title->size(), std::size_t{8} << 20);
  auto items = copilot_threads::read_thread("big", std::nullopt);
  ASSERT_TRUE(items);
  // 4096 messages plus the end event, which is kept as an item of its own. The line of brackets
  // adds nothing.
  EXPECT_EQ(items->size(), 4097u);
}

}  // namespace
