#include "platform/gtk/page_answers.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace korvane::platform::gtk {

// ---------------------------------------------------------------------------
// The JavaScript context of an answer.
//
// WebKit reads a reply value through the JavaScript context it hands the
// incoming messages' values out of, under that context's lock. A value of any
// other context (a context of the shell's own, or one WebKit has dropped: it
// drops its context after ten idle seconds and makes a new one on the next
// use) is read while its own virtual machine may be collecting it, and that
// corrupts the process's heap. A reply is therefore made in the context of
// the latest message while WebKit still keeps it, else in the context of a
// value WebKit has just handed over.

namespace {

// Main thread only.
struct LatestContext {
  JSCContext* context = nullptr;
  gint64 seen_us = 0;
};

LatestContext& latest_context() {
  static LatestContext latest;
  return latest;
}

// WebKit keeps its context ten seconds after its last use; a margin below that.
constexpr gint64 kContextKeptUs = 8 * G_USEC_PER_SEC;

// The latest message's context while WebKit certainly still keeps it.
JSCContext* kept_context() {
  auto& latest = latest_context();
  if (latest.context == nullptr || g_get_monotonic_time() - latest.seen_us >= kContextKeptUs) return nullptr;
  return latest.context;
}

std::string piece(const PageAnswer& a, std::size_t from, std::size_t to);

std::string whole_text(PageAnswer& answer) {
  if (answer.part_of) return piece(*answer.part_of, answer.from, answer.to);
  if (!answer.body && answer.tail.empty()) return std::move(answer.head);
  std::string text;
  text.reserve(answer.size());
  text += answer.head;
  if (answer.body) text += *answer.body;
  text += answer.tail;
  return text;
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::string text;
};

// Main thread: answers with the answer's text and lets go of its reply.
void finish_reply(PageAnswer answer) {
  WebKitScriptMessageReply* reply = answer.reply;
  if (JSCContext* context = kept_context()) {
    send_reply(reply, context, whole_text(answer));
    webkit_script_message_reply_unref(reply);
    return;
  }
  // No message for a while: a value from the page (evaluated for this)
  // comes out of the context WebKit uses now.
  WebKitWebView* view = web_view_of(answer.window);
  if (view == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "the window is closing");
    webkit_script_message_reply_unref(reply);
    return;
  }
  webkit_web_view_evaluate_javascript(
      view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) {
          note_context(jsc_value_get_context(value));
          send_reply(pending->reply, jsc_value_get_context(value), pending->text);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(pending->reply, "the page went away before the answer");
        }
        webkit_script_message_reply_unref(pending->reply);
      },
      new PendingReply{reply, whole_text(answer)});
}

void let_go(std::deque<PageAnswer>& answers) {
  for (auto& a : answers) webkit_script_message_reply_unref(a.reply);
  answers.clear();
}

}  // namespace

void note_context(JSCContext* context) {
  auto& latest = latest_context();
  if (latest.context != context) {
    if (latest.context != nullptr) g_object_unref(latest.context);
    latest.context = JSC_CONTEXT(g_object_ref(context));
  }
  latest.seen_us = g_get_monotonic_time();
}

// ---------------------------------------------------------------------------
// The queue.

namespace {

// The byte at `at` of an answer's text (`head`, `body`, `tail` read as one).
char byte_at(const PageAnswer& a, std::size_t at) {
  if (at < a.head.size()) return a.head[at];
  at -= a.head.size();
  const std::size_t body = a.body ? a.body->size() : 0;
  if (at < body) return (*a.body)[at];
  return a.tail[at - body];
}

// Bytes [from, to) of an answer's text.
std::string piece(const PageAnswer& a, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(to - from);
  const std::string_view body = a.body ? std::string_view(*a.body) : std::string_view();
  std::size_t base = 0;
  for (std::string_view part : {std::string_view(a.head), body, std::string_view(a.tail)}) {
    const std::size_t lo = std::max(from, base), hi = std::min(to, base + part.size());
    if (lo < hi) out.append(part.substr(lo - base, hi - lo));
    base += part.size();
  }
  return out;
}

// Where each part begins: every `part` bytes, moved back to the start of a
// character (each part is text of its own).
std::vector<std::size_t> part_starts(const PageAnswer& a, std::size_t part) {
  std::vector<std::size_t> starts;
  const std::size_t size = a.size();
  for (std::size_t at = 0; at < size;) {
    starts.push_back(at);
    std::size_t next = std::min(at + part, size);
    while (next < size && next > at + 1 && (static_cast<unsigned char>(byte_at(a, next)) & 0xC0) == 0x80) --next;
    at = next;
  }
  return starts;
}

}  // namespace

void AnswerQueue::push(PageAnswer answer) {
  if (answer.size() <= kPart) return queue(std::move(answer));
  InParts parts;
  parts.window = answer.window ? answer.window->label() : std::string();
  parts.starts = part_starts(answer, kPart);
  parts.given.assign(parts.starts.size(), false);
  parts.left = parts.starts.size();
  PageAnswer head{answer.reply, answer.window, {}, nullptr, {}, nullptr, 0, 0};
  answer.reply = nullptr;  // the head answers the call; each part its own ask
  const std::size_t count = parts.starts.size();
  parts.answer = std::make_shared<const PageAnswer>(std::move(answer));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      id = next_parts_++;
      in_parts_.emplace(id, std::move(parts));
    }
  }
  head.head = fmt::format(R"({{"parts":{},"count":{}}})", id, count);
  queue(std::move(head));
}

void AnswerQueue::send_part(const WindowHandle& window, const json::Value& args, WebKitScriptMessageReply* reply) {
  const std::string label = window ? window->label() : std::string();
  const json::Value* id = args.is_object() && args.contains("id") ? &args["id"] : nullptr;
  const json::Value* index = args.is_object() && args.contains("index") ? &args["index"] : nullptr;
  PageAnswer part{webkit_script_message_reply_ref(reply), window, {}, nullptr, {}, nullptr, 0, 0};
  bool found = false;
  if (id && index && id->is_number_unsigned() && index->is_number_unsigned()) {
    std::lock_guard lock(mu_);
    auto it = in_parts_.find(id->get<std::uint64_t>());
    const auto at = index->get<std::size_t>();
    if (it != in_parts_.end() && it->second.window == label && at < it->second.starts.size() &&
        !it->second.given[at]) {
      InParts& p = it->second;
      part.part_of = p.answer;
      part.from = p.starts[at];
      part.to = at + 1 < p.starts.size() ? p.starts[at + 1] : p.answer->size();
      p.given[at] = true;
      if (--p.left == 0) in_parts_.erase(it);
      found = true;
    }
  }
  if (!found) {
    webkit_script_message_reply_return_error_message(part.reply, "no such part of an answer (asked twice, or the "
                                                                 "answer went with its page)");
    webkit_script_message_reply_unref(part.reply);
    return;
  }
  queue(std::move(part));
}

void AnswerQueue::forget(const std::string& window) {
  std::lock_guard lock(mu_);
  std::erase_if(in_parts_, [&](const auto& entry) { return entry.second.window == window; });
}

void AnswerQueue::queue(PageAnswer answer) {
  const bool big = answer.size() >= kBigAnswer;
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      if (big) {
        big_[answer.window ? answer.window->label() : std::string()].push_back(std::move(answer));
        post = !std::exchange(big_posted_, true);
      } else {
        small_.push_back(std::move(answer));
        post = !std::exchange(small_posted_, true);
      }
      answer.reply = nullptr;
    }
  }
  if (answer.reply != nullptr) {
    // Closed: the reply is let go on the main thread, where WebKit's objects live.
    auto* reply = answer.reply;
    post_to_main([reply] { webkit_script_message_reply_unref(reply); });
    return;
  }
  if (!post) return;
  if (big) {
    post_to_main([self = shared_from_this()] { self->drain_big(); }, G_PRIORITY_DEFAULT_IDLE);
  } else {
    post_to_main([self = shared_from_this()] { self->send_small(); });
  }
}

// Below redrawing: the windows draw, and their small answers and the pages'
// events go, between two big answers. Each big answer has a turn of its own:
// posted again rather than looped.
void AnswerQueue::drain_big() {
  if (send_one_big()) post_to_main([self = shared_from_this()] { self->drain_big(); }, G_PRIORITY_DEFAULT_IDLE);
}

void AnswerQueue::send_small() {
  std::deque<PageAnswer> now;
  {
    std::lock_guard lock(mu_);
    small_posted_ = false;
    if (closed_) return;
    now.swap(small_);
  }
  for (auto& a : now) finish_reply(std::move(a));
}

bool AnswerQueue::send_one_big() {
  PageAnswer next;
  {
    std::lock_guard lock(mu_);
    if (closed_ || big_.empty()) {
      big_posted_ = false;
      return false;
    }
    // The first window after the one served last, in label order.
    auto it = big_.upper_bound(last_big_);
    if (it == big_.end()) it = big_.begin();
    last_big_ = it->first;
    next = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) big_.erase(it);
  }
  finish_reply(std::move(next));
  std::lock_guard lock(mu_);
  if (big_.empty()) {
    big_posted_ = false;
    return false;
  }
  return true;
}

void AnswerQueue::close() {
  std::deque<PageAnswer> small;
  std::map<std::string, std::deque<PageAnswer>> big;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    small.swap(small_);
    big.swap(big_);
    in_parts_.clear();
  }
  let_go(small);
  for (auto& [label, answers] : big) let_go(answers);
}

std::size_t AnswerQueue::waiting_small() const {
  std::lock_guard lock(mu_);
  return small_.size();
}

std::size_t AnswerQueue::waiting_in_parts() const {
  std::lock_guard lock(mu_);
  return in_parts_.size();
}

std::size_t AnswerQueue::waiting_big() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [label, answers] : big_) n += answers.size();
  return n;
}

// ---------------------------------------------------------------------------
// The responder.

ReplyResponder::ReplyResponder(std::shared_ptr<AnswerQueue> answers, WebKitScriptMessageReply* reply,
                               WindowHandle window, std::string command)
    : answers_(std::move(answers)),
      reply_(webkit_script_message_reply_ref(reply)),
      window_(std::move(window)),
      command_(std::move(command)) {}

ReplyResponder::~ReplyResponder() {
  if (!answered_.exchange(true)) {
    answers_->push(PageAnswer{
        reply_, window_, json::dump(json::Value{{"error", fmt::format("command `{}` gave no answer", command_)}}),
        nullptr, {}, nullptr, 0, 0});
  } else {
    auto* reply = reply_;
    post_to_main([reply] { webkit_script_message_reply_unref(reply); });
  }
}

void ReplyResponder::resolve(json::Value value) { resolve_text(json::dump(value)); }

// The answer's text goes into the envelope as it stands: a small one put
// together here, off the main thread; a big one not copied at all (it goes
// in parts, or is put together on its turn).
void ReplyResponder::resolve_text(std::string json_text) {
  static constexpr std::string_view kHead = "{\"ok\":";
  if (json_text.size() >= AnswerQueue::kBigAnswer) {
    resolve_shared(std::make_shared<const std::string>(std::move(json_text)));
    return;
  }
  std::string whole;
  whole.reserve(kHead.size() + json_text.size() + 1);
  whole += kHead;
  whole += json_text;
  whole += '}';
  answer(std::move(whole), nullptr, {});
}

void ReplyResponder::resolve_shared(std::shared_ptr<const std::string> json_text) {
  answer("{\"ok\":", std::move(json_text), "}");
}

void ReplyResponder::reject(json::Value error) { answer(json::dump(json::Value{{"error", std::move(error)}}), nullptr, {}); }

void ReplyResponder::answer(std::string head, std::shared_ptr<const std::string> body, std::string tail) {
  if (answered_.exchange(true)) return;
  answers_->push(PageAnswer{webkit_script_message_reply_ref(reply_), window_, std::move(head), std::move(body),
                            std::move(tail), nullptr, 0, 0});
}

}  // namespace korvane::platform::gtk
