/*
 * Reads a command frame from JSON text, turns it into an action and shapes the acknowledgement.
 * dispatch_command handles "ping" and "task_available" on its own. For other types build_action
 * picks the action or the code of a missing field, the runner carries the action out, and its
 * outcome becomes an AckFrame. CommandDedup stands beside that path and is not called from it: its
 * user calls begin for an id, then complete with the acknowledgement or abort when there is none.
 * Its map and its age queue have separate mutexes, so the order of locking matters.
 */
#include "daemon/daemon_ws_commands.hpp"

#include "base/timefmt.hpp"

namespace korvane::daemon {

namespace {

constexpr std::string_view kFrameName = "struct DaemonCommandFrame";

// Reads the array form: exactly one value per field, in field order.
Result<void> read_array(const json::Node& n, DaemonCommandFrame& out) {
  // Short arrays are not padded: 23 values fail with "invalid length 23, expected struct
  // DaemonCommandFrame with 24 elements". This check is also what keeps the indexing below in
  // range.
  if (n.items.size() != DaemonCommandFrame::kFieldCount) {
    return failf("invalid length {}, expected {} with {} elements", n.items.size(), kFrameName,
                 DaemonCommandFrame::kFieldCount);
  }
  Result<void> status;
  std::size_t index = 0;
  // Position alone ties a value to its member: items[0] is "id", items[1] is "type" and items[23]
  // is "value". A reordered fields() therefore changes the array format, and a field added there
  // needs a higher kFieldCount, or the index runs past the end.
  DaemonCommandFrame::fields(out, [&](std::string_view, auto& member, auto...) {
    using M = std::remove_cvref_t<decltype(member)>;
    const std::size_t i = index++;
    // The first failure is kept and later fields are not read, though the visitor still runs
    // through them.
    if (status) status = json::Codec<M>::read(n.items[i], member);
  });
  return status;
}

}  // namespace

Result<DaemonCommandFrame> DaemonCommandFrame::read(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc).error());
  DaemonCommandFrame out;
  if (doc->kind == json::Kind::Object) {
    json::RecordReader reader;
    // The reader is bound to the members of out before it reads, so out has to stay in place until
    // read returns.
    json::register_fields(reader, out);
    KV_TRY(reader.read(*doc));
    return out;
  }
  if (doc->kind == json::Kind::Array) {
    KV_TRY(read_array(*doc, out));
    return out;
  }
  return fail(json::type_error(*doc, kFrameName));
}

AckFrame AckFrame::err(std::string id, std::string message) {
  AckFrame a;
  a.id = std::move(id);
  a.ok = false;
  a.error = std::move(message);
  return a;
}

AckFrame AckFrame::success(std::string id, std::optional<json::Value> data) {
  AckFrame a;
  a.id = std::move(id);
  a.ok = true;
  a.data = std::move(data);
  return a;
}

// A missing field, for example, gives {"id":"c1","type":"ack","ok":false,"error":"missing_text"}.
// Exceptions from the writer are turned into an error result, so callers have just one kind of
// failure to handle.
Result<std::string> AckFrame::to_json() const {
  try {
    std::string out;
    json::TextWriter w(out);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("type");
    w.string(type);
    w.key("ok");
    w.boolean(ok);
    if (error) {
      w.key("error");
      w.string(*error);
    }
    if (data) {
      w.key("data");
      w.value(*data);
    }
    w.end_object();
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

tl::expected<std::string, AckFrame> require_id(const DaemonCommandFrame& frame) {
  // Tests presence, not content: an id sent as the empty text is accepted and echoed back.
  if (frame.id) return *frame.id;
  return tl::unexpected(AckFrame::err("", "missing_id"));
}

// ---------------------------------------------------------------------------

CommandDedup::Begin CommandDedup::begin(const std::string& id) {
  {
    // This lock ends with the block, before order_mu_ is taken. The eviction below takes
    // entries_mu_ while it holds order_mu_, so holding them here in the opposite order could
    // deadlock two threads.
    std::lock_guard lock(entries_mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      if (auto* done = std::get_if<DedupEntry::Completed>(&it->second.state)) {
        // Hands out a copy of the stored acknowledgement, made under the lock, so a repeated
        // command can be answered without running it again.
        return Begin{Begin::Kind::completed, done->ack};
      }
      return Begin{Begin::Kind::in_flight, std::nullopt};
    }
    // Recorded under the same lock as the lookup, so of two threads that begin the same new id
    // just one gets fresh and the other sees in_flight.
    entries_.emplace(id, DedupEntry{DedupEntry::InFlight{}});
  }
  std::lock_guard order_lock(order_mu_);
  order_.push_back(id);
  // Age counts from begin: a repeated id returns earlier and does not move to the back, and
  // complete does not touch the queue. With capacity 2, beginning a, b and c forgets a, and a
  // later begin of a is fresh again.
  while (order_.size() > capacity_) {
    std::string oldest = std::move(order_.front());
    order_.pop_front();
    std::lock_guard lock(entries_mu_);
    entries_.erase(oldest);
  }
  return Begin{Begin::Kind::fresh, std::nullopt};
}

void CommandDedup::complete(const std::string& id, AckFrame ack) {
  std::lock_guard lock(entries_mu_);
  // Replaces the in-flight state, so from here on begin answers this id with completed and the
  // acknowledgement.
  entries_.insert_or_assign(id, DedupEntry{DedupEntry::Completed{std::move(ack)}});
}

// Lets the same id run again: the next begin finds no entry and reports it as fresh.
void CommandDedup::abort(const std::string& id) {
  std::lock_guard lock(entries_mu_);
  entries_.erase(id);
}

std::size_t CommandDedup::order_size() const {
  std::lock_guard lock(order_mu_);
  return order_.size();
}

bool CommandDedup::contains(const std::string& id) const {
  std::lock_guard lock(entries_mu_);
  // True for a command still in flight as well as for a completed one.
  return entries_.count(id) != 0;
}

// ---------------------------------------------------------------------------

std::string pong_text(std::string_view at) { return fmt::format(R"({{"type":"pong","at":"{}"}})", at); }
// The doubled braces are fmt's escape for single ones, so "T" gives {"type":"ping","at":"T"}. The
// time is inserted without JSON escaping, here and in the pong, so it must not contain quotes,
// backslashes or control characters.
std::string ping_text(std::string_view at) { return fmt::format(R"({{"type":"ping","at":"{}"}})", at); }

namespace {

// How a successful action is acknowledged.
enum class AckData { none, value, empty_object };

// One row of the command table: the action built from a checked frame, or
// the code of the first required field that is absent.
struct Built {
  // Set when the frame passed its checks. Otherwise it is empty and missing holds the code, which
  // makes this different from build_action returning nullopt for an unknown type.
  std::optional<SessionAction> action;
  std::string missing;
  AckData data = AckData::none;
};

Built missing(std::string code) { return Built{std::nullopt, std::move(code), AckData::none}; }
Built built(SessionAction::Variant v, AckData data) { return Built{SessionAction{std::move(v)}, {}, data}; }

// The command table; nullopt for a type it does not have.
std::optional<Built> build_action(const DaemonCommandFrame& f) {
  // Types are compared exactly, case included. Within a row the order of the checks decides which
  // code is reported: a "send_input" with neither field yields "missing_session_id", not
  // "missing_text".
  const std::string& t = f.type;
  if (t == "send_input") {
    if (!f.session_id) return missing("missing_session_id");
    if (!f.text) return missing("missing_text");
    return built(SessionAction::SendInput{*f.session_id, *f.text}, AckData::none);
  }
  if (t == "send_turn") {
    if (!f.runtime_kind) return missing("missing_runtime_kind");
    if (!f.thread_id) return missing("missing_thread_id");
    // An empty list counts as absent here, while text fields are tested for presence alone and may
    // be empty.
    if (!f.input || f.input->empty()) return missing("missing_input");
    return built(SessionAction::SendTurn{*f.runtime_kind, *f.thread_id, *f.input, f.workspace_path}, AckData::none);
  }
  if (t == "stop_session") {
    if (!f.session_id) return missing("missing_session_id");
    return built(SessionAction::StopSession{*f.session_id}, AckData::none);
  }
  if (t == "claim_session") {
    if (!f.session_id) return missing("missing_session_id");
    return built(SessionAction::ClaimSession{*f.session_id, f.reason.value_or("manual")}, AckData::none);
  }
  if (t == "release_session") {
    if (!f.session_id) return missing("missing_session_id");
    return built(SessionAction::ReleaseSession{*f.session_id}, AckData::none);
  }
  if (t == "list_threads") {
    if (!f.runtime_kind) return missing("missing_runtime_kind");
    return built(SessionAction::ListThreads{*f.runtime_kind, f.workspace_path}, AckData::value);
  }
  if (t == "read_thread") {
    if (!f.runtime_kind) return missing("missing_runtime_kind");
    if (!f.thread_id) return missing("missing_thread_id");
    // Fields are filled by position. tail_limit and before_index have the same type, so swapping
    // them would still compile.
    return built(SessionAction::ReadThread{*f.runtime_kind, *f.thread_id, f.workspace_path, f.tail_limit,
                                           f.before_index},
                 AckData::value);
  }
  if (t == "read_thread_delta") {
    if (!f.runtime_kind) return missing("missing_runtime_kind");
    if (!f.thread_id) return missing("missing_thread_id");
    // Without an offset the delta is read from 0.
    return built(SessionAction::ReadThreadDelta{*f.runtime_kind, *f.thread_id, f.workspace_path,
                                                f.identity_fingerprint, f.from_offset.value_or(0)},
                 AckData::value);
  }
  if (t == "resolve_approval") {
    if (!f.session_id) return missing("missing_session_id");
    if (!f.request_id) return missing("missing_request_id");
    if (!f.option_id) return missing("missing_option_id");
    return built(SessionAction::ResolveApproval{*f.session_id, *f.request_id, *f.option_id}, AckData::none);
  }
  if (t == "resolve_elicitation") {
    if (!f.session_id) return missing("missing_session_id");
    if (!f.request_id) return missing("missing_request_id");
    if (!f.value) return missing("missing_value");
    return built(SessionAction::ResolveElicitation{*f.session_id, *f.request_id, *f.value}, AckData::none);
  }
  if (t == "supports_app_server") {
    if (!f.runtime_kind) return missing("missing_runtime_kind");
    return built(SessionAction::SupportsAppServer{*f.runtime_kind}, AckData::value);
  }
  if (t == "start_session_now") {
    if (!f.runtime_kind) return missing("missing_runtime_kind");
    if (!f.workspace_path) return missing("missing_workspace_path");
    if (!f.prompt) return missing("missing_prompt");
    // The four optional ids share one type and are matched by position, so their order must follow
    // the struct's declaration.
    return built(SessionAction::StartSessionNow{*f.runtime_kind, *f.workspace_path, *f.prompt, f.project_id,
                                                f.issue_id, f.agent_id, f.task_id, f.args, f.env},
                 AckData::value);
  }
  if (t == "forget_runtime") {
    if (!f.runtime_id) return missing("missing_runtime_id");
    // The action's own value is not sent: success is acknowledged with "data":{}.
    return built(SessionAction::ForgetRuntime{*f.runtime_id}, AckData::empty_object);
  }
  if (t == "rescan_runtimes") return built(SessionAction::RescanRuntimes{}, AckData::value);
  return std::nullopt;
}

}  // namespace

// The frame, runner and sink are taken by value so that they live in the coroutine frame while the
// action runs.
boost::asio::awaitable<std::optional<AckFrame>> dispatch_command(DaemonCommandFrame frame, SessionActionRunner runner,
                                                                 OutboundSink outbound) {
  // These two types return before the id check, so they work without an id and are never
  // acknowledged. The pong goes through the sink, and is skipped when the sink is empty.
  if (frame.type == "ping") {
    if (outbound) outbound(Outbound{Outbound::Pong{now_rfc3339()}});
    co_return std::nullopt;
  }
  if (frame.type == "task_available") {
    // Claims report their own failures; the backend gets no answer either way.
    (void)co_await runner(SessionAction{SessionAction::TaskAvailable{}});
    co_return std::nullopt;
  }
  auto row = build_action(frame);
  // Unknown types are reported before the id is checked, so a frame with a strange type and no id
  // gets "unknown_command" with an empty id, not "missing_id".
  if (!row) co_return AckFrame::err(frame.id.value_or(""), "unknown_command");
  auto id = require_id(frame);
  if (!id) co_return std::move(id).error();
  // Comes after the id check: a "stop_session" with neither id nor session_id is answered with
  // "missing_id".
  if (!row->action) co_return AckFrame::err(*id, row->missing);

  // Moves the action out of the row, whose data member is still needed afterwards to choose the
  // shape of the answer.
  Result<json::Value> outcome = co_await runner(std::move(*row->action));
  if (!outcome) co_return AckFrame::err(*id, outcome.error().message_with_os_cause());
  switch (row->data) {
    case AckData::value:
      co_return AckFrame::success(*id, std::move(*outcome));
    case AckData::empty_object:
      co_return AckFrame::success(*id, json::Value::object());
    case AckData::none:
      break;
  }
  // For AckData::none the runner's value is dropped, so the acknowledgement has no "data" key.
  co_return AckFrame::success(*id);
}

}  // namespace korvane::daemon
