// The GTK shell end to end, under Xvfb: built-in boot page, the page bridge,
// events, access of remote pages, and a screenshot of the main window.
#include "platform/gtk/gtk_shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/time.h>

#include "core/bridge.hpp"
#include "events/page_delivery.hpp"
#include "events/session_handle.hpp"
#include "platform/page_access.hpp"
#include "platform/shell_config.hpp"
#include "platform/web_assets.hpp"
#include "support/temp_dir.hpp"

namespace korvane::platform::gtk {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Spins the main loop until `done` or the time is up.
// The limit only guards against a hang: room for a loaded machine.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct EvalState {
  bool done = false;
  Result<std::string> result = fail("not run");
};

// Runs an async function body in the page's main world; the JSON of its result.
Result<std::string> eval_js(WebKitWebView* view, const std::string& body) {
  auto state = std::make_shared<EvalState>();
  auto* keep = new std::shared_ptr<EvalState>(state);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<EvalState>> s(static_cast<std::shared_ptr<EvalState>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          (*s)->result = fail(error ? error->message : "evaluation failed");
          if (error) g_error_free(error);
        } else {
          if (jsc_value_is_undefined(value)) {
            (*s)->result = std::string("null");
          } else {
            char* text = jsc_value_to_json(value, 0);
            (*s)->result = std::string(text ? text : "null");
            g_free(text);
          }
          g_object_unref(value);
        }
        (*s)->done = true;
      },
      keep);
  if (!spin_until([&] { return state->done; })) return fail("evaluation timed out");
  return state->result;
}

json::Value eval_value(WebKitWebView* view, const std::string& body) {
  auto r = eval_js(view, body);
  EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error().message());
  if (!r) return nullptr;
  return json::Value::parse(*r);
}

// Waits until a page condition (a JS expression) holds.
bool wait_for(WebKitWebView* view, const std::string& condition) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    auto r = eval_js(view, "return !!(" + condition + ");");
    if (r && *r == "true") return true;
    spin_until([] { return false; }, 50ms);
  }
  return false;
}

// Calls a command through the page's bridge; {"ok": result} or {"error": message}.
json::Value page_invoke(WebKitWebView* view, const std::string& command, const std::string& args_js) {
  return eval_value(view, "try { return {ok: await window.__KORVANE__.invoke(" +
                              json::dump(json::Value(command)) + ", " + args_js +
                              ")}; } catch (e) { return {error: e}; }");
}

// A tiny HTTP server of fixed pages on one address.
class PageServer {
 public:
  PageServer(const std::string& address, std::map<std::string, std::string> pages)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)),
        pages_(std::move(pages)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    // Wakes the blocking accept (closing alone does not on Linux).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string origin() const {
    auto ep = acceptor_.local_endpoint();
    return fmt::format("http://{}:{}", ep.address().to_string(), ep.port());
  }

 private:
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) break;
      // One thread per connection: the browser may open idle connections.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { answer(std::move(s)); });
    }
    for (auto& t : connections_) t.join();
  }

  void answer(asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    timeval timeout{2, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    asio::streambuf buf;
    asio::read_until(socket, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::istream in(&buf);
    std::string method, path;
    in >> method >> path;
    auto it = pages_.find(path);
    std::string body = it == pages_.end() ? "not found" : it->second;
    if (body.rfind("REDIRECT ", 0) == 0) {
      std::string head = fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                     body.substr(9));
      asio::write(socket, asio::buffer(head), ec);
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      return;
    }
    std::string head = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        it == pages_.end() ? "404 Not Found" : "200 OK", body.size());
    asio::write(socket, asio::buffer(head + body), ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::map<std::string, std::string> pages_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// What the test dispatcher saw.
struct Calls {
  std::mutex mutex;
  std::vector<json::Value> reports;
  std::vector<std::string> origins;
  std::size_t report_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.size();
  }
};

CommandDispatcher test_dispatcher(std::shared_ptr<Calls> calls) {
  return [calls](const AppHandle&, Invocation call) {
    {
      std::lock_guard<std::mutex> lock(calls->mutex);
      calls->origins.push_back(call.origin);
    }
    if (call.command == "test_echo") {
      call.responder->resolve(json::Value{{"args", call.args}, {"window", call.window}});
    } else if (call.command == "test_later") {
      // Answered from another thread, as asynchronous commands are.
      std::thread([responder = call.responder, args = call.args] {
        std::this_thread::sleep_for(20ms);
        responder->resolve(args);
      }).detach();
    } else if (call.command == "test_late") {
      // Answered once the page has been quiet for longer than WebKit keeps
      // the script context of its last message.
      std::thread([responder = call.responder, args = call.args] {
        std::this_thread::sleep_for(12s);
        responder->resolve(args);
      }).detach();
    } else if (call.command == "test_fail") {
      call.responder->reject("the test command failed");
    } else if (call.command == "test_report") {
      std::lock_guard<std::mutex> lock(calls->mutex);
      calls->reports.push_back(call.args);
      call.responder->resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
}

// Builds the shell with the built-in context, runs `body` as the setup step
// and ends the loop after it.
void run_shell(std::shared_ptr<Calls> calls, const std::function<void(const AppHandle&)>& body,
               GtkShellOptions options = {}) {
  ASSERT_TRUE(display_available()) << "no display (run under xvfb-run)";
  ShellBuilder builder;
  builder.command_dispatcher = test_dispatcher(calls);
  builder.setup = [&body](const AppHandle& app) -> Result<void> {
    body(app);
    app->request_exit(0);
    return {};
  };
  options.web_sandbox = false;  // tests only
  options.ephemeral = true;
  auto built = build_application_with(std::move(builder), builtin_shell_context(), options);
  ASSERT_TRUE(built) << built.error().message();
  std::vector<RunEvent::Kind> events;
  int code = (*built)->run([&](const AppHandle&, const RunEvent& e) { events.push_back(e.kind); });
  EXPECT_EQ(code, 0);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), RunEvent::Kind::Ready);
  EXPECT_EQ(events.back(), RunEvent::Kind::Exit);
}

struct Snapshot {
  bool done = false;
  cairo_surface_t* surface = nullptr;
};

// Only the terminal page may add style rules at run time; no built-in page
// runs a script that is not one of the bundle's files.
TEST(GtkShell, BuiltInPagesGetTheirContentSecurityPolicy) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", kEmbeddedPagePolicy},           {"/static/boot.js", kEmbeddedPagePolicy},
      {"supervisor/index.html", kEmbeddedPagePolicy}, {"terminalx/index.html", kEmbeddedPagePolicy},
      {"terminal/index.html", kTerminalPagePolicy},  {"/terminal/index-style.css", kTerminalPagePolicy},
  };
  for (const auto& [path, policy] : cases) EXPECT_STREQ(embedded_page_policy(path), policy) << path;
  for (const char* policy : {kEmbeddedPagePolicy, kTerminalPagePolicy}) {
    EXPECT_NE(std::string_view(policy).find("script-src 'self';"), std::string_view::npos) << policy;
  }
}

TEST(GtkShell, BootPageBridgeAndEvents) {
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);
    ASSERT_NE(view, nullptr);

    // The boot page loads from the bundle and its script talks to the shell.
    ASSERT_TRUE(wait_for(view, "document.body && document.body.dataset.ready === 'true'"))
        << eval_js(view, "return document.documentElement.outerHTML").value_or("?");
    EXPECT_EQ(main->url().value_or(""), "korvane-app://localhost/index.html");
    EXPECT_EQ(main->title().value_or(""), "tamrel-agent");
    EXPECT_EQ(eval_value(view, "return document.getElementById('version').textContent"),
              "tamrel-agent 0.1.5");

    // A command with its result, from the main thread and from another thread.
    auto echo = page_invoke(view, "test_echo", "{n: 1, s: 'x'}");
    EXPECT_EQ(echo, (json::Value{{"ok", {{"args", {{"n", 1}, {"s", "x"}}}, {"window", "main"}}}}));
    EXPECT_EQ(page_invoke(view, "test_later", "[1, 2]"), (json::Value{{"ok", {1, 2}}}));
    EXPECT_EQ(page_invoke(view, "test_fail", "{}"), (json::Value{{"error", "the test command failed"}}));
    EXPECT_EQ(page_invoke(view, "nope", "{}"), (json::Value{{"error", "Command nope not found"}}));
    {
      std::lock_guard<std::mutex> lock(calls->mutex);
      ASSERT_FALSE(calls->origins.empty());
      EXPECT_EQ(calls->origins.back(), "korvane-app://localhost/index.html");
    }

    // Shell capabilities: in the table, outside it, unknown.
    EXPECT_EQ(page_invoke(view, "shell:app.version", "{}"), (json::Value{{"ok", "0.1.5"}}));
    EXPECT_EQ(page_invoke(view, "shell:window.is_visible", "{}"), (json::Value{{"ok", true}}));
    EXPECT_EQ(page_invoke(view, "shell:path.join", "{paths: ['/a', 'b/../c']}"), (json::Value{{"ok", "/a/c"}}));
    EXPECT_EQ(page_invoke(view, "shell:window.set_position", "{x: 1, y: 2}"),
              (json::Value{{"error", "shell command `window.set_position` is not allowed"}}));
    EXPECT_EQ(page_invoke(view, "shell:window.fly", "{}"),
              (json::Value{{"error", "unknown shell command `window.fly`"}}));
    EXPECT_EQ(page_invoke(view, "shell:opener.open_url", "{url: 'file:///etc/passwd'}"),
              (json::Value{{"error", "pages may open only http, https and mailto URLs"}}));

    // Malformed messages straight to the handler get a clear error string.
    auto raw = [&](const std::string& message_js) {
      return eval_value(view,
                        "try { await window.webkit.messageHandlers.korvane.postMessage(" + message_js +
                            "); return 'accepted'; } catch (e) { return String(e && e.message || e); }");
    };
    EXPECT_NE(raw("'{not json'").get<std::string>().find("malformed bridge message"), std::string::npos);
    EXPECT_NE(raw("42").get<std::string>().find("malformed bridge message: expected the JSON text"),
              std::string::npos);
    EXPECT_NE(raw("JSON.stringify({cmd: 'test_echo', args: {}})").get<std::string>().find("missing field `token`"),
              std::string::npos);
    EXPECT_NE(raw("JSON.stringify({token: 'guess', cmd: 'test_echo', args: {}})")
                  .get<std::string>()
                  .find("does not come from the top frame"),
              std::string::npos);

    // emit from another thread reaches the page's listener, which echoes it.
    ASSERT_EQ(eval_value(view,
                         "await window.__KORVANE__.listen('korvane://bridge', (e) => "
                         "window.__KORVANE__.invoke('test_report', {event: e.event, payload: e.payload}));"
                         "return 'listening';"),
              "listening");
    json::Value envelope = {{"version", 1}, {"source", "native"}, {"topic", "auth"}, {"action", "complete"},
                            {"timestamp", 1}, {"payload", {{"workspace_id", nullptr}}}};
    std::thread([&] { EXPECT_TRUE(app->emit("korvane://bridge", envelope)); }).join();
    ASSERT_TRUE(spin_until([&] { return calls->report_count() >= 1; }));
    {
      std::lock_guard<std::mutex> lock(calls->mutex);
      EXPECT_EQ(calls->reports[0], (json::Value{{"event", "korvane://bridge"}, {"payload", envelope}}));
    }
    // The boot page shows it as text.
    EXPECT_TRUE(wait_for(view, "document.getElementById('activity').textContent.includes('auth/complete')"));

    // The built-in page's policy forbids eval and inline script.
    EXPECT_EQ(eval_value(view, "try { eval('1'); return 'allowed'; } catch (e) { return 'blocked'; }"), "blocked");

    // A screenshot of the main window that is not blank.
    spin_until([] { return false; }, 300ms);
    Snapshot snap;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* s = static_cast<Snapshot*>(data);
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          s->done = true;
        },
        &snap);
    ASSERT_TRUE(spin_until([&] { return snap.done; }));
    ASSERT_NE(snap.surface, nullptr);
    auto dir = std::filesystem::path(KORVANE_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(dir);
    auto png = dir / "main-window.png";
    EXPECT_EQ(cairo_surface_write_to_png(snap.surface, png.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(snap.surface);
    int width = cairo_image_surface_get_width(snap.surface);
    int height = cairo_image_surface_get_height(snap.surface);
    int stride = cairo_image_surface_get_stride(snap.surface);
    const unsigned char* data = cairo_image_surface_get_data(snap.surface);
    EXPECT_GE(width, 900);
    EXPECT_GE(height, 500);
    std::set<std::uint32_t> colours;
    for (int y = 0; y < height; y += 4) {
      for (int x = 0; x < width; x += 4) {
        colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
      }
    }
    EXPECT_GT(colours.size(), 50u) << "the main window looks blank: " << png;
    cairo_surface_destroy(snap.surface);
  });
}

// The page gets the envelope's JSON text with the six keys in their declared
// order (and a notification's payload in its own order), not a sorted tree.
// An answer that comes after the page has been quiet for a while still
// reaches it (made in the context WebKit uses by then), as do the next ones.
TEST(GtkShell, ALateAnswerReachesAQuietPage) {
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);
    ASSERT_TRUE(wait_for(view, "window.__KORVANE__"));
    const std::string big(200000, 'x');
    EXPECT_EQ(page_invoke(view, "test_late", "{text: '" + big + "'}"),
              (json::Value{{"ok", {{"text", big}}}}));
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(page_invoke(view, "test_echo", "{n: " + std::to_string(i) + "}"),
                (json::Value{{"ok", {{"args", {{"n", i}}}, {"window", "main"}}}}));
    }
  });
}

// An answer of megabytes goes in parts, cut where a character may be cut
// in two (four-byte emoji, two-byte letters), and arrives whole; small calls
// around it are answered as ever.
TEST(GtkShell, ABigAnswerComesInPartsAndArrivesWhole) {
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);
    ASSERT_TRUE(wait_for(view, "window.__KORVANE__"));
    EXPECT_EQ(eval_value(view,
                         "const k = window.__KORVANE__;"
                         "const texts = ['a' + '\\u{1F600}\\u00e9'.repeat(600000), 'b'.repeat(3 * 1024 * 1024 - 40)];"
                         "const got = await Promise.all([...texts.map((s) => k.invoke('test_echo', {s})),"
                         "                                k.invoke('test_echo', {n: 1})]);"
                         "return got.slice(0, 2).every((r, i) => r.args.s === texts[i]) && got[2].args.n === 1;"),
              json::Value(true));
  });
}

TEST(GtkShell, PagesGetEnvelopesInDeclaredKeyOrder) {
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);
    ASSERT_TRUE(wait_for(view, "document.body && document.body.dataset.ready === 'true'"));
    ASSERT_EQ(eval_value(view,
                         "for (const name of ['korvane://bridge', 'notify://task-failed']) {"
                         "  await window.__KORVANE__.listen(name, (e) => "
                         "    window.__KORVANE__.invoke('test_report', {text: JSON.stringify(e.payload)}));"
                         "}"
                         "return 'listening';"),
              "listening");
    json::Value payload = json::Value::object();
    payload["workspace_id"] = "w1";
    payload["user_id"] = "u1";
    std::thread([&] { bridge::emit_native(*app, "auth", "complete", payload); }).join();
    ASSERT_TRUE(app->emit_text("notify://task-failed",
                               R"({"kind":"task_failed","title":"T","body":"B","runtime_id":"r","task_id":"t"})"));
    ASSERT_TRUE(spin_until([&] { return calls->report_count() >= 2; }));
    std::lock_guard<std::mutex> lock(calls->mutex);
    // The two events come from two threads: each keeps its text, their order is not fixed.
    std::string envelope = calls->reports[0]["text"].get<std::string>();
    std::string notify = calls->reports[1]["text"].get<std::string>();
    if (envelope.rfind(R"({"kind")", 0) == 0) std::swap(envelope, notify);
    EXPECT_EQ(envelope.rfind(R"({"version":1,"source":"korvane-native","topic":"auth","action":"complete","timestamp":)", 0),
              0u)
        << envelope;
    EXPECT_NE(envelope.find(R"("payload":{"user_id":"u1","workspace_id":"w1"}})"), std::string::npos) << envelope;
    EXPECT_EQ(notify, R"({"kind":"task_failed","title":"T","body":"B","runtime_id":"r","task_id":"t"})");
    // Text that is not JSON never reaches a page's script.
    EXPECT_FALSE(app->emit_text("korvane://bridge", "1); alert(1"));
  });
}

// A flood of envelopes from another thread reaches the page whole and in
// order; a terminal's envelopes never reach the main window.
TEST(GtkShell, EnvelopesArriveInOrderAndTerminalTopicsOnlyInTheTerminalWindow) {
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);
    ASSERT_TRUE(wait_for(view, "document.body && document.body.dataset.ready === 'true'"));
    ASSERT_EQ(eval_value(view,
                         "window.__seen = []; window.__topics = [];"
                         "await window.__KORVANE__.listen('korvane://bridge', (e) => {"
                         "  window.__topics.push(e.payload.topic);"
                         "  if (e.payload.topic === 'auth') window.__seen.push(e.payload.payload.n);"
                         "});"
                         "return 'listening';"),
              "listening");
    constexpr int kEvents = 3000;
    std::thread([&] {
      bridge::emit_native(*app, "pty", "data", json::Value{{"ptyId", "p"}, {"data", "aGk="}});
      bridge::emit_native(*app, "workbench", "focus", json::Value{{"windowId", "w"}});
      for (int i = 0; i < kEvents; ++i) bridge::emit_native(*app, "auth", "complete", json::Value{{"n", i}});
    }).join();
    ASSERT_TRUE(wait_for(view, "window.__seen.length === " + std::to_string(kEvents)));
    EXPECT_EQ(eval_value(view, "return window.__seen.every((n, i) => n === i);"), json::Value(true));
    EXPECT_EQ(eval_value(view, "return window.__topics.filter((t) => t !== 'auth').length;"), json::Value(0));
  });
}

// A paced listener's promise holds back what the page is sent next: at most
// the hand-overs already on their way arrive until it settles, then the rest
// in order.
TEST(GtkShell, APacedListenerHoldsThePagesIntakeUntilItSettles) {
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);
    ASSERT_TRUE(wait_for(view, "document.body && document.body.dataset.ready === 'true'"));
    ASSERT_EQ(eval_value(view,
                         "window.__seen = []; let hold = null;"
                         "window.__release = () => { const h = hold; hold = null; h.resolve(); };"
                         "await window.__KORVANE__.listen('korvane://bridge', (e) => {"
                         "  window.__seen.push(e.payload.payload.n);"
                         "  if (window.__seen.length === 1) {"
                         "    let resolve; const p = new Promise((r) => (resolve = r)); hold = {resolve, p};"
                         "  }"
                         "  return hold ? hold.p : undefined;"
                         "}, {topics: ['auth'], paced: true});"
                         "return 'listening';"),
              "listening");
    constexpr int kEvents = 20000;
    std::thread([&] {
      for (int i = 0; i < kEvents; ++i) bridge::emit_native(*app, "auth", "complete", json::Value{{"n", i}});
    }).join();
    ASSERT_TRUE(wait_for(view, "window.__seen.length > 0"));
    // Round trips to the page: hand-overs run before them have answered by
    // the end of each, and none beyond the two on their way may follow.
    const std::string held = "return window.__seen.length;";
    for (int i = 0; i < 20; ++i) {
      auto n = eval_value(view, held);
      ASSERT_TRUE(n.is_number());
      ASSERT_LE(n.get<int>(), 2 * 4096) << "the page's intake was not held";
    }
    ASSERT_EQ(eval_value(view, "window.__release(); return true;"), json::Value(true));
    ASSERT_TRUE(wait_for(view, "window.__seen.length === " + std::to_string(kEvents)));
    EXPECT_EQ(eval_value(view, "return window.__seen.every((n, i) => n === i);"), json::Value(true));
  });
}

// A paced listener whose promises never settle (one it lost, a fault) only
// slows its page's intake: each hold ends after a bounded time and every
// event still arrives, in order.
TEST(GtkShell, APacedListenerThatNeverSettlesDoesNotStopThePage) {
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);
    ASSERT_TRUE(wait_for(view, "document.body && document.body.dataset.ready === 'true'"));
    ASSERT_EQ(eval_value(view,
                         "window.__seen = []; const never = new Promise(() => {});"
                         "await window.__KORVANE__.listen('korvane://bridge', (e) => {"
                         "  window.__seen.push(e.payload.payload.n); return never;"
                         "}, {topics: ['auth'], paced: true});"
                         "return 'listening';"),
              "listening");
    // More than the hand-overs that may be on their way at once.
    constexpr int kEvents = 3 * 4096 + 10;
    std::thread([&] {
      for (int i = 0; i < kEvents; ++i) bridge::emit_native(*app, "auth", "complete", json::Value{{"n", i}});
    }).join();
    ASSERT_TRUE(wait_for(view, "window.__seen.length === " + std::to_string(kEvents)))
        << eval_value(view, "return window.__seen.length;").dump();
    EXPECT_EQ(eval_value(view, "return window.__seen.every((n, i) => n === i);"), json::Value(true));
  });
}

// A page that stops running its scripts for a while loses lines of output,
// never a state event: in place of the lines it gets a notice, in the log's
// order, and then goes on. A listener of other topics is sent none of it.
TEST(GtkShell, ABusyPageLosesLinesNotStateEventsAndIsToldSo) {
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);
    ASSERT_TRUE(wait_for(view, "document.body && document.body.dataset.ready === 'true'"));
    ASSERT_EQ(eval_value(view,
                         "window.__got = []; window.__dropped = 0; window.__busy = false; window.__other = 0;"
                         "await window.__KORVANE__.listen('korvane://bridge', (e) => {"
                         "  const env = e.payload;"
                         "  if (!window.__busy) {"
                         "    window.__busy = true;"
                         "    const t = Date.now(); while (Date.now() - t < 1000) {}"
                         "  }"
                         "  if (env.action === 'stdout') window.__got.push(Number(env.payload.line.split(' ')[0]));"
                         "  else if (env.action === 'lines_dropped') {"
                         "    window.__dropped += env.payload.dropped; window.__got.push('gap');"
                         "  } else window.__got.push(env.action);"
                         "}, {topics: ['runtime_session']});"
                         "await window.__KORVANE__.listen('korvane://bridge', () => { window.__other++; },"
                         "  {topics: ['auth']});"
                         "return 'listening';"),
              "listening");
    const std::string sid = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";
    const std::string at = "2026-12-15T00:00:00+00:00";
    constexpr int kLines = 20000;
    const std::string pad(1000, 'x');
    std::thread([&] {
      std::vector<events::SessionEvent> burst;
      burst.push_back(events::SessionStarted{sid, "r", "shell", "/w", "p", at});
      for (int i = 0; i < kLines; ++i) {
        burst.push_back(events::Stdout{sid, std::to_string(i) + " " + pad, at});
        if (burst.size() == 500) {
          events::emit_to_pages(*app, burst);
          burst.clear();
        }
      }
      burst.push_back(events::Completed{sid, 0, at});
      events::emit_to_pages(*app, burst);
    }).join();
    ASSERT_TRUE(wait_for(view, "window.__got.includes('completed')"));
    const json::Value got = eval_value(view, "return window.__got;");
    const int dropped = eval_value(view, "return window.__dropped;").get<int>();
    ASSERT_TRUE(got.is_array());
    EXPECT_EQ(got.front(), "session_started");
    EXPECT_EQ(got.back(), "completed");
    int lines = 0, last = -1;
    for (const auto& v : got) {
      if (!v.is_number()) continue;
      EXPECT_GT(v.get<int>(), last) << "lines out of the log's order";
      last = v.get<int>();
      ++lines;
    }
    EXPECT_GT(dropped, 0) << "a page busy for seconds kept up with 20 MB";
    EXPECT_GT(lines, 0);
    EXPECT_EQ(lines + dropped, kLines);
    EXPECT_EQ(eval_value(view, "return window.__other;"), json::Value(0));
  });
}

// The lines of a burst reach the page's listener as whole envelopes, each
// its own object, keys in the record's order, between the other events.
TEST(GtkShell, ABurstsLinesReachThePageAsTheRecordWritesThem) {
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);
    ASSERT_TRUE(wait_for(view, "document.body && document.body.dataset.ready === 'true'"));
    ASSERT_EQ(eval_value(view,
                         "window.__texts = []; window.__objects = [];"
                         "await window.__KORVANE__.listen('korvane://bridge', (e) => {"
                         "  window.__texts.push(JSON.stringify(e.payload)); window.__objects.push(e.payload);"
                         "}, {topics: ['runtime_session']});"
                         "return 'listening';"),
              "listening");
    const std::string sid = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";
    const std::string at = "2026-12-15T00:00:00.123+00:00";
    std::vector<events::SessionEvent> burst = {events::SessionStarted{sid, "r", "shell", "/w", "p", at},
                                               events::Stdout{sid, "first", at},
                                               events::Stdout{sid, "a \"quoted\" \\ line", at},
                                               events::Stderr{sid, "tab\there", at},
                                               events::Stdout{sid, "later", "2026-12-15T00:00:01.000+00:00"},
                                               events::Completed{sid, 0, at}};
    std::thread([&] { events::emit_to_pages(*app, burst); }).join();
    ASSERT_TRUE(wait_for(view, "window.__texts.length === " + std::to_string(burst.size())));
    const json::Value texts = eval_value(view, "return window.__texts;");
    ASSERT_TRUE(texts.is_array());
    ASSERT_EQ(texts.size(), burst.size());
    for (std::size_t i = 0; i < burst.size(); ++i) {
      auto env = BridgeEnvelope::from_text(texts[i].get<std::string>());
      ASSERT_TRUE(env.has_value()) << texts[i];
      BridgeEnvelope record = BridgeEnvelope::native(events::kSessionTopic, burst[i].type_name(), burst[i].to_value());
      record.timestamp = env->timestamp;
      EXPECT_EQ(texts[i].get<std::string>(), record.to_text()) << i;
    }
    // Lines that share a frame are still objects of their own.
    EXPECT_EQ(eval_value(view, "return window.__objects[1] !== window.__objects[2] &&"
                               " window.__objects[1].payload !== window.__objects[2].payload;"),
              json::Value(true));
  });
}

// WebKit's GPU page as the probe reads it: a hardware renderer keeps
// acceleration; none, or a software rasteriser, turns it off.
TEST(GtkShell, TheWebProcessGpuReportDecidesCompositing) {
  struct Case {
    const char* lines;
    bool accelerated;
    const char* renderer;
  };
  const Case cases[] = {
      {"Policy\talways\nPlatform\tGBM\nGL_RENDERER\tMesa Intel(R) UHD Graphics 620 (KBL GT2)\nGL_VENDOR\tIntel",
       true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"},
      {"GL_RENDERER\tAMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", true,
       "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)"},
      {"Platform\tSurfaceless\nGL_RENDERER\tllvmpipe (LLVM 15.0.6, 256 bits)\nGL_VENDOR\tMesa/X.org", false,
       "llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"GL_RENDERER\tSoftpipe", false, "Softpipe"},
      {"GL_RENDERER\tGoogle SwiftShader", false, "Google SwiftShader"},
      {"GL_RENDERER\tSoftware Rasterizer", false, "Software Rasterizer"},
      // No render-process section: the web process has no GL at all.
      {"Policy\talways\nWebGL enabled\tNo\nRenderer\tDMABuf (Supported buffers: Shared Memory)", false, ""},
      {"GL_RENDERER\t", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto report = read_gpu_report(c.lines);
    EXPECT_EQ(report.accelerated, c.accelerated) << c.lines;
    EXPECT_EQ(report.renderer, c.renderer) << c.lines;
    EXPECT_EQ(report.reason.empty(), c.accelerated) << c.lines;
  }
}

// The colour of a point of a window as the X server holds it (what the
// screen shows, not what WebKit renders into its snapshots).
std::optional<std::uint32_t> on_screen_pixel(WebKitWebView* view, int x, int y) {
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  if (window == nullptr) return std::nullopt;
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(window, x, y, 1, 1);
  if (pb == nullptr) return std::nullopt;
  const guchar* p = gdk_pixbuf_read_pixels(pb);
  std::uint32_t rgb = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
  g_object_unref(pb);
  return rgb;
}

// Sets the page's background and waits until the window on the screen shows it;
// a failure says what the screen showed last and whether the page answered.
::testing::AssertionResult screen_follows_page(WebKitWebView* view, const std::string& css_colour, std::uint32_t rgb) {
  // The colour is set again on every look: the switch of compositing starts
  // the page again, which may happen after the first setting on a loaded
  // machine.
  // With no window manager a window closed on top of it may leave its area
  // undrawn until the window is raised, so every look raises it and asks
  // for a redraw: on a loaded machine the first raise can come too early.
  const int y = gtk_widget_get_allocated_height(GTK_WIDGET(view)) / 2;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  auto next_raise = std::chrono::steady_clock::now() + 1s;
  bool answered = false;
  std::optional<std::uint32_t> seen;
  const bool followed = spin_until(
      [&] {
        answered = eval_js(view, "document.body.style.background = '" + css_colour + "'; return 1;").has_value();
        if (!answered) return false;
        seen = on_screen_pixel(view, 8, y);
        if (seen == rgb) return true;
        if (std::chrono::steady_clock::now() >= next_raise) {
          if (GdkWindow* window = gtk_widget_get_window(top)) gdk_window_raise(window);
          gtk_widget_queue_draw(top);
          next_raise = std::chrono::steady_clock::now() + 1s;
        }
        return false;
      },
      120s);
  if (followed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the page " << (answered ? "answered" : "did not answer")
                                       << " last; the screen showed "
                                       << (seen ? fmt::format("#{:06x}", *seen) : std::string("no pixel"));
}

// A display taken as GPU-capable: the web process on Xvfb reports a
// software rasteriser, so the web views turn compositing off, the open
// main window starts again on that path, and its screen follows the page.
TEST(GtkShell, AWebProcessWithoutGpuTurnsCompositingOff) {
  ::unsetenv("KORVANE_COMPOSITING");
  auto calls = std::make_shared<Calls>();
  GtkShellOptions options;
  options.assume_gpu_display = true;
  run_shell(
      calls,
      [&](const AppHandle& app) {
        auto main = app->get_window("main");
        ASSERT_TRUE(main);
        WebKitWebView* view = web_view_of(main);
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(spin_until(
            [&] {
              return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)) ==
                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
            },
            60s))
            << "the web process's report did not turn compositing off";
        ASSERT_TRUE(wait_for(view, "document.body && document.body.dataset.ready === 'true'"));
        // Windows opened later start on the software path.
        WindowOptions later_options;
        later_options.label = "later";
        later_options.page = WindowPage::embedded("index.html");
        later_options.title = "later";
        auto later = app->create_window(later_options);
        ASSERT_TRUE(later) << later.error().message();
        EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(web_view_of(*later))),
                  WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        ASSERT_TRUE((*later)->close());
        // The main window is raised again: with no window manager, the closed
        // window's area is drawn anew only once the main window is on top.
        gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
        EXPECT_TRUE(screen_follows_page(view, "rgb(255, 0, 0)", 0xFF0000)) << "the screen stays as it was";
        EXPECT_TRUE(screen_follows_page(view, "rgb(0, 255, 0)", 0x00FF00)) << "the screen stays as it was";
      },
      options);
}

// The application's icon: every window has it, from the icon theme where the
// desktop entry installed it, else the bundled image.
TEST(GtkShell, WindowsCarryTheApplicationIcon) {
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    ASSERT_TRUE(app->get_window("main"));
    const gchar* name = gtk_window_get_default_icon_name();
    GList* icons = gtk_window_get_default_icon_list();
    if (name != nullptr && std::string_view(name) == "korvane") {
      SUCCEED() << "the theme's icon";
    } else {
      ASSERT_NE(icons, nullptr) << "no default window icon";
      EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)), 256);
    }
    g_list_free(icons);
  });
}

TEST(GtkShell, RemotePagesFollowTheAccessRules) {
  const std::string frame_page =
      "<!doctype html><script>"
      "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane;"
      "const report = (r) => parent.postMessage(r, '*');"
      "if (!h) { report({bridge: typeof window.__KORVANE__, handler: 'none'}); } else {"
      "h.postMessage(JSON.stringify({token: 'guess', cmd: 'test_echo', args: {}}))"
      ".then((r) => report({bridge: typeof window.__KORVANE__, ok: String(r)}),"
      "(e) => report({bridge: typeof window.__KORVANE__, error: String(e && e.message || e)})); }"
      "</script>";
  PageServer foreign("127.0.0.2", {{"/", "<!doctype html><p>foreign page</p>"}, {"/frame", frame_page}});
  const std::string admitted_page =
      "<!doctype html><p>loopback page</p><script>"
      "window.addEventListener('message', (e) => { window.frameResult = e.data; });"
      "</script><iframe src='" + foreign.origin() + "/frame'></iframe>";
  PageServer loopback("127.0.0.1", {{"/", admitted_page}});

  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);

    // A page of the test's server on 127.0.0.1 is admitted.
    ASSERT_TRUE(main->navigate(loopback.origin() + "/"));
    ASSERT_TRUE(wait_for(view, "document.readyState === 'complete' && window.frameResult"));
    EXPECT_EQ(page_invoke(view, "test_echo", "{a: true}"),
              (json::Value{{"ok", {{"args", {{"a", true}}}, {"window", "main"}}}}));
    EXPECT_EQ(page_invoke(view, "shell:app.name", "{}"), (json::Value{{"ok", "tamrel-agent"}}));
    // Its foreign iframe gets no bridge, and posting to the handler is refused.
    auto frame = eval_value(view, "return window.frameResult");
    EXPECT_EQ(frame["bridge"], "undefined");
    EXPECT_FALSE(frame.contains("ok")) << frame.dump();

    // The same kind of page from an origin outside the rules is refused both.
    ASSERT_TRUE(main->navigate(foreign.origin() + "/"));
    ASSERT_TRUE(wait_for(view, "document.readyState === 'complete' && location.host.startsWith('127.0.0.2')"));
    auto refused = fmt::format("page `{}/` may not use the shell", foreign.origin());
    EXPECT_EQ(page_invoke(view, "test_echo", "{}"), (json::Value{{"error", refused}}));
    EXPECT_EQ(page_invoke(view, "shell:app.version", "{}"), (json::Value{{"error", refused}}));
    EXPECT_EQ(page_invoke(view, "shell:window.show", "{}"), (json::Value{{"error", refused}}));
    {
      std::lock_guard<std::mutex> lock(calls->mutex);
      for (const auto& origin : calls->origins) EXPECT_EQ(origin.find("127.0.0.2"), std::string::npos) << origin;
    }
    // A window outside the rules is refused even on a built-in page.
    WindowOptions other;
    other.label = "other";
    other.page = WindowPage::embedded("index.html");
    other.visible = false;
    auto created = app->create_window(other);
    ASSERT_TRUE(created) << created.error().message();
    WebKitWebView* other_view = web_view_of(*created);
    ASSERT_TRUE(wait_for(other_view, "document.getElementById('status') && "
                                     "document.getElementById('status').textContent.includes('problem')"));
    EXPECT_EQ(eval_value(other_view, "return document.getElementById('status').textContent"),
              "Start-up problem: window `other` may not use the shell");
    EXPECT_EQ(page_invoke(other_view, "test_echo", "{}"),
              (json::Value{{"error", "window `other` may not use the shell"}}));
    EXPECT_FALSE(app->create_window(other)) << "labels are unique";

    // The shell keeps the configured origins where start-up can set them.
    EXPECT_TRUE(app->state<ConfiguredPageOrigins>());
  });
}

// A page's link, its new-window link, a redirect and a script's change of
// location to another origin leave the window on its page and go to the
// user's browser (here a handler of the test's own that writes down what it
// is given); a link within the page's own origin loads as usual.
TEST(Navigation, OtherOriginsOpenInTheBrowserAndTheWindowKeepsItsPage) {
  korvane::testing::TempDir xdg;
  const std::filesystem::path opened = xdg.path() / "opened";
  korvane::testing::write_file(xdg.path() / "record", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + opened.string() + "\n");
  std::filesystem::permissions(xdg.path() / "record", std::filesystem::perms::owner_all);
  korvane::testing::write_file(xdg.path() / "data" / "applications" / "korvane-test-browser.desktop",
                               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                                   (xdg.path() / "record").string() +
                                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  korvane::testing::write_file(xdg.path() / "config" / "mimeapps.list",
                               "[Default Applications]\nx-scheme-handler/http=korvane-test-browser.desktop\n"
                               "x-scheme-handler/https=korvane-test-browser.desktop\n");
  // Read once by GLib, before the shell starts (this test runs in a process
  // of its own).
  setenv("XDG_DATA_HOME", (xdg.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (xdg.path() / "config").c_str(), 1);
  auto opened_lines = [&] {
    std::vector<std::string> out;
    std::ifstream in(opened);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };

  PageServer elsewhere("127.0.0.2", {{"/out", "<p id=t>elsewhere</p>"},
                                      {"/blank", "<p id=t>elsewhere</p>"},
                                      {"/js", "<p id=t>elsewhere</p>"},
                                      {"/redirected", "<p id=t>elsewhere</p>"}});
  const std::string b = elsewhere.origin();
  const std::string dashboard_page = "<!doctype html><p id=t>dashboard</p><a id=out href='" + b +
                                     "/out'>out</a><a id=blank target=_blank href='" + b +
                                     "/blank'>blank</a><a id=redir href='/redir'>redirect</a>";
  PageServer dashboard("127.0.0.1", {{"/", dashboard_page},
                                     {"/redir", "REDIRECT " + b + "/redirected"},
                                     {"/same", "<p id=t>same origin</p>"}});
  auto calls = std::make_shared<Calls>();
  run_shell(calls, [&](const AppHandle& app) {
    auto main = app->get_window("main");
    ASSERT_TRUE(main);
    WebKitWebView* view = web_view_of(main);
    ASSERT_TRUE(main->navigate(dashboard.origin() + "/"));
    const std::string on_dashboard =
        "document.readyState === 'complete' && document.getElementById('t') && "
        "document.getElementById('t').textContent === 'dashboard'";
    ASSERT_TRUE(wait_for(view, on_dashboard));

    const std::pair<std::string, std::string> moves[] = {
        {"document.getElementById('out').click()", b + "/out"},
        {"document.getElementById('blank').click()", b + "/blank"},
        {"document.getElementById('redir').click()", b + "/redirected"},
        {"location.href = " + json::dump(json::Value(b + "/js")), b + "/js"},
    };
    std::size_t expected = 0;
    for (const auto& [script, url] : moves) {
      ASSERT_TRUE(eval_js(view, script + "; return true;")) << script;
      ++expected;
      ASSERT_TRUE(spin_until([&] { return opened_lines().size() >= expected; })) << script;
      EXPECT_EQ(opened_lines().back(), url) << script;
      // The window keeps its page.
      spin_until([] { return false; }, 300ms);
      EXPECT_TRUE(wait_for(view, on_dashboard)) << script;
      EXPECT_EQ(eval_value(view, "return location.href"), dashboard.origin() + "/") << script;
    }
    // The page's own origin loads in the window.
    ASSERT_TRUE(eval_js(view, "location.href = '/same'; return true;"));
    EXPECT_TRUE(wait_for(view, "document.getElementById('t') && document.getElementById('t').textContent === 'same origin'"));
    EXPECT_EQ(opened_lines().size(), expected);
  });
}

}  // namespace
}  // namespace korvane::platform::gtk
