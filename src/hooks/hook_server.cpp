/*
 * Serves hook callbacks over HTTP on a local socket. run prepares the folders, binds the listener
 * and hands it to serve, which gives each accepted connection its own coroutine and strand. There
 * a request head is read and judged by Router::check_head; only when that returns nothing is the
 * body read and answer started, which runs Router::handle while keeping the peer waiting.
 * Connections share one immutable Router and one mutex-guarded Doorkeeper, which bounds those that
 * have not yet passed the head checks.
 */
#include "hooks/hook_server.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/async.hpp"
#include "base/logging.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/gate_report.hpp"
#include "hooks/gate_watch.hpp"
#include "hooks/hook_decision.hpp"
#include "runtime/judge.hpp"
#include "workbench/terminal_workbench.hpp"

namespace korvane::hooks {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using local = asio::local::stream_protocol;
using Stream = beast::basic_stream<local>;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHookServerLog = "korvane_lib";
constexpr std::string_view kUserPromptRoute = "/hook/user-prompt-submit";
constexpr std::string_view kPreToolUseRoute = "/hook/pre-tool-use";
constexpr std::string_view kPostToolUseRoute = "/hook/post-tool-use";
// A connection that sends nothing for this long is closed (a handler's own
// wait, such as the judge, is not limited by it).
constexpr auto kIdleLimit = 30s;
// A connection's first request head must be complete within this time.
constexpr auto kHeadLimit = 2s;
// A decision not ready after kFirstWait is answered with a 200 head and a
// blank, then a blank every kKeepWaiting until the answer follows: the
// managed script gives up on a server that sends nothing for a few seconds.
constexpr auto kFirstWait = 300ms;
// With both waits, a handler that needs one second produces the head and first blank at about 300
// ms, another blank at about 800 ms, and the answer at 1 s. JSON permits whitespace before a
// value, so the blanks leave the body parseable.
constexpr auto kKeepWaiting = 500ms;
// After an answer sent without reading the body: how long, and how much, the
// rest of the body is read and dropped so the peer sees the answer instead of
// a reset connection.
constexpr auto kDrainLimit = 2s;
// Four times kBodyLimit. Draining stops at this amount or at kDrainLimit, whichever comes first,
// so a peer that keeps sending cannot hold the connection open.
constexpr std::size_t kDrainBytes = 8 * 1024 * 1024;

// A payload reader: each member read by its codec, errors naming the member.
class PayloadReader {
 public:
  // Only a view of the record name is kept, so the text must outlive the reader; the callers pass
  // string literals.
  explicit PayloadReader(std::string_view record) : record_(record) {}

  // Registers a member without reading anything yet. The stored closure refers to `out`, so the
  // payload must stay in place until read() has returned. The key is held as a view too.
  template <class T>
  void field(std::string_view key, T& out, bool required) {
    slots_.push_back(Slot{key, [&out](const json::Node& n) { return json::Codec<T>::read(n, out); }, required});
  }
  void common(CommonHookFields& c) {
    field("session_id", c.session_id, false);
    field("transcript_path", c.transcript_path, false);
    field("cwd", c.cwd, false);
    field("permission_mode", c.permission_mode, false);
    field("hook_event_name", c.hook_event_name, false);
  }

  // Walks the object once, filling registered members and ignoring unknown ones, then looks for
  // required members that never turned up. A failure can leave earlier members already filled, so
  // callers drop the payload on error. The seen flags are never reset, which makes a reader good
  // for one read.
  Result<void> read(const json::Node& node) {
    if (!node.is_object()) return fail(json::type_error(node, "struct " + std::string(record_)));
    for (const auto& m : node.members) {
      Slot* slot = nullptr;
      for (auto& s : slots_) {
        if (s.key == m.key) slot = &s;
      }
      if (!slot) continue;
      // A repeated registered member is an error instead of the last one winning, so a payload
      // cannot carry two values for, say, `tool_name`. Repeated unknown members pass, since they
      // have no slot.
      if (slot->seen) return failf("duplicate field `{}`", slot->key);
      slot->seen = true;
      if (auto r = slot->read(m.value); !r) return fail(std::move(r).error().context(fmt::format("field `{}`", slot->key)));
    }
    for (const auto& s : slots_) {
      if (s.required && !s.seen) return failf("missing field `{}`", s.key);
    }
    return {};
  }

 private:
  struct Slot {
    std::string_view key;
    std::function<Result<void>(const json::Node&)> read;
    bool required;
    bool seen = false;
  };
  std::string_view record_;
  std::vector<Slot> slots_;
};

// Without a question mark find gives npos and substr keeps the whole target; "/hook/event?x=1"
// becomes "/hook/event". The result is a view into the target, which must stay alive.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool is_route(std::string_view path) {
  return path == kUserPromptRoute || path == kPreToolUseRoute || path == kPostToolUseRoute ||
         path == hook_server::kEventRoute;
}

// The event route's target: the route of the payload's "hook_event_name"
// (none when the body is not a JSON object naming a known event).
std::optional<std::string_view> route_of_event(const json::Node& node) {
  if (!node.is_object()) return std::nullopt;
  for (const auto& m : node.members) {
    // A member with this name but a non-string value is passed over and the search goes on; the
    // first string value settles the route, even when it names an unknown event.
    if (m.key != "hook_event_name" || m.value.kind != json::Kind::String) continue;
    std::string_view name = m.value.text;
    if (name == "PreToolUse") return kPreToolUseRoute;
    if (name == "UserPromptSubmit") return kUserPromptRoute;
    if (name == "PostToolUse") return kPostToolUseRoute;
    return std::nullopt;
  }
  return std::nullopt;
}

hook_server::Reply text_reply(unsigned status, std::string text) { return hook_server::Reply{status, std::move(text), "text/plain; charset=utf-8"}; }

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Sets only the decision and its reason; hookEventName keeps its default "PreToolUse".
PreToolUseResponse PreToolUseResponse::make(std::string decision, std::string reason) {
  PreToolUseResponse r;
  r.hookSpecificOutput.permissionDecision = std::move(decision);
  r.hookSpecificOutput.permissionDecisionReason = std::move(reason);
  return r;
}

namespace hook_server {

Result<UserPromptSubmitPayload> read_user_prompt_submit(const json::Node& node) {
  UserPromptSubmitPayload p;
  PayloadReader r("UserPromptSubmitPayload");
  r.common(p.common);
  r.field("prompt", p.prompt, true);
  KV_TRY(r.read(node));
  return p;
}

Result<PreToolUsePayload> read_pre_tool_use(const json::Node& node) {
  PreToolUsePayload p;
  PayloadReader r("PreToolUsePayload");
  r.common(p.common);
  r.field("tool_name", p.tool_name, true);
  r.field("tool_input", p.tool_input, false);
  KV_TRY(r.read(node));
  return p;
}

Result<PostToolUsePayload> read_post_tool_use(const json::Node& node) {
  PostToolUsePayload p;
  PayloadReader r("PostToolUsePayload");
  r.common(p.common);
  r.field("tool_name", p.tool_name, true);
  r.field("tool_input", p.tool_input, false);
  r.field("tool_response", p.tool_response, false);
  KV_TRY(r.read(node));
  return p;
}

bool is_json_content_type(std::string_view content_type) {
  // Parameters are cut at the first semicolon before trimming and lowering, so "
  // Application/Foo+JSON ; charset=utf-8" is compared as "application/foo+json".
  std::string media = lower(trim(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  constexpr std::string_view prefix = "application/";
  if (!media.starts_with(prefix)) return false;
  std::string_view subtype = std::string_view(media).substr(prefix.size());
  // The suffix "+json" is five characters, so a size above five demands something in front of it:
  // "foo+json" passes with eight, a bare "+json" does not. A second slash is refused as well.
  return subtype.size() > 5 && subtype.ends_with("+json") && subtype.find('/') == std::string_view::npos;
}

bool secret_matches(const HookServerState& state, std::string_view presented) {
  if (!state.secret || state.secret->empty()) return false;
  for (unsigned char c : presented) {
    if (c != '\t' && (c < 32 || c > 126)) {
      // Emptying the value makes the length comparison below fail, because the secret is known to
      // be non-empty here.
      presented = {};
      break;
    }
  }
  const std::string& secret = *state.secret;
  if (presented.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // Each XOR is zero only for equal bytes, and OR keeps every difference found. The loop
    // therefore runs over the full length wherever the first mismatch lies, instead of stopping
    // there and revealing its position through timing.
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(secret[i])));
  }
  return diff == 0;
}

std::optional<Reply> Router::check_head(const RequestHead& head) const {
  // The checks run inside the callback so that none of their answers can be given before the
  // secret matched. Their order decides which status wins: a GET on an unknown path gets 404, not
  // 405.
  return require_secret(state_, head, [&]() -> std::optional<Reply> {
    std::string_view path = path_of(head.target);
    if (!is_route(path)) return text_reply(404, "no such hook route");
    if (head.method != "POST") return text_reply(405, "hook routes accept POST only");
    // The direct pre-tool-use route is exempt from the content type check because its handler
    // answers an unreadable body with a deny decision; a 415 here would leave the caller without
    // one. The event route is not exempt.
    if (path != kPreToolUseRoute && !is_json_content_type(head.content_type.value_or(std::string()))) {
      return text_reply(415, "the body must be declared as JSON");
    }
    // Covers declared lengths only, and a length exactly equal to the limit passes. A body sent
    // without a length is limited while it is read, in connection().
    if (head.content_length && *head.content_length > kBodyLimit) return text_reply(413, "the body is too large");
    return std::nullopt;
  });
}

// Expects a head that check_head let through, since the last branch takes any remaining path as
// post-tool-use. `head` is a reference held across suspensions, so the caller must keep it alive
// until the coroutine ends; answer() does so in its job closure.
awaitable<Reply> Router::handle(const RequestHead& head, std::string body) const {
  std::string_view path = path_of(head.target);
  // The judge's own CLI run passes while its pass is live; nothing else does.
  if (head.judge && runtime::is_live_judge_pass(*head.judge)) co_return Reply{200, {}, {}};
  std::optional<json::Document> parsed;
  if (path == kEventRoute || head.judge) {
    auto node = json::parse(body);
    // A parse failure is not reported here. On the event route it leaves no event name and gives
    // 404; on a direct route the body is parsed again below, where the error becomes a 400 or is
    // left to the pre-tool-use handler.
    if (node) parsed = std::move(*node);
    if (path == kEventRoute) {
      auto route = parsed ? route_of_event(*parsed) : std::nullopt;
      if (!route) co_return text_reply(404, "no hook route for this event");
      path = *route;
    }
    if (head.judge && parsed && parsed->is_object()) {
      // A marker that is no live pass: someone set it to switch the gate off.
      auto text_of = [&](std::string_view key) {
        const json::Node* n = parsed->find(key);
        return n && n->kind == json::Kind::String ? std::string(n->text) : std::string();
      };
      report_judge_marker(state_, text_of("cwd"), text_of("session_id"));
    }
  }
  if (path == kPreToolUseRoute) {
    // The raw body is passed on unparsed and the status is 200 whatever the decision, because the
    // decision travels in the JSON and not in the status code.
    auto answer = co_await handle_pre_tool_use(state_, std::move(body));
    co_return Reply{200, json::to_text(answer), "application/json"};
  }
  auto node = json::parse(body);
  if (!node) co_return text_reply(400, "malformed JSON: " + node.error().chain());
  if (path == kUserPromptRoute) {
    auto payload = read_user_prompt_submit(*node);
    if (!payload) co_return text_reply(422, "invalid payload: " + payload.error().chain());
    co_return co_await handle_user_prompt_submit(state_, std::move(*payload));
  }
  auto payload = read_post_tool_use(*node);
  if (!payload) co_return text_reply(422, "invalid payload: " + payload.error().chain());
  co_return co_await handle_post_tool_use(state_, std::move(*payload));
}

std::shared_ptr<const Router> router(std::shared_ptr<ApiClient> api, std::optional<std::string> secret,
                                     std::shared_ptr<workbench::WorkbenchRegistry> workbench,
                                     platform::AppHandle app) {
  return router(HookServerState{std::move(api), std::move(secret), std::move(workbench), std::move(app), {}});
}

std::shared_ptr<const Router> router(HookServerState state) { return std::make_shared<const Router>(std::move(state)); }

namespace {

// The connections not yet past the secret check, oldest first. A new one
// beyond kMaxUnchecked, or a shortage of descriptors, closes the oldest.
class Doorkeeper {
 public:
  // Shared between the list and the connection's UncheckedPlace, so a close that was already
  // posted still finds a valid entry after the connection has gone. The two mutable fields are
  // protected differently: one by the strand, one by the lock.
  struct Entry {
    asio::any_io_executor strand;
    Stream* stream = nullptr;  // null once the connection left (changed on its strand)
    bool listed = true;        // guarded by the keeper's lock
  };
  using Ticket = std::list<std::shared_ptr<Entry>>::iterator;

  Ticket admit(std::shared_ptr<Entry> entry) {
    std::shared_ptr<Entry> evicted;
    Ticket ticket;
    {
      std::lock_guard lock(mu_);
      // Making room comes before inserting, so the list never exceeds kMaxUnchecked: with 64
      // waiting, the 65th pushes out the front entry and the size is 64 again.
      if (waiting_.size() >= kMaxUnchecked) evicted = take_oldest();
      ticket = waiting_.insert(waiting_.end(), std::move(entry));
    }
    close(std::move(evicted));
    return ticket;
  }
  void leave(Ticket ticket, Entry& entry) {
    std::lock_guard lock(mu_);
    // Eviction has already removed the list node, which makes the ticket invalid; erasing it would
    // be undefined behaviour. Tickets of other entries stay valid because list iterators survive
    // inserts and erasures elsewhere.
    if (!entry.listed) return;  // evicted meanwhile
    entry.listed = false;
    waiting_.erase(ticket);
  }
  // Closes the oldest waiting connection; false when there is none.
  bool evict_oldest() {
    std::shared_ptr<Entry> evicted;
    {
      std::lock_guard lock(mu_);
      evicted = take_oldest();
    }
    bool any = evicted != nullptr;
    close(std::move(evicted));
    return any;
  }

 private:
  std::shared_ptr<Entry> take_oldest() {
    if (waiting_.empty()) return nullptr;
    auto oldest = std::move(waiting_.front());
    waiting_.pop_front();
    oldest->listed = false;
    return oldest;
  }
  static void close(std::shared_ptr<Entry> entry) {
    if (!entry) return;
    auto strand = entry->strand;
    // The socket belongs to another coroutine, so it is closed on that connection's strand. By the
    // time this runs the connection may have passed its checks or ended, and the null stream then
    // turns the eviction into nothing. Otherwise the close makes its pending read fail and
    // connection() returns.
    asio::post(strand, [entry = std::move(entry)] {
      if (!entry->stream) return;
      beast::error_code ec;
      entry->stream->socket().shutdown(local::socket::shutdown_both, ec);
      entry->stream->socket().close(ec);
    });
  }

  std::mutex mu_;
  std::list<std::shared_ptr<Entry>> waiting_;
};

// Holds a connection's place among the unchecked ones until it is released.
class UncheckedPlace {
 public:
  UncheckedPlace(Doorkeeper& keeper, Stream& stream, asio::any_io_executor strand)
      : keeper_(keeper), entry_(std::make_shared<Doorkeeper::Entry>(Doorkeeper::Entry{std::move(strand), &stream})) {
    ticket_ = keeper_.admit(entry_);
  }
  ~UncheckedPlace() { release(); }
  UncheckedPlace(const UncheckedPlace&) = delete;
  UncheckedPlace& operator=(const UncheckedPlace&) = delete;
  void release() {
    // A null stream marks the place as already released, so the destructor does nothing after an
    // explicit release. Must run on the connection's strand, because a posted close reads the same
    // pointer there.
    if (!entry_->stream) return;
    entry_->stream = nullptr;
    keeper_.leave(ticket_, *entry_);
  }

 private:
  Doorkeeper& keeper_;
  std::shared_ptr<Doorkeeper::Entry> entry_;
  Doorkeeper::Ticket ticket_;
};

template <class S>
awaitable<bool> write_reply(S& stream, const Reply& r, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
  if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
  res.keep_alive(keep_alive);
  res.body() = r.body;
  // Sets the length header from the body, so it has to follow the body assignment. On a kept
  // connection the peer needs that length to find the end of the answer.
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// Ends a connection whose request body was not read: no more answers, read
// and drop what the peer still sends (bounded), then close.
awaitable<void> close_unread(Stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(local::socket::shutdown_send, ec);
  // One deadline for the whole drain, not one per read, so a peer sending a few bytes at a time
  // cannot stretch it.
  stream.expires_after(kDrainLimit);
  std::vector<char> scratch(64 * 1024);
  std::size_t dropped = 0;
  while (dropped < kDrainBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    dropped += n;
  }
  stream.socket().close(ec);
}

awaitable<bool> write_raw(Stream& stream, std::string_view bytes) {
  stream.expires_after(kIdleLimit);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// Runs the route's handler. A quick answer is written as usual; a slow one
// (a decision waiting for the judge) gets a 200 head at once and a blank
// every kKeepWaiting, then its body, and the connection closes. false: the
// connection is done.
awaitable<bool> answer(Stream& stream, std::shared_ptr<const Router> router, RequestHead head, std::string body,
                       unsigned version, bool keep_alive) {
  auto ex = co_await asio::this_coro::executor;
  struct Pending {
    explicit Pending(const asio::any_io_executor& e) : done(e, std::chrono::steady_clock::time_point::max()) {}
    std::optional<Reply> reply;
    asio::steady_timer done;
  };
  // Shared by this coroutine and the handler's completion callback. If a write to the peer fails,
  // this coroutine returns early and the callback still has somewhere to store its reply.
  auto pending = std::make_shared<Pending>(ex);
  // The handler owns what it uses: it may outlive a connection that ended.
  auto job = [router = std::move(router), head = std::move(head), body = std::move(body)]() mutable -> awaitable<Reply> {
    co_return co_await router->handle(head, std::move(body));
  };
  // Spawned on the same executor as this coroutine, the connection's strand, so `reply` and the
  // timer need no lock. The reply is stored before the cancel, so the woken waiter sees it. An
  // exception from the handler becomes a 500 reply and does not end the connection task.
  asio::co_spawn(ex, std::move(job), [pending](std::exception_ptr e, Reply r) {
    if (e) r = text_reply(500, "the hook handler failed");
    pending->reply = std::move(r);
    pending->done.cancel();
  });
  // The handler may wait longer than any stream deadline. The writes below set their own deadline.
  stream.expires_never();
  bool streaming = false;
  while (!pending->reply) {
    pending->done.expires_after(streaming ? kKeepWaiting : kFirstWait);
    // The wait ends by expiry or by the callback's cancel, and the error code does not matter:
    // only `reply` tells whether the handler is finished. If it finishes during a write, when
    // nobody waits on the timer, the loop condition notices.
    auto [ec] = co_await pending->done.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (pending->reply) break;
    if (!streaming) {
      static constexpr std::string_view kHead =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n ";
      if (!co_await write_raw(stream, kHead)) co_return false;
      streaming = true;
    } else if (!co_await write_raw(stream, " ")) {
      co_return false;
    }
  }
  if (!streaming) {
    stream.expires_after(kIdleLimit);
    co_return co_await write_reply(stream, *pending->reply, version, keep_alive) && keep_alive;
  }
  // The status and content type went out with the early head, so only the reply's body is still
  // used. That head declared no length, so the end of the connection marks the end of the body and
  // it cannot be kept alive.
  co_await write_raw(stream, pending->reply->body);
  beast::error_code ec;
  stream.socket().shutdown(local::socket::shutdown_send, ec);
  co_return false;
}

awaitable<void> connection(Stream stream, std::shared_ptr<const Router> router, Doorkeeper& keeper) {
  auto strand = co_await asio::this_coro::executor;
  UncheckedPlace place(keeper, stream, strand);
  bool checked = false;
  // Lives outside the loop because a read may take in bytes of the next request; those must still
  // be there for the next parser, which handles a single message.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    // A declared length is judged after the secret check (a stranger gets
    // 401, not 413); the limit itself applies once the body is read.
    parser.body_limit(boost::none);
    // The deadline covers the complete head, so bytes trickling in do not extend it. Once a
    // request has passed the head checks, the longer limit also serves as the idle time between
    // requests.
    stream.expires_after(checked ? kIdleLimit : kHeadLimit);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      // A head that does not parse gets 400; a closed or silent peer nothing.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        // The HTTP error category also holds the two codes for a peer that closed, hence their
        // exclusion above; timeouts and socket errors belong to other categories. No request
        // version is known here, so 11, meaning HTTP/1.1, is used.
        co_await write_reply(stream, text_reply(400, "malformed request"), 11, false);
        co_await close_unread(stream);
      }
      co_return;
    }
    const auto& req = parser.get();
    RequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    if (auto it = req.find(kSecretHeader); it != req.end()) head.secret = std::string(it->value());
    if (auto it = req.find(kJudgeHeader); it != req.end()) head.judge = std::string(it->value());
    if (auto it = req.find(bhttp::field::content_type); it != req.end()) head.content_type = std::string(it->value());
    if (auto len = parser.content_length()) head.content_length = *len;
    unsigned version = req.version();
    bool keep_alive = req.keep_alive();
    bool expects_continue = false;
    if (auto it = req.find(bhttp::field::expect); it != req.end()) {
      expects_continue = lower(trim(it->value())) == "100-continue";
    }

    if (auto early = router->check_head(head)) {
      // A stranger gets its 401 and the connection ends.
      if (early->status == 401) keep_alive = false;
      bool done = parser.is_done();  // no body was declared
      // The connection can be reused only if no body is outstanding, since unread body bytes would
      // be parsed as the next request's head.
      co_await write_reply(stream, *early, version, done && keep_alive);
      if (done && keep_alive) continue;
      co_await close_unread(stream);
      co_return;
    }
    if (!checked) {
      checked = true;
      // From here on the Doorkeeper can no longer evict this connection, so later newcomers do not
      // cut off a request that is being served.
      place.release();
    }
    stream.expires_after(kIdleLimit);
    // Such a client holds its body back until it gets this interim answer. Sending it only after
    // the head checks means a refused request gets its final status without the upload.
    if (expects_continue && !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return;
    }
    // Set before the rest is read, so a chunked body, which declares no total length, is stopped
    // once it passes the limit.
    parser.body_limit(kBodyLimit);
    if (!parser.is_done()) {
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)bn;
      if (bec == bhttp::error::body_limit) {
        co_await write_reply(stream, text_reply(413, "the body is too large"), version, false);
        co_await close_unread(stream);
        co_return;
      }
      if (bec) {
        co_await write_reply(stream, text_reply(400, "the body could not be read"), version, false);
        co_await close_unread(stream);
        co_return;
      }
    }
    auto answered = answer(stream, router, std::move(head), std::move(parser.get().body()), version, keep_alive);
    if (!co_await std::move(answered)) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(local::socket::shutdown_send, ec);
}

// Groups the accept errors that can clear up when resources are freed: the process's or the
// system's descriptor table is full, or the kernel lacks buffers or memory. serve() retries on
// these instead of ending.
bool descriptor_shortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

void raise_open_files_limit() {
  struct rlimit limit {};
  // Nothing to do when the soft limit already equals the hard one. Raising the soft limit up to
  // the hard one needs no privilege; a failure is logged and the old limit stays in force.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t old = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logging::warn(kHookServerLog, "could not raise the open files limit", {{"error", Error::from_errno(errno).message()}});
    return;
  }
  logging::debug(kHookServerLog, "raised the open files limit",
                 {{"from", static_cast<std::uint64_t>(old)}, {"to", static_cast<std::uint64_t>(limit.rlim_max)}});
}

Result<Listener> bind_listener(const asio::any_io_executor& ex, const std::filesystem::path& path) {
  // The address needs room for a terminating null, so a path as long as the array is refused too:
  // with the 108 bytes of Linux, 107 is the longest accepted.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return fail(path.string() + ": socket path too long");
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is judged as itself and refused as
  // not being a socket, even if it points to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(path.string() + " exists and is not a socket");
    // Another user's socket is neither spoken to nor removed.
    if (st.st_uid != ::geteuid()) {
      return fail(fmt::format("{} is a socket of another user (uid {}); refusing it", path.string(), st.st_uid));
    }
    // A socket that answers belongs to a live server; one that refuses was
    // left by an ended run.
    local::socket probe(ex);
    boost::system::error_code ec;
    probe.connect(local::endpoint(path.native()), ec);
    if (!ec) return fail("another instance is serving at " + path.string());
    // A file that vanished in the meantime is what was wanted, so ENOENT is no error. Without the
    // removal, bind would fail because the address is in use.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::from_errno(errno).context("removing " + path.string()));
    }
  }
  Listener acceptor(ex);
  boost::system::error_code ec;
  local::endpoint endpoint(path.native());
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec.message());
  // Created private: the folder is already 0700, the socket 0600 besides.
  mode_t old = ::umask(0177);
  // The mask applies to the socket file bind creates: 0777 without the bits of 0177 leaves 0600.
  // It is process-wide, so the old mask is put back right after, before the result is examined.
  acceptor.bind(endpoint, ec);
  ::umask(old);
  if (ec) return fail(ec.message());
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::from_errno(errno).context("chmod " + path.string()));
  // Comes last because clients can connect only after listen, by which time the file mode is
  // settled.
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
  return acceptor;
}

awaitable<void> serve(Listener listener, std::shared_ptr<const Router> router) {
  auto ex = co_await asio::this_coro::executor;
  auto keeper = std::make_shared<Doorkeeper>();
  auto backoff = 0ms;
  for (;;) {
    // Made before the accept so that the new socket is bound to it. The connection's coroutine,
    // its handler and a close posted by the Doorkeeper then all run one at a time.
    auto strand = asio::make_strand(ex);
    auto [ec, socket] = co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && (descriptor_shortage(ec) || ec == asio::error::connection_aborted)) {
      // The peer gave up before it was accepted, which says nothing about the listener, so the
      // next accept follows without a pause.
      if (ec == asio::error::connection_aborted) continue;
      // Out of descriptors: make room by closing the oldest unchecked
      // connection, and wait a little longer each time. One warning a burst.
      if (backoff == 0ms) {
        logging::warn(kHookServerLog, "hook_server: out of file descriptors; accepting again shortly",
                      {{"error", ec.message()}});
      }
      keeper->evict_oldest();
      // Doubles from 10 ms: 10, 20, 40 and so on to 640, then stays at 1000. The next successful
      // accept resets it to zero, which also arms the warning again.
      backoff = std::min<std::chrono::milliseconds>(backoff == 0ms ? 10ms : backoff * 2, 1000ms);
      asio::steady_timer pause(ex, backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec) {
      logging::error(kHookServerLog, "hook_server: serve loop exited unexpectedly", {{"error", ec.message()}});
      co_return;
    }
    if (backoff != 0ms) {
      logging::info(kHookServerLog, "hook_server: accepting connections again");
      backoff = 0ms;
    }
    // The closure holds the router and keeper by shared pointer, so connections still running when
    // serve returns keep both alive. Exceptions are caught per connection and do not reach the
    // accept loop.
    asio::co_spawn(
        strand,
        [stream = Stream(std::move(socket)), router, keeper]() mutable -> awaitable<void> {
          try {
            co_await connection(std::move(stream), router, *keeper);
          } catch (const std::exception& e) {
            logging::warn(kHookServerLog, "hook_server: connection failed", {{"error", e.what()}});
          }
        },
        async::logged("hook connection"));
  }
}

awaitable<void> run(HookServerState state) {
  auto ex = co_await asio::this_coro::executor;
  // Only a placeholder, as both branches below assign the listener before it is looked at.
  Result<Listener> listener = fail("no socket folder");
  std::string where;
  // Each step runs only if the one before succeeded, and otherwise carries that error forward, so
  // the message below names the first cause.
  auto hooks_dir = claude_hooks::prepare_hooks_dir();
  auto socket_dir = hooks_dir ? claude_hooks::prepare_socket_dir() : Result<std::filesystem::path>(fail(hooks_dir.error()));
  auto path = socket_dir ? claude_hooks::managed_socket_path() : Result<std::filesystem::path>(fail(socket_dir.error()));
  if (path) {
    where = path->string();
    listener = bind_listener(ex, *path);
  } else {
    listener = fail(std::move(path).error());
  }
  if (!listener) {
    // The cause, whatever it is: another instance, a read-only folder, one
    // of another user.
    logging::warn(kHookServerLog,
                  "hook_server: failed to bind local hook-decision endpoint (" + listener.error().chain() +
                      ") — Claude Code hook callbacks fall back to the Claude CLI's own permission checks until this "
                      "is resolved",
                  {{"error", listener.error().chain()}, {"socket", where}});
    // Not only logged: the user learns that Claude sessions are not gated.
    warn_gate_override(state.app, "",
                       "the hook gate cannot listen (" + listener.error().chain() +
                           "); Claude sessions fall back to the Claude CLI's own permission checks until this is "
                           "resolved",
                       {});
    co_return;
  }
  if (!state.secret || state.secret->empty()) {
    // Serving goes on regardless: secret_matches refuses everything without a secret, so callers
    // get a prompt 401 instead of a failed connection.
    logging::warn(kHookServerLog,
                  "hook_server: no shared secret available — all hook callbacks will be rejected (401), so Claude Code "
                  "falls back to its own permission checks until the secret is created");
  }
  logging::info(kHookServerLog, "hook_server: listening for Claude Code hook callbacks", {{"socket", where}});
  // The files and the socket are kept in place while the app runs.
  if (state.secret && claude_hooks::is_valid_secret(*state.secret)) {
    gate_report::set_served_secret(*state.secret);
    // The watch is given `state` before the last line moves it into the router; swapping the two
    // would pass on a moved-from state.
    asio::co_spawn(ex, gate_watch::watch(state, *path), async::logged("hook gate watch"));
  }
  co_await serve(std::move(*listener), router(std::move(state)));
}

}  // namespace hook_server
}  // namespace korvane::hooks
