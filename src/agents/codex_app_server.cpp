/*
 * Talks JSON-RPC with a child process over its stdin and stdout. A caller registers a waiter under
 * a fresh id, writes its line and sleeps; the reader thread classifies each line of output and
 * hands an answer to the waiter with that id. When the output ends or a request times out, the
 * client is marked dead, its waiters fail and the child is killed. A slot keeps one client and
 * replaces a dead one on demand, and a user turn is a resume request followed by a start request
 * through that slot.
 */
#include "agents/codex_app_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "agents/external_sessions.hpp"

namespace korvane::agents::codex_app_server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kExited = "codex app-server exited";
// Why a published message found no one: nothing in the application
// subscribes to the server's own messages.
constexpr std::string_view kNoSubscriber = "channel closed";

// Takes the text of a string "message" member; an error of another shape is given as its whole
// JSON text, so no detail is lost.
std::string failure_message(const json::Value& error) {
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string()) return it->get<std::string>();
  }
  return json::dump(error);
}

}  // namespace

// The values are read at each use: a changed rpc_timeout counts from the next call, but max_line
// only for a reader started afterwards.
Limits& limits() {
  static Limits l;
  return l;
}

// ---------------------------------------------------------------------------
// Wire format.

ClassifiedLine classify_line(std::string_view line) {
  std::string_view trimmed = external_sessions::trim_whitespace(line);
  if (trimmed.empty()) return {ClassifiedLine::Malformed{}};
  auto parsed = external_sessions::parse_json_line(trimmed);
  if (!parsed) return {ClassifiedLine::Malformed{}};
  const json::Value& v = *parsed;

  std::optional<std::uint64_t> id;
  std::optional<std::string> method;
  json::Value params;
  // A line that is valid JSON but no object leaves both id and method unset and so ends as
  // Malformed.
  if (v.is_object()) {
    if (auto it = v.find("id"); it != v.end()) {
      // Only non-negative integers count as ids, because the client's own ids are unsigned. With a
      // string id, {"id":"7","method":"m"} is read as a notification, and without the method it is
      // malformed.
      if (it->is_number_unsigned()) {
        id = it->get<std::uint64_t>();
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        id = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
    if (auto it = v.find("method"); it != v.end() && it->is_string()) method = it->get<std::string>();
    if (auto it = v.find("params"); it != v.end()) params = *it;
  }

  // This test must come before the one for the id alone, or a request from the server would be
  // taken for an answer to one of ours.
  if (id && method) return {ClassifiedLine::Request{*id, std::move(*method), std::move(params)}};
  if (id) {
    // The presence of "error" decides, even beside a "result". An answer with neither is a success
    // with a default-built value.
    if (auto err = v.find("error"); err != v.end()) {
      return {ClassifiedLine::Response{*id, RpcOutcome{RpcOutcome::Failure{failure_message(*err)}}}};
    }
    json::Value result;
    if (auto it = v.find("result"); it != v.end()) result = *it;
    return {ClassifiedLine::Response{*id, RpcOutcome{RpcOutcome::Success{std::move(result)}}}};
  }
  if (method) return {ClassifiedLine::Notification{std::move(*method), std::move(params)}};
  return {ClassifiedLine::Malformed{}};
}

std::string request_line(std::uint64_t id, std::string_view method, const json::Value& params) {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["jsonrpc"] = "2.0";
  v["method"] = std::string(method);
  v["params"] = params;
  return json::dump(v);
}

std::string error_answer_line(std::uint64_t id, std::int32_t code, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = json::Value{{"code", code}, {"message", std::string(message)}};
  v["id"] = id;
  v["jsonrpc"] = "2.0";
  return json::dump(v);
}

std::string format_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms <= 0) return "0s";
  // Whole seconds and the remainder are shown apart, with no larger unit: 61250 gives s = 61 and
  // rest = 250, so "61s 250ms".
  auto s = ms / 1000;
  auto rest = ms % 1000;
  if (s == 0) return fmt::format("{}ms", rest);
  if (rest == 0) return fmt::format("{}s", s);
  return fmt::format("{}s {}ms", s, rest);
}

json::Value initialize_params() {
  json::Value p = json::Value::object();
  p["clientInfo"] = json::Value{{"name", "korvane"}, {"version", "0.1.5"}};
  p["capabilities"] = json::Value{{"experimentalApi", true}};
  return p;
}

json::Value thread_resume_params(std::string_view thread_id, const std::optional<std::filesystem::path>& cwd) {
  json::Value p = json::Value::object();
  p["threadId"] = std::string(thread_id);
  p["persistExtendedHistory"] = true;
  // A path is raw bytes on POSIX and need not be UTF-8, which JSON text has to be.
  if (cwd) p["cwd"] = json::sanitize_utf8(cwd->native());
  return p;
}

json::Value turn_start_params(std::string_view thread_id, const std::vector<events::TurnInputItem>& input) {
  json::Value p = json::Value::object();
  p["threadId"] = std::string(thread_id);
  json::Value items = json::Value::array();
  // The server's own input items: {"type":"text","text":…} and
  // {"type":"image","url":…}. It refuses the thread records' "input_text" /
  // "input_image" tags, so those are mapped here.
  for (const auto& item : input) {
    // An item of neither kind is left out, so the array sent can be shorter than the input.
    if (const auto* t = item.get_if<events::TurnInputItem::InputText>()) {
      items.push_back(json::Value{{"type", "text"}, {"text", t->text}});
    } else if (const auto* i = item.get_if<events::TurnInputItem::InputImage>()) {
      items.push_back(json::Value{{"type", "image"}, {"url", i->url}});
    }
  }
  p["input"] = std::move(items);
  return p;
}

// ---------------------------------------------------------------------------
// Client.

Result<std::shared_ptr<Client>> Client::spawn(const SpawnOptions& options, std::stop_token stop) {
  process::Command cmd;
  cmd.program = options.program;
  cmd.args = options.args;
  cmd.env = options.env ? *options.env : process::Env::current();
  cmd.cwd = options.cwd;
  cmd.in = process::Stdio::Pipe;
  cmd.out = process::Stdio::Pipe;
  cmd.err = options.err;
  auto child = process::Child::spawn(cmd);
  if (!child) return fail(std::move(child).error().context("failed to spawn `codex app-server`"));

  process::Fd out = (*child)->take_stdout();
  if (!out) return fail("codex stdout pipe missing");
  process::Fd in = (*child)->take_stdin();
  if (!in) return fail("codex stdin pipe missing");
  // Writes are bounded by a deadline: a server that stops reading cannot
  // block a writer for good.
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK);

  std::shared_ptr<Client> client(new Client());
  // The id is kept apart from child_, because terminate() moves the child away while pid() must
  // still answer.
  client->pid_ = (*child)->pid();
  client->child_ = std::move(*child);
  client->stdin_ = std::move(in);

  // The reader must run before the handshake, since it delivers the answer that call() waits for.
  // It is detached and holds its own shared pointer, so the client outlives every line being
  // handled.
  std::thread(&Client::reader_main, client, std::move(out)).detach();

  auto init = client->call("initialize", initialize_params(), CallControl{stop, {}});
  if (!init) {
    // Dropping the local pointer would not be enough: the reader still holds the client, so its
    // destructor would not run yet.
    client->terminate();
    return fail(std::move(init).error().context("codex app-server initialize handshake failed"));
  }
  return client;
}

Client::~Client() {
  // The last holder let go: the child goes with it.
  std::unique_lock lk(child_mu_, std::try_to_lock);
  // After terminate() child_ is null, so nothing is killed a second time here.
  if (lk.owns_lock() && child_) child_->kill();
}

bool Client::is_alive() const {
  std::lock_guard lk(dead_mu_);
  return !dead_;
}

void Client::reader_main(std::shared_ptr<Client> self, process::Fd out) {
  process::LineReader reader(out.get(), limits().max_line);
  while (auto line = reader.next()) {
    std::string_view text(*line);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!json::is_valid_utf8(text)) {
      logging::warn(kLogTarget, "codex app-server read error", {{"error", "stream did not contain valid UTF-8"}});
      break;
    }
    self->handle_line(text);
  }
  // However the loop ended, the callers still waiting fail at once and need not sit out their
  // timeout.
  self->terminate();
}

void Client::handle_line(std::string_view line) {
  ClassifiedLine c = classify_line(line);
  if (auto* r = std::get_if<ClassifiedLine::Response>(&c.value)) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(pending_mu_);
      auto it = pending_.find(r->id);
      // No waiter means that the caller gave up and removed its entry, or that the id was already
      // answered; the late answer is dropped.
      if (it == pending_.end()) return;
      w = std::move(it->second);
      // Whoever takes a waiter out of the map is the one to fill it. Erasing it under the lock
      // keeps mark_dead() and a second answer with the same id from reaching it too.
      pending_.erase(it);
    }
    {
      std::lock_guard lk(w->mu);
      // pending_mu_ is already released here, so the two locks are never held together. The shared
      // pointer keeps the waiter valid even if its caller has just left.
      w->outcome = std::move(r->outcome);
    }
    w->cv.notify_all();
  } else if (std::holds_alternative<ClassifiedLine::Notification>(c.value)) {
    logging::debug(kLogTarget, "codex notification dropped", {{"error", kNoSubscriber}});
  } else if (auto* q = std::get_if<ClassifiedLine::Request>(&c.value)) {
    logging::warn(kLogTarget, "codex inbound request had no subscribers — auto-replying with error",
                  {{"method", logging::outside(q->method)}, {"id", q->id}, {"error", kNoSubscriber}});
    auto sent = respond_error(q->id, -32000, "no inbound consumer");
    if (!sent) logging::warn(kLogTarget, "auto-error reply failed", {{"error", sent.error().chain()}});
  } else {
    std::string_view trimmed = external_sessions::trim_whitespace(line);
    if (!trimmed.empty()) {
      logging::warn(kLogTarget, "codex: malformed / unclassified line", {{"line", logging::outside(trimmed)}});
    }
  }
}

// Writes the line and its "\n" completely or fails. The lock must stay held throughout, or the
// pieces of two lines could mix in the pipe.
Result<void> Client::write_line(const std::string& line, Clock::time_point deadline) {
  // Called with stdin_mu_ held.
  if (!stdin_) return fail(Error::from_errno(EPIPE));
  std::string data = line;
  data.push_back('\n');
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(stdin_.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      // A pipe may take only part of the data: if 65536 of 100000 bytes go through, the next write
      // offers the remaining 34464.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return fail("write accepted no bytes");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::from_errno(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("the server did not read its input in time");
    pollfd p{stdin_.get(), POLLOUT, 0};
    // Each wait lasts at most one second, then the write is tried again and the time left is
    // recomputed. With 2500 ms left, this poll gets 1000.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0 && errno != EINTR) return fail(Error::from_errno(errno));
    // With the reading end gone and no room reported, further waiting is pointless. If POLLOUT is
    // set as well, the next write finds out.
    if (rc > 0 && (p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLOUT)) return fail(Error::from_errno(EPIPE));
  }
  return {};
}

Result<void> Client::respond_error(std::uint64_t id, std::int32_t code, std::string_view message) {
  std::string line = error_answer_line(id, code, message);
  std::lock_guard lk(stdin_mu_);
  // The deadline is taken once the lock is held, so time spent queuing behind another writer does
  // not use it up.
  auto r = write_line(line, Clock::now() + limits().rpc_timeout);
  if (!r) return failf("respond_error write: {}", r.error().chain());
  return {};
}

Result<json::Value> Client::call(std::string_view method, const json::Value& params, const CallControl& control) {
  if (!is_alive()) return fail("codex app-server not running");
  const auto timeout = limits().rpc_timeout;
  const std::uint64_t id = next_id_.fetch_add(1);
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lk(pending_mu_);
    // Registered before the write, because the answer may arrive before write_line() returns, and
    // handle_line() drops answers whose id it does not know.
    pending_.emplace(id, waiter);
  }
  auto forget = [&] {
    std::lock_guard lk(pending_mu_);
    pending_.erase(id);
  };

  const std::string line = request_line(id, method, params);
  {
    // The lock covers the write only. Holding it during the wait for the answer could block the
    // reader in respond_error(), and then nobody would route that answer.
    std::lock_guard lk(stdin_mu_);
    // Checked under the lock, since getting it may have taken long. The hook runs last and not at
    // all after a stop, so a true from it is followed directly by the write.
    if (control.stop.stop_requested() || (control.before_write && !control.before_write())) {
      forget();
      return failf("codex rpc {} abandoned", method);
    }
    auto w = write_line(line, Clock::now() + timeout);
    if (!w) {
      forget();
      return failf("failed to write to codex stdin: {}", w.error().chain());
    }
  }

  // The wait gets a fresh deadline: with a timeout of 20 s, writing and waiting can together take
  // up to 40 s, besides the wait for the lock.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lk(waiter->mu);
  // The result is the predicate's value, so an answer already there wins over a stop or a timeout
  // that comes at the same moment.
  bool got = waiter->cv.wait_until(lk, control.stop, deadline, [&] { return waiter->outcome.has_value(); });
  if (!got) {
    lk.unlock();
    // The entry has to go, or an abandoned request would stay in pending_ until an answer came or
    // the client died.
    forget();
    // A caller that gives up says nothing about the server's health, so the child lives on; only
    // the timeout below ends it.
    if (control.stop.stop_requested()) return failf("codex rpc {} abandoned", method);
    // A server that leaves a request unanswered is taken for stuck: it is
    // replaced by the next start-up.
    terminate();
    return failf("codex rpc {} timed out after {}", method, format_duration(timeout));
  }
  RpcOutcome outcome = std::move(*waiter->outcome);
  lk.unlock();
  if (auto* s = std::get_if<RpcOutcome::Success>(&outcome.value)) return std::move(s->result);
  return failf("codex rpc {} error: {}", method, std::get<RpcOutcome::Failure>(outcome.value).message);
}

void Client::mark_dead() {
  {
    std::lock_guard lk(dead_mu_);
    // Set before the waiters are collected, so that calls starting from now on are refused by
    // is_alive().
    dead_ = true;
  }
  std::unordered_map<std::uint64_t, std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lk(pending_mu_);
    // Taking the whole map in one step leaves pending_mu_ free while the waiters are filled and
    // woken. A second run finds it empty and does nothing.
    taken.swap(pending_);
  }
  for (auto& [id, w] : taken) {
    {
      std::lock_guard lk(w->mu);
      if (!w->outcome) w->outcome = RpcOutcome{RpcOutcome::Failure{std::string(kExited)}};
    }
    w->cv.notify_all();
  }
}

void Client::terminate() {
  // Callers are failed first, so they need not wait until the child has been killed and reaped.
  mark_dead();
  std::unique_ptr<process::Child> child;
  {
    std::lock_guard lk(child_mu_);
    // A timed-out caller and the reader, which sees the output end after the kill, may both get
    // here. The move under the lock gives the child to just one of them, and the other finds null.
    child = std::move(child_);
  }
  if (child) child->kill();
}

// ---------------------------------------------------------------------------
// The slot.

Result<std::shared_ptr<Client>> ClientSlot::get_or_spawn(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // False means that the stop came while another caller's start-up was still running.
  if (!cv_.wait(lk, stop, [&] { return !starting_; })) return fail("codex app-server start-up abandoned");
  if (client_ && client_->is_alive()) return client_;
  // The flag stands in for the lock during the slow start: others queue on it, yet current() still
  // gets through and queued callers can still be stopped.
  starting_ = true;
  lk.unlock();
  auto spawned = Client::spawn(options_, stop);
  lk.lock();
  // Cleared after a failure too, or the queued callers would wait for good. The first of them to
  // wake then finds no live client and makes its own attempt.
  starting_ = false;
  if (spawned) client_ = *spawned;
  lk.unlock();
  cv_.notify_all();
  return spawned;
}

std::shared_ptr<Client> ClientSlot::current() const {
  std::lock_guard lk(mu_);
  return client_;
}

std::shared_ptr<ClientSlot> global_slot() {
  // The pointer is leaked on purpose of lifetime: no static destructor takes the slot away at exit
  // while detached readers may still run.
  static auto* slot = new std::shared_ptr<ClientSlot>(std::make_shared<ClientSlot>());
  return *slot;
}

// ---------------------------------------------------------------------------
// Turns.

Result<void> send_user_turn(ClientSlot& slot, std::string_view thread_id,
                            const std::optional<std::filesystem::path>& cwd, const std::vector<events::TurnInputItem>& input,
                            const TurnControl& control) {
  auto got = slot.get_or_spawn(control.stop);
  if (!got) return fail(std::move(got).error());
  std::shared_ptr<Client> client = std::move(*got);
  // Its outcome does not matter: the turn is sent whatever the answer.
  (void)client->call("thread/resume", thread_resume_params(thread_id, cwd), CallControl{control.stop, {}});
  if (!client->is_alive()) {
    // The resume killed a stuck server; the turn goes to its replacement.
    auto fresh = slot.get_or_spawn(control.stop);
    if (!fresh) return fail(std::move(fresh).error());
    client = std::move(*fresh);
  }
  json::Value params = turn_start_params(thread_id, input);
  // Only this request carries the hook; the resume above passed an empty one, which call() skips.
  // If the hook returns false, the turn fails as abandoned and was never written.
  KV_TRY(client->call("turn/start", params, CallControl{control.stop, control.before_turn_start}));
  return {};
}

Result<void> send_user_turn(std::string_view thread_id, const std::optional<std::filesystem::path>& cwd,
                            const std::vector<events::TurnInputItem>& input, const TurnControl& control) {
  return send_user_turn(*global_slot(), thread_id, cwd, input, control);
}

}  // namespace korvane::agents::codex_app_server
