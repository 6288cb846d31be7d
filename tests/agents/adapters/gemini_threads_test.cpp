/*
 * Checks how Gemini chat files are found, listed and turned into thread items. The store tests
 * build a small ~/.gemini tree under a temporary HOME with the fixture's helpers and then call
 * functions such as list_threads and read_thread, which locate that tree through the environment.
 * The decode and text tests hand JSON values straight to decode_chat and extract_text and need no
 * files. HOME and GEMINI_CLI_HOME belong to the whole process, so the fixture has to set them
 * before the first call, and these tests cannot run on parallel threads of one process.
 */
#include "agents/adapters/gemini_threads.hpp"
#include "support/temp_dir.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace gt = korvane::agents::adapters::gemini_threads;
namespace fs = std::filesystem;
using korvane::json::Value;
using namespace korvane::events;
using namespace korvane::agents;

using korvane::testing::write_file;

namespace {

using korvane::testing::set_mtime_ago;

using korvane::testing::ids_of;



// A temporary HOME with ~/.gemini/tmp and ~/.gemini/history.
class GeminiStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/kv-gemini-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // The value is copied before setenv replaces it. The optional keeps an unset HOME apart from
    // an empty one, so that TearDown can unset it again.
    old_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    setenv("HOME", home_.c_str(), 1);
    unsetenv("GEMINI_CLI_HOME");  // the store follows HOME here
    // These are only paths; nothing is created here. Tests that write no file see a home without
    // either root.
    tmp_ = home_ / ".gemini" / "tmp";
    history_ = home_ / ".gemini" / "history";
  }
  void TearDown() override {
    // HOME is put back before the folder is removed, so it does not go on naming a deleted
    // directory.
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    else unsetenv("HOME");
    // Removal problems land in ec and do not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // A chat file <root>/<project>/chats/<name>.
  fs::path chat(const fs::path& root, std::string_view project, std::string_view name, const Value& doc) {
    // The file must sit directly in "chats" and its name must start with "session-" to count as a
    // chat; this helper adds neither prefix nor suffix. The folders are left for write_file to
    // create.
    fs::path p = root / project / "chats" / name;
    write_file(p, doc.dump(2));
    return p;
  }
  // The marker lies in the project folder, beside "chats" and not inside it.
  void project_root(const fs::path& root, std::string_view project, std::string_view text) {
    write_file(root / project / ".project_root", text);
  }

  // The update time comes before the start time in the parameters, and both are plain strings, so
  // a swap would compile. A time that is not given leaves its key out of the document, which lets
  // tests tell a missing field from an empty one.
  static Value doc(std::string_view id, std::optional<std::string> last_updated = std::nullopt,
                   std::optional<std::string> start_time = std::nullopt, Value messages = Value::array()) {
    Value d = {{"sessionId", id}, {"messages", std::move(messages)}};
    if (last_updated) d["lastUpdated"] = *last_updated;
    if (start_time) d["startTime"] = *start_time;
    return d;
  }

  fs::path home_, tmp_, history_;
  std::optional<std::string> old_home_;
};

TEST_F(GeminiStore, RootsFollowTheHomeDirectory) {
  EXPECT_EQ(gt::tmp_root(), home_ / ".gemini" / "tmp");
  EXPECT_EQ(gt::history_root(), home_ / ".gemini" / "history");
  // Neither root exists yet: nothing to list or read, and no error.
  EXPECT_TRUE(gt::list_threads(std::nullopt).empty());
  // A missing store is treated as an empty one, so a machine that never ran the tool gives no
  // failure.
  EXPECT_TRUE(gt::read_thread("abc", std::nullopt).empty());
}

TEST_F(GeminiStore, ListingFillsThreadsFromChatFilesOnly) {
  // Only the third message can give the title. The first is not the user's, the second is blank,
  // and the fourth comes too late. In the third, the part without text is passed over, leaving "
  // Fix the" and "login ".
  Value messages = Value::array({
      {{"type", "gemini"}, {"content", "hello from the model"}},
      {{"type", "user"}, {"content", "   \n"}},
      {{"type", "user"}, {"content", Value::array({{{"text", "  Fix the"}}, {{"inline", 1}}, {{"text", "login "}}})}},
      {{"type", "user"}, {"content", "later question"}},
  });
  fs::path file = chat(tmp_, "abc123", "session-2025-01-01T10-00-a.json",
                       doc("s-1", "2025-01-01T10:05:00Z", "2025-01-01T10:00:00Z", messages));
  // The marker's outer spaces and line feed are trimmed: the thread's cwd is "/home/me/proj". The
  // title, in contrast, keeps its spaces.
  project_root(tmp_, "abc123", "  /home/me/proj \n");

  // Not chat files: wrong folder, wrong name, wrong suffix.
  write_file(tmp_ / "abc123" / "session-1.json", doc("not-in-chats").dump());
  write_file(tmp_ / "abc123" / "chats" / "checkpoint-1.json", doc("wrong-name").dump());
  // The suffix alone does not rule a file out. The logs listed or read in later tests are .jsonl
  // as well, and their first line carries a projectHash, which this document lacks.
  write_file(tmp_ / "abc123" / "chats" / "session-2.jsonl", doc("wrong-suffix").dump());
  // "chats" has to be the direct parent; a folder below it is not searched for chats.
  write_file(tmp_ / "abc123" / "chats" / "sub" / "session-3.json", doc("parent-not-chats").dump());
  // Chat files that cannot be used: not JSON, no id, empty id, id not a string.
  write_file(tmp_ / "abc123" / "chats" / "session-bad.json", "{\"sessionId\": \"broken\",");
  write_file(tmp_ / "abc123" / "chats" / "session-noid.json", Value{{"messages", Value::array()}}.dump());
  write_file(tmp_ / "abc123" / "chats" / "session-emptyid.json", doc("").dump());
  // A numeric id is not turned into the text "7"; the file is left out.
  write_file(tmp_ / "abc123" / "chats" / "session-numid.json", Value{{"sessionId", 7}}.dump());

  auto threads = gt::list_threads(std::nullopt);
  // Nine files were written and one qualifies. The check is fatal because the next line indexes
  // the first entry.
  ASSERT_EQ(threads.size(), 1u) << ::testing::PrintToString(ids_of(threads));
  const ThreadInfo& t = threads[0];
  EXPECT_EQ(t.id, "s-1");
  // The first user message with text, whole: array texts joined by a line feed.
  EXPECT_EQ(t.title, "  Fix the\nlogin ");
  EXPECT_EQ(t.cwd, "/home/me/proj");
  EXPECT_EQ(t.created_at, "2025-01-01T10:00:00Z");
  EXPECT_EQ(t.updated_at, "2025-01-01T10:05:00Z");
  EXPECT_FALSE(t.archived);
  EXPECT_EQ(t.runtime_kind, "gemini");
  EXPECT_EQ(t.source_path, file.string());
  EXPECT_EQ(t.state, std::nullopt);
}

TEST_F(GeminiStore, TitleAbsentWithoutAUserMessageWithText) {
  // Chat "a" has a user message without any content, and "b" has no message list at all. Both are
  // still listed, only without a title.
  chat(tmp_, "p", "session-a.json",
       doc("a", "1", std::nullopt, Value::array({{{"type", "model"}, {"content", "hi"}}, {{"type", "user"}}})));
  write_file(tmp_ / "p" / "chats" / "session-b.json", Value{{"sessionId", "b"}, {"lastUpdated", "0"}}.dump());
  auto threads = gt::list_threads(std::nullopt);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].title, std::nullopt);
  EXPECT_EQ(threads[1].title, std::nullopt);
  EXPECT_EQ(threads[0].cwd, std::nullopt);
}

TEST_F(GeminiStore, OrderNewestFirstWithStartTimeFallbackAndUndatedLast) {
  // Written in an order unlike the expected one, and spread over both roots, so neither creation
  // order nor root can explain the result.
  chat(tmp_, "p", "session-none.json", doc("none"));
  chat(tmp_, "p", "session-feb.json", doc("feb", "2025-02-01"));
  // With no update time the start time stands in, both for sorting and as the updated_at shown.
  // "2025-02-15" places this chat between March 1 and February 1.
  chat(tmp_, "p", "session-start.json", doc("start", std::nullopt, "2025-02-15"));
  // The start time of 2024 plays no part in the order, because an update time is present.
  chat(history_, "q", "session-mar.json", doc("mar", "2025-03-01", "2024-01-01"));
  auto threads = gt::list_threads(std::nullopt);
  EXPECT_EQ(ids_of(threads), (std::vector<std::string>{"mar", "start", "feb", "none"}));
  EXPECT_EQ(threads[1].updated_at, "2025-02-15");
  EXPECT_EQ(threads[3].updated_at, std::nullopt);
}

TEST_F(GeminiStore, UndatedTiesKeepDiscoveryOrderTmpRootFirstNewestFileFirst) {
  // None of the three has a time inside the document, so they tie and the order of discovery
  // decides.
  fs::path old_file = chat(tmp_, "p", "session-old.json", doc("old"));
  fs::path new_file = chat(tmp_, "p", "session-new.json", doc("new"));
  fs::path hist = chat(history_, "p", "session-h.json", doc("hist"));
  // The ages are set explicitly because files written in quick succession may have equal
  // modification times. At 300, 200 and 10 seconds, sorting by age alone would put "hist" first.
  set_mtime_ago(old_file, 300);
  set_mtime_ago(new_file, 200);
  set_mtime_ago(hist, 10);  // newest of all, but its root comes second
  EXPECT_EQ(ids_of(gt::list_threads(std::nullopt)), (std::vector<std::string>{"new", "old", "hist"}));
  // The raw file search gives the same order, so the listing has kept the ties as it found them.
  EXPECT_EQ(gt::chat_files(), (std::vector<fs::path>{new_file, old_file, hist}));
}

TEST_F(GeminiStore, ChatInBothRootsIsListedOnceAndReadFromTmp) {
  Value tmp_messages = Value::array({{{"type", "user"}, {"content", "tmp copy"}}});
  Value hist_messages = Value::array({{{"type", "user"}, {"content", "history copy"}}});
  // Both copies carry the same id and the same update time, so neither is newer and the first one
  // found, in the tmp root, is kept. The differing message texts reveal which file was used.
  fs::path tmp_file = chat(tmp_, "p", "session-x.json", doc("dup", "2025-05-05", std::nullopt, tmp_messages));
  chat(history_, "p", "session-x.json", doc("dup", "2025-05-05", std::nullopt, hist_messages));
  chat(tmp_, "p", "session-y.json", doc("other", "2025-04-04"));

  auto threads = gt::list_threads(std::nullopt);
  EXPECT_EQ(ids_of(threads), (std::vector<std::string>{"dup", "other"}));
  EXPECT_EQ(threads[0].source_path, tmp_file.string());
  EXPECT_EQ(threads[0].title, "tmp copy");

  // Reading has to choose the same copy as the listing, or the opened chat would not match its
  // title.
  auto items = gt::read_thread("dup", std::nullopt);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(ContentPart::flatten_text(items[0].get_if<ThreadItem::Message>()->content), "tmp copy");
}

TEST_F(GeminiStore, EachChatIsListedOnceFromItsNewestRecord) {
  // The older document of a chat, the log a newer version resumed it into,
  // and another chat whose update time falls between the two.
  Value old_messages = Value::array({{{"type", "user"}, {"content", "old record"}}});
  Value new_messages = Value::array({{{"type", "user"}, {"content", "new record"}}});
  fs::path old_file = chat(tmp_, "p", "session-x.json", doc("dup", "2025-05-05", std::nullopt, old_messages));
  fs::path new_file = chat(history_, "p", "session-x.json", doc("dup", "2025-05-06", std::nullopt, new_messages));
  // As text, "2025-05-05T12" sorts after "2025-05-05" and before "2025-05-06". If the listing kept
  // the older record of "dup", that chat would fall behind "between", so the order alone shows
  // which record was used.
  chat(tmp_, "p", "session-y.json", doc("between", "2025-05-05T12"));
  // The history root is searched second, so the newer record is met last and must still replace
  // the one met first.
  set_mtime_ago(new_file, 100);  // found after the older record in search order
  auto threads = gt::list_threads(std::nullopt);
  ASSERT_EQ(ids_of(threads), (std::vector<std::string>{"dup", "between"}));
  EXPECT_EQ(threads[0].updated_at, "2025-05-06");
  EXPECT_EQ(threads[0].title, "new record");
  EXPECT_EQ(threads[0].source_path, new_file.string());
  // Reading takes the record the listing shows.
  auto items = gt::read_thread("dup", std::nullopt);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(ContentPart::flatten_text(items[0].get_if<ThreadItem::Message>()->content), "new record");
  (void)old_file;
}

TEST_F(GeminiStore, HistoryRewritesEditRemoveAndReorderMessages) {
  // A log is one JSON value per line; dump() without an indent keeps each record on its own line.
  auto line = [](const Value& v) { return v.dump() + "\n"; };
  auto msg = [](const char* id, const char* type, const char* text) {
    return Value{{"id", id}, {"type", type}, {"content", text}};
  };
  // Both calls start with empty results, so the outputs expected below can only come from the
  // edit. One call has an id and the other has none, to exercise both ways of matching.
  Value call_msg = {{"id", "3"}, {"type", "gemini"}, {"content", ""},
                    {"toolCalls", Value::array({{{"id", "c1"}, {"name", "read_file"}, {"result", Value::array()}},
                                                {{"name", "no_id"}, {"result", Value::array()}}})}};
  // Wraps a text in the nested form of a tool result: a list of entries, each with
  // functionResponse, response and output.
  auto result = [](const char* text) {
    return Value::array({{{"functionResponse", {{"response", {{"output", text}}}}}}});
  };
  // The log starts with messages 1, 2, 3 and 4. The first edit rewrites the text of 2. The second
  // fills in the results of 3, removes 1 and puts 4 before 2. In the lists, the number 7, the
  // unknown ids "nope" and "gone" and the repeated "4" have no effect.
  write_file(
      tmp_ / "p" / "chats" / "session-log.jsonl",
      line({{"sessionId", "log"}, {"projectHash", "h"}}) + line(msg("1", "user", "first")) +
          line(msg("2", "gemini", "one")) + line(call_msg) + line(msg("4", "user", "second")) +
          // One message's own edit: new content.
          line({{"$patch", {{"id", "2"}, {"content", "one, rewritten"}}}}) +
          // Edits of tool results (matched by call id, and a call without
          // one by an edit without one), an unknown message, a removal and
          // a new order of the rest.
          line({{"$patch",
                 {{"updates", Value::array({{{"id", "3"}, {"toolCalls", Value::array({{{"id", "c1"}, {"result", result("file text")}},
                                                                                     {{"result", result("anonymous")}}})}},
                                            {{"id", "nope"}, {"content", "x"}}})},
                  {"removeIds", Value::array({"1", 7})},
                  {"orderIds", Value::array({"4", "2", "gone", "4"})}}}}) +
          // A patch that is no object is no patch, and no message either.
          line({{"id", "5"}, {"$patch", nullptr}, {"type", "user"}, {"content", "not a message"}}));
  // Message 3 is missing from orderIds, yet it stays and comes ahead of the two that are named, so
  // the sequence is 3, 4, 2. Its empty content gives no message item, only calls and outputs. The
  // call without an id passes its name, "no_id", to its output as the call id.
  EXPECT_EQ(gt::read_thread("log", std::nullopt),
            (std::vector<ThreadItem>{
                ThreadItem::FunctionCall{"read_file", Value(nullptr), "c1", std::nullopt},
                ThreadItem::FunctionCallOutput{"c1", "file text", std::nullopt},
                ThreadItem::FunctionCall{"no_id", Value(nullptr), std::nullopt, std::nullopt},
                ThreadItem::FunctionCallOutput{"no_id", "anonymous", std::nullopt},
                ThreadItem::Message{"user", {ContentPart::InputText{"second"}}, std::nullopt},
                ThreadItem::Message{"assistant", {ContentPart::OutputText{"one, rewritten"}}, std::nullopt},
            }));
}

TEST_F(GeminiStore, WorkspaceFilterAppliesOnlyWhenTheProjectIsKnown) {
  // Each chat gets a message so that a read that is allowed returns one item and a filtered one
  // returns none. The update times "3" down to "0" fix the order of the listing.
  Value msgs = Value::array({{{"type", "user"}, {"content", "q"}}});
  chat(tmp_, "mine", "session-1.json", doc("mine", "3", std::nullopt, msgs));
  // This project lies below the workspace asked for, not at it; a subfolder counts as a match.
  project_root(tmp_, "mine", "/home/me/proj/sub");
  chat(tmp_, "theirs", "session-1.json", doc("theirs", "2", std::nullopt, msgs));
  project_root(tmp_, "theirs", "/home/other");
  chat(tmp_, "unknown", "session-1.json", doc("unknown", "1", std::nullopt, msgs));
  chat(tmp_, "blank", "session-1.json", doc("blank", "0", std::nullopt, msgs));
  // A marker of nothing but white space counts as no marker, so "blank" behaves like "unknown".
  project_root(tmp_, "blank", " \n\t");

  // A chat whose project cannot be told is kept, since nothing shows that it belongs elsewhere.
  // Only "theirs", with a known and different folder, is dropped.
  EXPECT_EQ(ids_of(gt::list_threads(std::string("/home/me/proj"))),
            (std::vector<std::string>{"mine", "unknown", "blank"}));
  EXPECT_EQ(ids_of(gt::list_threads(std::nullopt)), (std::vector<std::string>{"mine", "theirs", "unknown", "blank"}));
  // A sibling that only shares a prefix does not match.
  EXPECT_EQ(ids_of(gt::list_threads(std::string("/home/me/pro"))), (std::vector<std::string>{"unknown", "blank"}));

  // Reading applies the same filter: the id exists, but with a foreign workspace the result is
  // empty, just as for an id that does not exist.
  EXPECT_TRUE(gt::read_thread("theirs", std::string("/home/me/proj")).empty());
  EXPECT_EQ(gt::read_thread("theirs", std::nullopt).size(), 1u);
  EXPECT_EQ(gt::read_thread("unknown", std::string("/home/me/proj")).size(), 1u);
  EXPECT_EQ(gt::read_thread("mine", std::string("/home/me/proj")).size(), 1u);
}

TEST_F(GeminiStore, ProjectRootForSession) {
  // The chat file itself is never created. The marker is found from the path alone, in the folder
  // above "chats".
  fs::path file = tmp_ / "p" / "chats" / "session-1.json";
  EXPECT_EQ(gt::project_root_for_session(file), std::nullopt);
  // White space is stripped at both ends, line feeds and tabs included.
  project_root(tmp_, "p", "\n /srv/app\t\n");
  EXPECT_EQ(gt::project_root_for_session(file), "/srv/app");
  // A folder where the marker should be, or a pipe, gives no project (and no hang).
  fs::remove(tmp_ / "p" / ".project_root");
  fs::create_directories(tmp_ / "p" / ".project_root");
  EXPECT_EQ(gt::project_root_for_session(file), std::nullopt);
  fs::remove(tmp_ / "p" / ".project_root");
  // Opening a pipe for reading normally blocks until some process opens it for writing, and here
  // none does. The call returning at all is thus part of what is tested.
  ASSERT_EQ(::mkfifo((tmp_ / "p" / ".project_root").c_str(), 0600), 0);
  EXPECT_EQ(gt::project_root_for_session(file), std::nullopt);
}

TEST(GeminiExtractText, Cases) {
  // A plain string comes back as it is, trailing spaces included.
  EXPECT_EQ(gt::extract_text(Value("plain  ")), "plain  ");
  // Only entries with a string under "text" count: the number and the bare "x" are skipped, but
  // the empty string is a part like the rest. Joining "a", "" and "b" therefore gives two line
  // feeds in a row.
  EXPECT_EQ(gt::extract_text(Value::array({{{"text", "a"}}, {{"text", 3}}, "x", {{"text", ""}}, {{"text", "b"}}})),
            "a\n\nb");
  EXPECT_EQ(gt::extract_text(Value::array()), "");
  EXPECT_EQ(gt::extract_text(Value()), "");
  EXPECT_EQ(gt::extract_text(Value(42)), "");
  // An object is not treated as a list of one part, even though it has a "text" key.
  EXPECT_EQ(gt::extract_text(Value{{"text", "not an array"}}), "");
}

TEST(GeminiDecode, MessageWithTextThoughtsAndToolCall) {
  // One message holding everything at once. The first thought has outer spaces and no time of its
  // own, the second is blank, the third has a number as its description, and the last has the time
  // "T0".
  Value chat = {{"messages", Value::array({{
                                  {"type", "gemini"},
                                  {"timestamp", "T1"},
                                  {"content", "Here is the fix."},
                                  {"thoughts", Value::array({{{"subject", "s"}, {"description", "  Look at code "}},
                                                             {{"description", "   "}},
                                                             {{"description", 5}},
                                                             {{"description", "Then edit"}, {"timestamp", "T0"}}})},
                                  {"toolCalls", Value::array({{{"name", "read_file"},
                                                               {"id", "call-1"},
                                                               {"args", {{"path", "a.txt"}}},
                                                               {"result", Value::array({{{"functionResponse",
                                                                                          {{"response",
                                                                                            {{"output", "file body"}}}}}}})}}})},
                              }})}};
  auto items = gt::decode_chat(chat);
  // One message becomes several items in a fixed order: its text, its reasoning, and then each
  // call followed by its output.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], ThreadItem(ThreadItem::Message{"assistant", {ContentPart::OutputText{"Here is the fix."}}, "T1"}));
  // Two of the four thoughts survive, trimmed, in a single item. Its time is the message's "T1",
  // because the first thought has none and the message is asked before a later thought, so "T0" is
  // not used.
  EXPECT_EQ(items[1], ThreadItem(ThreadItem::Reasoning{{{"Look at code"}, {"Then edit"}}, "T1"}));
  EXPECT_EQ(items[2], ThreadItem(ThreadItem::FunctionCall{"read_file", Value{{"path", "a.txt"}}, "call-1", "T1"}));
  EXPECT_EQ(items[3], ThreadItem(ThreadItem::FunctionCallOutput{"call-1", "file body", "T1"}));
}

TEST(GeminiDecode, ToolCallsWithoutIdEmptyOutputsAndBlankContent) {
  // Three forms of result: one with output, one whose output is empty, and one that has only an
  // error text.
  Value response_ok = {{"functionResponse", {{"response", {{"output", "ok"}}}}}};
  Value response_empty = {{"functionResponse", {{"response", {{"output", ""}}}}}};
  Value response_other = {{"functionResponse", {{"response", {{"error", "x"}}}}}};
  // The message content is blank and gives no item. Of the three calls, the one without a name is
  // dropped entirely, and the last has a number for its id and a bare string for its arguments.
  Value chat = {{"messages",
                 Value::array({{{"type", "gemini"},
                                {"content", "  \n "},
                                {"toolCalls", Value::array({
                                                  {{"name", "shell"}, {"result", Value::array({response_empty, response_ok, response_other, 3})}},
                                                  {{"id", "nameless"}},
                                                  {{"name", "ls"}, {"id", 9}, {"args", "raw"}},
                                              })}}})}};
  auto items = gt::decode_chat(chat);
  // A failed call's message ("error") is its output.
  ASSERT_EQ(items.size(), 4u);
  // The call had no "args", and its item holds a null value in their place.
  EXPECT_EQ(items[0], ThreadItem(ThreadItem::FunctionCall{"shell", Value(), std::nullopt, std::nullopt}));
  // The call has no id, so its outputs carry the tool's name instead. Each usable result entry
  // gives an output of its own; the empty one and the number 3 give none.
  EXPECT_EQ(items[1], ThreadItem(ThreadItem::FunctionCallOutput{"shell", "ok", std::nullopt}));
  EXPECT_EQ(items[2], ThreadItem(ThreadItem::FunctionCallOutput{"shell", "x", std::nullopt}));
  // The id 9 is no string and is treated as absent, while the arguments are passed on as they
  // stand. There is no result, so no output follows.
  EXPECT_EQ(items[3], ThreadItem(ThreadItem::FunctionCall{"ls", Value("raw"), std::nullopt, std::nullopt}));
}

TEST(GeminiDecode, UserMessagesAndMissingMessages) {
  // A missing message list and one of the wrong type are both read as an empty chat, not as an
  // error.
  EXPECT_TRUE(gt::decode_chat(Value{{"sessionId", "x"}}).empty());
  EXPECT_TRUE(gt::decode_chat(Value{{"messages", "no"}}).empty());
  // The user's text keeps its outer spaces, and a timestamp that is a number is left out. A
  // message without a type counts as the assistant's, and an entry that is no object is skipped.
  auto items = gt::decode_chat(Value{{"messages", Value::array({{{"type", "user"}, {"content", " hi "}, {"timestamp", 3}},
                                                                 {{"content", "typeless"}},
                                                                 "not an object"})}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], ThreadItem(ThreadItem::Message{"user", {ContentPart::InputText{" hi "}}, std::nullopt}));
  EXPECT_EQ(items[1], ThreadItem(ThreadItem::Message{"assistant", {ContentPart::OutputText{"typeless"}}, std::nullopt}));
}

TEST(GeminiDecode, ReasoningTimeRules) {
  // Each case is one message and the time its reasoning item must carry; the name appears in the
  // failure text.
  struct Case {
    const char* name;
    Value message;
    std::optional<std::string> at;
  };
  // Leaves the timestamp key out when none is given, so that the fallback is tested against a
  // missing field and not an empty one.
  auto thought = [](std::string d, std::optional<std::string> ts) {
    Value t = {{"description", std::move(d)}};
    if (ts) t["timestamp"] = *ts;
    return t;
  };
  // The order of choice is the first usable thought's own time, then the message's, then that of
  // the next thought that has one. Blank thoughts are dropped before the choice is made, so the
  // "X" of a blank first thought is never taken.
  std::vector<Case> cases = {
      {"first thought's own time", {{"timestamp", "M"}, {"thoughts", Value::array({thought("a", "A"), thought("b", "B")})}}, "A"},
      {"message time before a later thought's", {{"timestamp", "M"}, {"thoughts", Value::array({thought("a", std::nullopt), thought("b", "B")})}}, "M"},
      {"next thought when both are absent", {{"thoughts", Value::array({thought("a", std::nullopt), thought("b", "B")})}}, "B"},
      {"blank thoughts do not count", {{"thoughts", Value::array({thought(" ", "X"), thought("b", "B")})}}, "B"},
      {"no time at all", {{"thoughts", Value::array({thought("a", std::nullopt)})}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto items = gt::decode_chat(Value{{"messages", Value::array({c.message})}});
    ASSERT_EQ(items.size(), 1u) << c.name;
    const auto* r = items[0].get_if<ThreadItem::Reasoning>();
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->at, c.at) << c.name;
  }
  // Thoughts that are all blank give no reasoning item.
  EXPECT_TRUE(gt::decode_chat(Value{{"messages", Value::array({{{"thoughts", Value::array({thought("  ", "A")})}}})}}).empty());
}

TEST_F(GeminiStore, ReadThreadFindsTheChatByIdAndReadsItsMessages) {
  Value messages = Value::array({
      {{"type", "user"}, {"timestamp", "2025-01-01T00:00:00Z"}, {"content", "question"}},
      {{"type", "gemini"}, {"timestamp", "2025-01-01T00:00:05Z"}, {"content", "answer"}},
  });
  // The file is named "session-r.json" while the chat's id is "read-me": the lookup goes by the
  // sessionId inside the document, not by the file name. The chat also lies in the second root.
  chat(history_, "p", "session-r.json", doc("read-me", "x", std::nullopt, messages));
  chat(tmp_, "p", "session-empty.json", Value{{"sessionId", "no-messages"}});
  auto items = gt::read_thread("read-me", std::nullopt);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], ThreadItem(ThreadItem::Message{"user", {ContentPart::InputText{"question"}}, "2025-01-01T00:00:00Z"}));
  EXPECT_EQ(items[1],
            ThreadItem(ThreadItem::Message{"assistant", {ContentPart::OutputText{"answer"}}, "2025-01-01T00:00:05Z"}));
  // This chat exists but has no message list. The result cannot be told from that of an unknown
  // id, because both are empty.
  EXPECT_TRUE(gt::read_thread("no-messages", std::nullopt).empty());
  EXPECT_TRUE(gt::read_thread("missing", std::nullopt).empty());
  // An id written like a relative path finds nothing, although a folder "p" does exist in the
  // store.
  EXPECT_TRUE(gt::read_thread("../p", std::nullopt).empty());
}

TEST_F(GeminiStore, BadAndHugeFilesNeverFailTheListing) {
  // The one ordinary chat among the odd files; it must still be listed whatever happens to the
  // others.
  chat(tmp_, "p", "session-good.json", doc("good", "1"));
  // Nested deeper than any record may be.
  write_file(tmp_ / "p" / "chats" / "session-deep.json",
        std::string(10000, '[') + std::string(10000, ']'));
  // Invalid UTF-8 inside a string.
  write_file(tmp_ / "p" / "chats" / "session-utf8.json", "{\"sessionId\": \"bad\xff\"}");
  // Trailing text after the document.
  write_file(tmp_ / "p" / "chats" / "session-trail.json", "{\"sessionId\": \"trail\"} x");
  // Empty file; a folder with a chat file's name; a link to a good chat.
  write_file(tmp_ / "p" / "chats" / "session-empty.json", "");
  // A matching name is not enough: a folder called like a chat is no chat.
  fs::create_directories(tmp_ / "p" / "chats" / "session-dir.json");
  // The link leads to a chat that is already there, which must appear only once in the listing.
  fs::create_symlink(tmp_ / "p" / "chats" / "session-good.json", tmp_ / "p" / "chats" / "session-link.json");
  // A large chat: 8 MiB of content in one message.
  Value big = doc("big", "2", std::nullopt, Value::array({{{"type", "user"}, {"content", std::string(8 << 20, 'z')}}}));
  write_file(tmp_ / "p" / "chats" / "session-big.json", big.dump());
  // A root that is a file.
  write_file(history_, "not a folder");

  auto threads = gt::list_threads(std::nullopt);
  // "big" leads because its update time "2" sorts after "1"; none of the damaged files leaves an
  // entry.
  EXPECT_EQ(ids_of(threads), (std::vector<std::string>{"big", "good"}));
  // The title is the full 8388608 bytes of the message: it is not shortened, and the size of the
  // file does not exclude it.
  EXPECT_EQ(threads[0].title->size(), std::size_t{8} << 20);
  EXPECT_EQ(gt::read_thread("big", std::nullopt).size(), 1u);
}

// An edit of tool calls that are no objects (the fuzzer's 94 bytes, then
// the same beside a real call) edits nothing of them: the chat is listed
// and read with the rest of its records, and so is every other chat.
TEST_F(GeminiStore, AnEditOfCallsThatAreNoObjectsFailsNothing) {
  chat(tmp_, "p", "session-good.json", doc("good", "1"));
  // The edit names no call id, and the message's only call is the string "c", so there is no
  // object for it to change. Neither line has a sessionId, so this file adds no thread to the
  // listing.
  const std::string minimised =
      R"({"id":"m","type":"gemini","toolCalls":["c"]})" "\n"
      R"({"$patch":{"id":"m","toolCalls":[{"result":1}]}})" "\n";
  // Guards the exact input: a change of spacing or a lost line feed in the literals above would
  // alter the bytes under test.
  ASSERT_EQ(minimised.size(), 94u);
  write_file(tmp_ / "p" / "chats" / "session-bare.jsonl", minimised);
  auto line = [](const Value& v) { return v.dump() + "\n"; };
  auto result = [](const char* text) {
    return Value::array({{{"functionResponse", {{"response", {{"output", text}}}}}}});
  };
  // Here four entries that are no objects stand before the real call. The edit holds a single
  // entry without an id, and its result reaches the real call in fifth place, so the match is not
  // made by position. The user message that follows shows that reading goes on after the edit.
  write_file(tmp_ / "p" / "chats" / "session-odd.jsonl",
             line({{"sessionId", "odd"}, {"projectHash", "h"}, {"lastUpdated", "2"}}) +
                 line({{"id", "m"}, {"type", "gemini"}, {"content", "calls"},
                       {"toolCalls", Value::array({"c", 7, nullptr, Value::array({1}),
                                                   {{"name", "read_file"}, {"result", Value::array()}}})}}) +
                 line({{"$patch", {{"id", "m"}, {"toolCalls", Value::array({{{"result", result("read")}}})}}}}) +
                 line({{"id", "n"}, {"type", "user"}, {"content", "after"}}));
  EXPECT_EQ(ids_of(gt::list_threads(std::nullopt)), (std::vector<std::string>{"odd", "good"}));
  // The string, the number, the null and the list leave no items behind. The call without an id
  // again lends its name to its output.
  EXPECT_EQ(gt::read_thread("odd", std::nullopt),
            (std::vector<ThreadItem>{
                ThreadItem::Message{"assistant", {ContentPart::OutputText{"calls"}}, std::nullopt},
                ThreadItem::FunctionCall{"read_file", Value(nullptr), std::nullopt, std::nullopt},
                ThreadItem::FunctionCallOutput{"read_file", "read", std::nullopt},
                ThreadItem::Message{"user", {ContentPart::InputText{"after"}}, std::nullopt},
            }));
}

TEST_F(GeminiStore, ChatLogsRebuildTheirMessagesAndFindTheirProject) {
  // sha256("/work/old"): the folder name of older versions.
  const std::string hashed = "daeb20c477630f4af276df73ee32f4d3ba2ff8c264cda464ecd965458f2a734b";
  auto line = [](const Value& v) { return v.dump() + "\n"; };
  // Builds a record with the three fields that the messages in this log need.
  auto msg = [](const char* id, const char* type, const char* text) {
    return Value{{"id", id}, {"type", type}, {"content", text}};
  };
  // The messages after each step are 1, 2; then none after the rewind; then 3, 4; then 4, 5 from
  // the snapshot, which also sets the update time. The next record reuses id 5 and replaces that
  // message rather than adding one. The cut-off last line is ignored.
  write_file(tmp_ / hashed / "chats" / "session-2025-01-01T10-00-aaaa.jsonl",
             line({{"sessionId", "log"}, {"projectHash", hashed}, {"startTime", "S"}}) + line(msg("1", "user", "first")) +
                 line(msg("2", "gemini", "one")) +
                 // A rewind to an id the log never had drops every message.
                 line({{"$rewindTo", "unknown"}}) + line(msg("3", "user", "/help")) + line(msg("4", "user", "second")) +
                 // A snapshot replaces the list; later records go on from it.
                 line({{"$set", {{"messages", Value::array({msg("4", "user", "second"), msg("5", "gemini", "two")})},
                                 {"lastUpdated", "U"}}}}) +
                 line(msg("5", "gemini", "two, edited")) + "{\"id\":\"6\",\"type\":\"gem");  // still being written
  // The folder name is a hash and cannot be turned back into a path. The project is recognised by
  // hashing the workspace asked for and comparing, which is why cwd can be filled in here.
  auto threads = gt::list_threads(std::string("/work/old"));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].title, "second");  // a slash command is no question
  EXPECT_EQ(threads[0].cwd, "/work/old");
  EXPECT_EQ(threads[0].created_at, "S");
  EXPECT_EQ(threads[0].updated_at, "U");
  auto items = gt::read_thread("log", std::nullopt);
  // Only messages 4 and 5 remain, the second with its edited text. A third item would mean that
  // the repeated id had been appended.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], ThreadItem(ThreadItem::Message{"assistant", {ContentPart::OutputText{"two, edited"}}, std::nullopt}));
  // Without that workspace the hash names no directory.
  EXPECT_EQ(gt::list_threads(std::nullopt).at(0).cwd, std::nullopt);

  // GEMINI_CLI_HOME stands in for the home directory.
  setenv("GEMINI_CLI_HOME", (home_ / "elsewhere").c_str(), 1);
  // The override replaces only the home part: ".gemini" and "tmp" are still added below it.
  EXPECT_EQ(gt::tmp_root(), home_ / "elsewhere" / ".gemini" / "tmp");
  // HOME still leads to the chat written above, so an empty listing shows that the two places are
  // not merged.
  EXPECT_TRUE(gt::list_threads(std::nullopt).empty());
  // TearDown puts back HOME alone, so this variable has to be cleared here.
  unsetenv("GEMINI_CLI_HOME");
}

}  // namespace
