/*
 * Runs the bodies of the workbench commands directly: tab registration, the saved layout,
 * terminals, explorer files, the folder dialog, the terminal window, backend workspaces and
 * editors. Arguments often pass through arg, which turns JSON text into the command's record, so
 * the accepted shapes and the error wording are checked on the way. The coroutine commands are
 * driven to their result by run_co on a local io_context. Tests that touch the configuration
 * folder point HOME at a temporary folder first, because the commands find that folder through it.
 * The two fixtures give each of their tests a fresh HTTP server or a fresh home.
 */
#include "commands/workbench_commands.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/window_util.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "core/startup_state.hpp"
#include "support/api_fixture.hpp"
#include "support/headless_loop.hpp"
#include "support/http_server.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using korvane::testing::HttpResponse;
using korvane::testing::HttpServer;
using korvane::testing::run_co;
using korvane::testing::TempDir;

// Reads a command's record argument the way a page sends it.
template <typename T>
Result<T> arg(std::string_view text) {
  // Text that is not JSON and JSON of the wrong shape both come back as an error in the same
  // Result, so a caller can compare either with chain().
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc).error());
  return json::read_node<T>(*doc);
}

// Sets an environment variable for the test's life.
class EnvVar {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not survive a change to the environment.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    // A variable that was unset is removed again rather than set to an empty value, because a
    // program can tell the two apart.
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Holds the pointer and not a copy, so the name must outlive this object; the string literals
  // passed in this file do.
  const char* name_;
  // Empty when the variable did not exist before the test.
  std::optional<std::string> saved_;
};

TEST(TabCommands, RegisterAndUnregisterThroughTheirArguments) {
  auto registry = workbench::WorkbenchRegistry::create();
  TempDir tmp;
  // The canonical form keeps symlinks in the temporary path out of the comparison. The lookup
  // below adds "/." to it and must still find the tab, so paths are matched after normalising and
  // not as raw text.
  const std::string cwd = fs::canonical(tmp.path()).string();

  // The array form gives the fields by position. Four of the five elements are enough because the
  // last one, project_id, is optional; the three-element case in the table below stops before the
  // required auto field and fails.
  auto four = arg<RegisterTabArgs>(R"(["w1","p1",")" + cwd + R"(","manual"])");
  ASSERT_TRUE(four) << four.error().chain();
  EXPECT_FALSE(four->project_id);
  // The record is moved into the command, so four must not be read after this call.
  terminal_register_tab(*registry, std::move(*four));
  auto tab = registry->resolve(cwd + "/.", "");
  ASSERT_TRUE(tab);
  EXPECT_EQ(*tab, (workbench::TabEntry{"w1", "p1", std::nullopt, workbench::ResolvedAuto::Manual}));

  // The object form ignores unknown keys such as "extra", and the auto field may be written as a
  // one-key object with a null value instead of a plain string.
  auto object = arg<RegisterTabArgs>(R"({"window_id":"w2","pty_id":"p2","cwd":"/nowhere","auto":{"auto":null},)"
                                     R"("project_id":"proj","extra":1})");
  ASSERT_TRUE(object) << object.error().chain();
  terminal_register_tab(*registry, std::move(*object));
  EXPECT_EQ(registry->resolve("/nowhere", "")->project_id, "proj");

  // Arguments that must be refused, each with its full message. The wording is compared exactly,
  // so a change to the reader's texts shows up here. "Manual" fails because variant names are
  // case-sensitive.
  struct Bad {
    std::string text, message;
  } bad[] = {
      {R"(["w","p","/x"])", "invalid length 3, expected struct RegisterTabArgs with 5 elements"},
      {R"({"window_id":"w","pty_id":"p","cwd":"/x","auto":"inherit"})",
       "unknown variant `inherit`, expected `auto` or `manual`"},
      {R"({"window_id":"w","pty_id":"p","cwd":"/x","auto":"Manual"})",
       "unknown variant `Manual`, expected `auto` or `manual`"},
      {R"({"window_id":null,"pty_id":"p","cwd":"/x","auto":"auto"})", "invalid type: null, expected a string"},
      {R"({"window_id":"w","pty_id":"p","cwd":"/x","auto":"auto","project_id":5})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = arg<RegisterTabArgs>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().chain(), b.message);
  }

  // Removing w1 must leave the tab of w2 in place, so both folders are looked up afterwards.
  auto unregister = arg<UnregisterTabArgs>(R"(["w1"])");
  ASSERT_TRUE(unregister);
  terminal_unregister_tab(*registry, *unregister);
  EXPECT_FALSE(registry->resolve(cwd, ""));
  EXPECT_TRUE(registry->resolve("/nowhere", ""));
}

TEST(LayoutCommands, LoadAndSaveInTheConfigurationFolder) {
  TempDir home;
  // HOME has to be set before the first load, or the commands would use the real configuration
  // folder of whoever runs the tests.
  EnvVar env("HOME", home.path().string());
  boost::asio::io_context ioc;
  // With no saved file, loading gives a default state instead of an error, and it must not create
  // the folder as a side effect.
  auto empty = run_co(ioc, terminal_workbench_load());
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_EQ(*empty, workbench::WorkbenchState{});
  EXPECT_FALSE(fs::exists(home.path() / ".korvane"));

  // A null project_id is accepted on reading but left out on writing. The search of the saved text
  // below checks this, and the reload then has to equal the original state.
  auto doc = arg<workbench::WorkbenchState>(R"({"version":3,"windows":[{"id":"w","cwd":"/x","project_id":null}]})");
  ASSERT_TRUE(doc) << doc.error().chain();
  ASSERT_TRUE(run_co(ioc, terminal_workbench_save(*doc)));
  const fs::path file = home.path() / ".korvane" / "terminal-workbench.json";
  EXPECT_EQ(fsutil::read_file(file).value().find("project_id"), std::string::npos);
  auto back = run_co(ioc, terminal_workbench_load());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *doc);

  // Overwrites the saved layout with valid JSON whose window lacks cwd, so the fault lies in the
  // shape and not in the syntax.
  korvane::testing::write_file(file, R"({"windows":[{"id":"w"}]})");
  auto broken = run_co(ioc, terminal_workbench_load());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().chain().rfind("parsing " + file.string() + ": missing field `cwd` at line 1 column", 0), 0u)
      << broken.error().chain();
}

TEST(PtyCommands, ArgumentsAndPayloads) {
  auto manager = workbench::PtyManager::create();
  boost::asio::io_context ioc;

  // Base64 comes in groups of four characters, and this payload has three with no "=" at the end.
  // The manager does not know the id either, so getting the base64 message shows that the payload
  // is decoded before the terminal is looked up.
  auto unpadded = run_co(ioc, pty_write(manager, PtyWriteArgs{"id", "aGk"}));
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().chain().rfind("invalid base64 pty payload: ", 0), 0u) << unpadded.error().chain();
  auto unknown = run_co(ioc, pty_write(manager, PtyWriteArgs{"id", ""}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "unknown pty id: id");
  EXPECT_EQ(run_co(ioc, pty_kill(manager, PtyKillArgs{"gone"})).error().chain(), "unknown pty id: gone");

  // By position the order is id, rows, columns. Swapping the two numbers would still parse, so
  // both are checked.
  auto resize = arg<PtyResizeArgs>(R"(["id",30,100])");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->rows, 30);
  EXPECT_EQ(resize->cols, 100);
  EXPECT_EQ(run_co(ioc, pty_resize(manager, *resize)).error().chain(), "unknown pty id: id");
  // The size fields are 16 bits wide and unsigned, so 65535 is the largest value they hold. 65536
  // and -1 are the nearest values outside the range, and both are refused instead of wrapping
  // round; 0 is accepted by the reader.
  EXPECT_EQ(arg<PtyResizeArgs>(R"({"pty_id":"x","rows":65536,"cols":1})").error().chain(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(arg<PtyResizeArgs>(R"({"pty_id":"x","rows":-1,"cols":1})").error().chain(),
            "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(arg<PtyResizeArgs>(R"({"pty_id":"x","rows":0,"cols":0})").value().rows, 0);

  // An empty object is a valid spawn request, since the fields have defaults. Leaving a field out
  // is not the same as sending null: shell is optional and takes null, while cwd and env refuse
  // it.
  auto spawn_empty = arg<PtySpawnArgs>("{}");
  ASSERT_TRUE(spawn_empty);
  EXPECT_FALSE(spawn_empty->shell);
  EXPECT_EQ(spawn_empty->cwd, "");
  EXPECT_FALSE(arg<PtySpawnArgs>(R"({"shell":null})").value().shell);
  EXPECT_EQ(arg<PtySpawnArgs>(R"({"cwd":null})").error().chain(), "invalid type: null, expected a string");
  EXPECT_EQ(arg<PtySpawnArgs>(R"({"env":null})").error().chain(), "invalid type: null, expected a map");
}

// Records the envelopes of the pages.
class Pages : public PageEmitter {
 public:
  // The target window is ignored here; the dispatcher tests check where envelopes go.
  Result<void> emit(std::string_view, const json::Value& payload) override {
    // The lock is needed because the spawn test waits by sleeping, without running its io_context,
    // so envelopes arrive from another thread while it reads.
    std::lock_guard lock(mu_);
    all_.push_back(payload);
    return {};
  }
  // Returns a copy taken under the lock, so callers can loop over it while more envelopes are
  // being added.
  std::vector<json::Value> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  // Mutable so that the const reader all() can lock it.
  mutable std::mutex mu_;
  std::vector<json::Value> all_;
};

TEST(PtyCommands, SpawnWriteAndKillThroughTheBodies) {
  TempDir tmp;
  // The script turns echo off before it prints "ready", so input sent after that word cannot
  // appear in the output as an echo. The second read keeps the shell alive after its answer, which
  // leaves the kill to end it.
  const std::string sh =
      tmp.script("shell", "#!/bin/sh\nstty -echo\necho ready\nread l\necho \"typed:$l\"\nread l\n").string();
  auto manager = workbench::PtyManager::create();
  auto pages = std::make_shared<Pages>();
  boost::asio::io_context ioc;
  // The paths are pasted into the JSON unescaped, so they must not hold quotes or backslashes.
  auto args = arg<PtySpawnArgs>(R"({"shell":")" + sh + R"(","cwd":")" + tmp.path().string() + R"("})");
  ASSERT_TRUE(args);
  auto spawned = run_co(ioc, pty_spawn(pages, manager, *args));
  ASSERT_TRUE(spawned) << spawned.error().chain();
  // The reply carries the id and nothing else.
  EXPECT_EQ(json::to_text(*spawned), R"({"pty_id":")" + spawned->pty_id + R"("})");

  // Joins the decoded data envelopes in order before anything is searched, because a word such as
  // "ready" can be split between two of them. It starts from the first envelope on each call.
  auto output = [&] {
    std::string out;
    for (const auto& env : pages->all()) {
      if (env["action"] == "data") out += workbench::base64_decode(env["payload"]["data"].get<std::string>()).value();
    }
    return out;
  };
  // Polls up to 6000 times with 10 ms between tries, about 60 seconds at most. The search after
  // the loop gives the result, so a timeout returns false and the ASSERT stops the test.
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 6000 && output().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return output().find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_for("ready"));
  // The newline completes the line that the script's first read is waiting for; without it the
  // answer would not come.
  ASSERT_TRUE(run_co(ioc, pty_write(manager, PtyWriteArgs{spawned->pty_id, workbench::base64_encode("abc\n")})));
  ASSERT_TRUE(wait_for("typed:abc"));
  ASSERT_TRUE(run_co(ioc, pty_kill(manager, PtyKillArgs{spawned->pty_id})));
  // The kill command's answer does not mean that the terminal is already gone, so the test waits
  // for the manager to drop the id.
  for (int i = 0; i < 6000 && manager->contains(spawned->pty_id); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(manager->contains(spawned->pty_id));
  // The exit envelope must come after all of the output. Reading it right here also relies on its
  // being emitted before the manager forgets the id.
  EXPECT_EQ(pages->all().back()["action"], "exit");
}

TEST(FsCommands, BodiesAnswerTheExplorersResults) {
  TempDir tmp;
  boost::asio::io_context ioc;
  const std::string dir = tmp.path().string();
  // The flag asks for a folder, which the next call needs as the parent of its file.
  ASSERT_TRUE(run_co(ioc, fs_create_entry(FsCreateEntryArgs{dir, "sub", true})));
  ASSERT_TRUE(run_co(ioc, fs_write_file(FsWriteFileArgs{dir + "/sub/f.txt", "text"})));
  EXPECT_EQ(run_co(ioc, fs_read_file(FsPathArgs{dir + "/sub/f.txt"})).value(), "text");
  // The second argument is a bare name and not a path: the file stays in its folder and becomes
  // sub/g.txt, as the listing shows.
  ASSERT_TRUE(run_co(ioc, fs_rename_entry(FsRenameEntryArgs{dir + "/sub/f.txt", "g.txt"})));
  auto list = run_co(ioc, fs_read_dir(FsPathArgs{dir + "/sub"}));
  ASSERT_TRUE(list);
  EXPECT_EQ(json::to_text(*list), R"([{"name":"g.txt","path":")" + dir + R"(/sub/g.txt","is_dir":false}])");
  // The folder still holds g.txt at this point, so the deletion has to take the contents along.
  ASSERT_TRUE(run_co(ioc, fs_delete_entry(FsDeleteEntryArgs{dir + "/sub", true})));
  EXPECT_FALSE(fs::exists(tmp.path() / "sub"));
  EXPECT_EQ(run_co(ioc, fs_read_dir(FsPathArgs{""})).error().chain(), "path required");
  // Unlike the tab record, this one has no optional tail: the second element must be given, even
  // in the array form.
  auto del = arg<FsDeleteEntryArgs>(R"(["/x"])");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().chain(), "invalid length 1, expected struct FsDeleteEntryArgs with 2 elements");
}

// A shell whose folder dialog drops its callback without answering.
class SilentDialogApp : public platform::HeadlessApp {
 public:
  SilentDialogApp() : HeadlessApp({}, {}, {}) {}
  // Notes whether a folder was asked for, then lets the callback die unused. Moving it into a
  // local destroys it when this body ends, which is what the waiting command has to notice.
  void open_file_dialog(const platform::FileDialogOptions& options, platform::FileDialogCallback done) override {
    seen_directory = options.directory;
    platform::FileDialogCallback dropped = std::move(done);
  }
  bool seen_directory = false;
};

TEST(PickDirectory, AnswersTheChosenFolderOrNothing) {
  korvane::testing::HeadlessLoop loop;
  boost::asio::io_context ioc;
  auto shell = loop.shell();

  EXPECT_EQ(run_co(ioc, terminal_pick_directory(loop.handle())).value(), std::nullopt);  // cancelled
  // When the dialog gives several paths, the first one is the answer and the rest are ignored.
  shell->set_dialog_answer(std::vector<std::string>{"/home/u/proj", "/ignored"});
  EXPECT_EQ(run_co(ioc, terminal_pick_directory(loop.handle())).value(), "/home/u/proj");
  // The byte FF cannot occur in UTF-8. The command replaces it with U+FFFD, encoded as EF BF BD,
  // so that the path can still be sent as JSON text.
  shell->set_dialog_answer(std::vector<std::string>{"/home/u/bad\xFF"});
  EXPECT_EQ(run_co(ioc, terminal_pick_directory(loop.handle())).value(), "/home/u/bad\xEF\xBF\xBD");
  shell->set_dialog_answer(fail("dialog broke"));
  EXPECT_EQ(run_co(ioc, terminal_pick_directory(loop.handle())).error().chain(), "dialog broke");

  // A dropped callback must end the wait with an error; otherwise the command would hang and the
  // page would get no answer.
  auto silent = std::make_shared<SilentDialogApp>();
  auto dropped = run_co(ioc, terminal_pick_directory(silent));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().chain(), "channel closed");
  EXPECT_TRUE(silent->seen_directory);
}

TEST(TerminalWindow, OpensOnceAndThenComesForward) {
  korvane::testing::HeadlessLoop loop;
  boost::asio::io_context ioc;
  // The opener is passed in as a function, which lets the last part of this test replace it with
  // one that fails.
  ASSERT_TRUE(run_co(ioc, open_terminal_window(loop.handle(), window_util::open_terminal)));
  auto window = loop.handle()->get_window("terminal");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title().value(), "tamrel Terminal");
  // Hiding the window first makes the second call prove something: it has to show the existing
  // window again, not just leave it alone.
  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(run_co(ioc, open_terminal_window(loop.handle(), window_util::open_terminal)));
  EXPECT_TRUE(window->is_visible().value());
  int terminals = 0;
  // The comparison adds 1 for each window with that label, so a second terminal window would make
  // the count 2.
  for (const auto& w : loop.handle()->windows()) terminals += w->label() == "terminal";
  EXPECT_EQ(terminals, 1);

  // The opener's own error must reach the caller with nothing added to it.
  auto failing = run_co(ioc, open_terminal_window(loop.handle(), [](const platform::AppHandle&) -> Result<void> {
    return fail("window creation failed");
  }));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().chain(), "window creation failed");
}

class Workspaces : public ::testing::Test {
 protected:
  // Builds a new client and state on each call, with the token and device id as the case needs
  // them. An empty url stands for the fixture's server. The default id contains a space and a
  // slash so that the query encoding is exercised.
  std::shared_ptr<AppState> state(std::optional<std::string> token, std::string daemon_id = "dev key/1",
                                  std::string url = "") {
    auto api = korvane::testing::make_api_client(url.empty() ? server_.url() : url, std::move(token));
    // The device id is written into the same config object that the returned state holds, so the
    // command sees it without a reload.
    startup::write_now(*api->config(), [&](AppConfig& c) { c.daemon_id = daemon_id; });
    return std::make_shared<AppState>(AppState{api->config(), api, nullptr, api->session()});
  }
  // Requests add up over the calls within one test, and each test starts with a new server. The
  // counts in the tests below depend on both.
  HttpServer server_;
  boost::asio::io_context ioc_;
};

TEST_F(Workspaces, ListingAnswersTheBackendsProjects) {
  // The first project leaves out is_primary and the second has an unknown key. In the answer
  // is_primary is filled in as false, the unknown key is gone, and the null root_path is kept.
  server_.respond("GET", "/api/me/local-workspaces",
                  {200, R"([{"project_id":"p1","name":"One","root_path":null,"repos":[{"name":"r","path":"/r"}]},)"
                        R"({"project_id":"p2","name":"Two","root_path":"/two","repos":[],"extra":true}])"});
  auto list = run_co(ioc_, terminal_list_workspaces(state("tok")));
  ASSERT_TRUE(list) << list.error().chain();
  EXPECT_EQ(json::to_text(*list),
            R"([{"project_id":"p1","name":"One","root_path":null,"repos":[{"name":"r","path":"/r","is_primary":false}]},)"
            R"({"project_id":"p2","name":"Two","root_path":"/two","repos":[]}])");
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto request = server_.requests().front();
  // In the query a space becomes "+" and a slash "%2F", so "dev key/1" is sent as "dev+key%2F1".
  // The canned reply was registered without the query, so the server matches on the path alone.
  EXPECT_EQ(request.target, "/api/me/local-workspaces?device_key=dev+key%2F1");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer tok");
}

TEST_F(Workspaces, ListingFailures) {
  // A missing token and a missing device id are both caught before anything is sent, which the
  // empty request list below confirms.
  EXPECT_EQ(run_co(ioc_, terminal_list_workspaces(state(std::nullopt))).error().chain(), "not authenticated");
  EXPECT_EQ(run_co(ioc_, terminal_list_workspaces(state("tok", ""))).error().chain(),
            "no daemon_id configured for this device");
  EXPECT_TRUE(server_.requests().empty());

  // A server error is reported as status and body, while 403 turns into "not authenticated" and
  // its body is dropped.
  server_.respond("GET", "/api/me/local-workspaces", {500, "boom", "text/plain"});
  EXPECT_EQ(run_co(ioc_, terminal_list_workspaces(state("tok"))).error().message(), "500: boom");
  server_.respond("GET", "/api/me/local-workspaces", {403, "no"});
  EXPECT_EQ(run_co(ioc_, terminal_list_workspaces(state("tok"))).error().message(), "not authenticated");
  // A success status with a body of the wrong shape is still an error; the message quotes the
  // request path and the body that was received.
  server_.respond("GET", "/api/me/local-workspaces", {200, R"({"not":"a list"})"});
  EXPECT_EQ(run_co(ioc_, terminal_list_workspaces(state("tok", "k"))).error().message(),
            R"(parsing response from /api/me/local-workspaces?device_key=k: {"not":"a list"})");

  // Nothing listens on this port, so the connection fails and the message names the method and the
  // full URL.
  const std::string dead = "http://127.0.0.1:" + std::to_string(korvane::testing::closed_port());
  EXPECT_EQ(run_co(ioc_, terminal_list_workspaces(state("tok", "k", dead))).error().message(),
            "GET " + dead + "/api/me/local-workspaces?device_key=k");
  // The token never goes in clear text to another host.
  auto remote = run_co(ioc_, terminal_list_workspaces(state("tok", "k", "http://example.invalid")));
  EXPECT_EQ(remote.error().message(), "GET http://example.invalid/api/me/local-workspaces?device_key=k");
}

TEST_F(Workspaces, BindingSendsThePathsOfTheProject) {
  // The id is encoded for a path here, so "a b?c" becomes "a%20b%3Fc". A space is "%20" in the
  // path but "+" in the query, and the request target checked below holds both forms.
  server_.respond("PUT", "/api/projects/a%20b%3Fc/local-paths", {200, R"({"ok":true})"});
  auto args = arg<BindLocalPathArgs>(R"({"project_id":"a b?c","root_path":null,"repos":[{"name":"r","path":"/r"}]})");
  ASSERT_TRUE(args) << args.error().chain();
  ASSERT_TRUE(run_co(ioc_, terminal_bind_local_path(state("tok"), *args)));
  // The project id is the one required element; the repository list defaults to empty and is still
  // sent as "repos":[].
  auto short_form = arg<BindLocalPathArgs>(R"(["a b?c"])");
  ASSERT_TRUE(short_form);
  ASSERT_TRUE(run_co(ioc_, terminal_bind_local_path(state("tok"), *short_form)));
  auto with_root = arg<BindLocalPathArgs>(R"(["a b?c","/root",[{"name":"x","path":"/x","is_primary":true}]])");
  ASSERT_TRUE(with_root);
  ASSERT_TRUE(run_co(ioc_, terminal_bind_local_path(state("tok"), *with_root)));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/api/projects/a%20b%3Fc/local-paths?device_key=dev+key%2F1");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // A root path that is null or absent is left out of the body instead of being sent as null,
  // while is_primary is written out even when the caller omitted it.
  EXPECT_EQ(requests[0].body, R"({"repos":[{"name":"r","path":"/r","is_primary":false}]})");
  EXPECT_EQ(requests[1].body, R"({"repos":[]})");
  EXPECT_EQ(requests[2].body, R"({"root_path":"/root","repos":[{"name":"x","path":"/x","is_primary":true}]})");

  // An id that could change the path is refused and nothing is sent.
  auto slash = arg<BindLocalPathArgs>(R"(["a/b"])");
  ASSERT_TRUE(slash);
  EXPECT_FALSE(run_co(ioc_, terminal_bind_local_path(state("tok"), *slash)));
  EXPECT_EQ(server_.requests().size(), 3u);

  // Null is fine for root_path but not for repos, which has to be left out or be a list.
  EXPECT_EQ(arg<BindLocalPathArgs>(R"(["p",null,null])").error().chain(), "invalid type: null, expected a sequence");
  EXPECT_EQ(arg<BindLocalPathArgs>(R"({"project_id":"p","repos":[{"name":"r"}]})").error().chain(),
            "missing field `path`");
}

TEST_F(Workspaces, BindingFailures) {
  BindLocalPathArgs args{"p", std::nullopt, {}};
  // The backend's reply is not read: a 204 is an acknowledgement.
  server_.respond("PUT", "/api/projects/p/local-paths", {204, ""});
  EXPECT_TRUE(run_co(ioc_, terminal_bind_local_path(state("tok", "k"), args)));
  EXPECT_EQ(server_.requests().size(), 1u);
  // A later reply registered for the same method and path takes the place of the earlier one, so
  // each call below meets the status set just before it.
  server_.respond("PUT", "/api/projects/p/local-paths", {500, "short"});
  EXPECT_EQ(run_co(ioc_, terminal_bind_local_path(state("tok", "k"), args)).error().message(), "500: short");
  server_.respond("PUT", "/api/projects/p/local-paths", {401, ""});
  EXPECT_EQ(run_co(ioc_, terminal_bind_local_path(state("tok", "k"), args)).error().message(), "not authenticated");
  EXPECT_EQ(run_co(ioc_, terminal_bind_local_path(state(std::nullopt, "k"), args)).error().message(),
            "not authenticated");
  EXPECT_EQ(run_co(ioc_, terminal_bind_local_path(state("tok", ""), args)).error().message(),
            "no daemon_id configured for this device");
  const std::string dead = "http://127.0.0.1:" + std::to_string(korvane::testing::closed_port());
  EXPECT_EQ(run_co(ioc_, terminal_bind_local_path(state("tok", "k", dead), args)).error().message(),
            "PUT " + dead + "/api/projects/p/local-paths?device_key=k");
  // The three requests are the ones answered with 204, 500 and 401. The calls without token or
  // device id stop early, and the last one goes to the closed port.
  EXPECT_EQ(server_.requests().size(), 3u);
}

class IdeCommands : public ::testing::Test {
 protected:
  // PATH holds just this bin folder, so editors installed on the machine running the tests are not
  // detected.
  IdeCommands() : home_("HOME", tmp_.path().string()), path_("PATH", (tmp_.path() / "bin").string()) {
    fs::create_directories(tmp_.path() / "bin");
  }
  // An empty script with the launcher's name is enough to count as installed. Its interpreter is
  // given by absolute path, so it still starts under the narrowed PATH.
  void install(const std::string& launcher) { tmp_.script("bin/" + launcher, "#!/bin/sh\n"); }
  fs::path config() const { return tmp_.path() / ".korvane" / "config.json"; }
  // Must stay declared before home_ and path_: members are built in this order, and both variables
  // take their values from this folder's path. Destruction runs backwards, so the environment is
  // restored before the folder goes.
  TempDir tmp_;
  EnvVar home_, path_;
  boost::asio::io_context ioc_;
};

TEST_F(IdeCommands, DefaultFallsBackToTheFirstInstalledIde) {
  EXPECT_TRUE(ide_detect().empty());
  EXPECT_EQ(run_co(ioc_, get_default_ide()).value(), std::nullopt);
  // idea is installed first, yet zed is listed first and becomes the default, so the order does
  // not follow installation.
  install("idea");
  install("zed");
  EXPECT_EQ(json::to_text(ide_detect()),
            R"([{"id":"zed","display_name":"Zed"},{"id":"idea","display_name":"IntelliJ IDEA"}])");
  EXPECT_EQ(run_co(ioc_, get_default_ide()).value(), "zed");

  // Passing a state makes the command update the configuration in memory as well as the file; both
  // are checked below.
  auto api = korvane::testing::make_api_client("https://example.invalid");
  auto state = std::make_shared<AppState>(AppState{api->config(), api, nullptr, api->session()});
  ASSERT_TRUE(run_co(ioc_, set_default_ide(std::string("cursor"), state)));
  EXPECT_EQ(run_co(ioc_, get_default_ide()).value(), "cursor");  // stored, though not installed
  EXPECT_EQ(startup::read_now(*state->config, [](const AppConfig& c) { return c.default_ide; }), "cursor");
  EXPECT_NE(fsutil::read_file(config()).value().find(R"("default_ide": "cursor")"), std::string::npos);

  // Clearing the choice brings back the first detected editor. The state argument may be omitted,
  // as here.
  ASSERT_TRUE(run_co(ioc_, set_default_ide(std::nullopt)));
  EXPECT_EQ(run_co(ioc_, get_default_ide()).value(), "zed");
}

TEST_F(IdeCommands, ConfigurationFaultsAreAnswered) {
  korvane::testing::write_file(config(), "{broken");
  EXPECT_EQ(run_co(ioc_, get_default_ide()).error().message(), "parsing config file");
  // Setting a default must not replace a configuration that cannot be parsed, so the file has to
  // keep its exact text after the failure.
  EXPECT_EQ(run_co(ioc_, set_default_ide(std::string("zed"))).error().message(), "parsing config file");
  EXPECT_EQ(fsutil::read_file(config()).value(), "{broken");
}

TEST_F(IdeCommands, OpenReportsTheLauncher) {
  // An id outside the known editors fails differently from a known one whose launcher is not on
  // PATH; the second message quotes the command line that could not be started.
  EXPECT_EQ(run_co(ioc_, ide_open("subl", "/p")).error().message(), "unknown ide id: subl");
  EXPECT_EQ(run_co(ioc_, ide_open("code", "/p")).error().message(), "spawning `code /p`");
  install("code");
  EXPECT_TRUE(run_co(ioc_, ide_open("code", "/p")));
}

}  // namespace
}  // namespace korvane::commands
