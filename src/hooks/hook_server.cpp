#include "hooks/hook_server.hpp"

#include <stdlib.h>

#include <chrono>
#include <exception>
#include <functional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/logging.hpp"
#include "workbench/terminal_workbench.hpp"

namespace korvane::hooks {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "korvane_lib";
constexpr std::string_view kUserPromptRoute = "/hook/user-prompt-submit";
constexpr std::string_view kPreToolUseRoute = "/hook/pre-tool-use";
constexpr std::string_view kPostToolUseRoute = "/hook/post-tool-use";
// A connection that sends nothing for this long is closed (a handler's own
// wait, such as the judge, is not limited by it).
constexpr auto kIdleLimit = 30s;
// After an answer sent without reading the body: how long, and how much, the
// rest of the body is read and dropped so the peer sees the answer instead of
// a reset connection.
constexpr auto kDrainLimit = 2s;
constexpr std::size_t kDrainBytes = 8 * 1024 * 1024;

// A payload reader: each member read by its codec, errors naming the member.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view record) : record_(record) {}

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

  Result<void> read(const json::Node& node) {
    if (!node.is_object()) return fail(json::type_error(node, "struct " + std::string(record_)));
    for (const auto& m : node.members) {
      Slot* slot = nullptr;
      for (auto& s : slots_) {
        if (s.key == m.key) slot = &s;
      }
      if (!slot) continue;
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

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool is_route(std::string_view path) {
  return path == kUserPromptRoute || path == kPreToolUseRoute || path == kPostToolUseRoute;
}

hook_server::Reply text_reply(unsigned status, std::string text) { return hook_server::Reply{status, std::move(text), "text/plain; charset=utf-8"}; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

PreToolUseResponse PreToolUseResponse::make(std::string decision, std::string reason) {
  PreToolUseResponse r;
  r.hookSpecificOutput.permissionDecision = std::move(decision);
  r.hookSpecificOutput.permissionDecisionReason = std::move(reason);
  return r;
}

namespace hook_server {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t resolve_port() {
  const char* value = ::getenv(std::string(kPortEnv).c_str());
  if (!value) return kDefaultPort;
  return parse_port(value).value_or(kDefaultPort);
}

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
  std::string media = lower(trim(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  constexpr std::string_view prefix = "application/";
  if (!media.starts_with(prefix)) return false;
  std::string_view subtype = std::string_view(media).substr(prefix.size());
  return subtype.size() > 5 && subtype.ends_with("+json") && subtype.find('/') == std::string_view::npos;
}

bool secret_matches(const HookServerState& state, std::string_view presented) {
  if (!state.secret || state.secret->empty()) return false;
  for (unsigned char c : presented) {
    if (c != '\t' && (c < 32 || c > 126)) {
      presented = {};
      break;
    }
  }
  const std::string& secret = *state.secret;
  if (presented.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(secret[i])));
  }
  return diff == 0;
}

std::optional<Reply> Router::check_head(const RequestHead& head) const {
  return require_secret(state_, head, [&]() -> std::optional<Reply> {
    std::string_view path = path_of(head.target);
    if (!is_route(path)) return text_reply(404, "no such hook route");
    if (head.method != "POST") return text_reply(405, "hook routes accept POST only");
    if (path != kPreToolUseRoute && !is_json_content_type(head.content_type.value_or(std::string()))) {
      return text_reply(415, "the body must be declared as JSON");
    }
    if (head.content_length && *head.content_length > kBodyLimit) return text_reply(413, "the body is too large");
    return std::nullopt;
  });
}

awaitable<Reply> Router::handle(const RequestHead& head, std::string body) const {
  std::string_view path = path_of(head.target);
  if (path == kPreToolUseRoute) {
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

template <class Stream>
awaitable<bool> write_reply(Stream& stream, const Reply& r, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
  if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
  res.keep_alive(keep_alive);
  res.body() = r.body;
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// Ends a connection whose request body was not read: no more answers, read
// and drop what the peer still sends (bounded), then close.
awaitable<void> close_unread(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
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

awaitable<void> connection(beast::tcp_stream stream, std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    // A declared length is judged after the secret check (a stranger gets
    // 401, not 413); the limit itself applies once the body is read.
    parser.body_limit(boost::none);
    stream.expires_after(kIdleLimit);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      // A head that does not parse gets 400; a closed or silent peer nothing.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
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
    if (auto it = req.find(bhttp::field::content_type); it != req.end()) head.content_type = std::string(it->value());
    if (auto len = parser.content_length()) head.content_length = *len;
    unsigned version = req.version();
    bool keep_alive = req.keep_alive();
    bool expects_continue = false;
    if (auto it = req.find(bhttp::field::expect); it != req.end()) {
      expects_continue = lower(trim(it->value())) == "100-continue";
    }

    if (auto early = router->check_head(head)) {
      bool done = parser.is_done();  // no body was declared
      co_await write_reply(stream, *early, version, done && keep_alive);
      if (done && keep_alive) continue;
      co_await close_unread(stream);
      co_return;
    }
    if (expects_continue && !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return;
    }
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
    stream.expires_never();
    Reply reply = co_await router->handle(head, std::move(parser.get().body()));
    stream.expires_after(kIdleLimit);
    if (!co_await write_reply(stream, reply, version, keep_alive) || !keep_alive) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  using boost::asio::error::basic_errors;
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec.message());
  // Lets a restarted app take its port back from connections in TIME_WAIT;
  // it never lets two listeners share the port on Linux.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
  return acceptor;
}

awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<const Router> router) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && transient_accept_error(ec)) {
      logging::warn(kTarget, "hook_server: accepting a connection failed; retrying", {{"error", ec.message()}});
      asio::steady_timer pause(ex, 100ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec) {
      logging::error(kTarget, "hook_server: serve loop exited unexpectedly", {{"error", ec.message()}});
      co_return;
    }
    asio::co_spawn(
        ex,
        [stream = beast::tcp_stream(std::move(socket)), router]() mutable -> awaitable<void> {
          try {
            co_await connection(std::move(stream), router);
          } catch (const std::exception& e) {
            logging::warn(kTarget, "hook_server: connection failed", {{"error", e.what()}});
          }
        },
        asio::detached);
  }
}

awaitable<void> run(HookServerState state) {
  std::uint16_t port = resolve_port();
  auto ex = co_await asio::this_coro::executor;
  auto listener = bind_listener(ex, port);
  if (!listener) {
    logging::warn(kTarget,
                  "hook_server: failed to bind local hook-decision endpoint (port may be in use by another instance) — "
                  "Claude Code hook callbacks fall back to the Claude CLI's own permission checks until this is resolved",
                  {{"error", listener.error().chain()}, {"port", port}});
    co_return;
  }
  if (!state.secret || state.secret->empty()) {
    logging::warn(kTarget,
                  "hook_server: no shared secret available — all hook callbacks will be rejected (401), so Claude Code "
                  "falls back to its own permission checks until the secret is created");
  }
  logging::info(kTarget, "hook_server: listening for Claude Code hook callbacks", {{"port", port}});
  co_await serve(std::move(*listener), router(std::move(state)));
}

}  // namespace hook_server
}  // namespace korvane::hooks
