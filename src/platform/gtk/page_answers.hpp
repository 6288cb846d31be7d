// The answers to the pages' calls, handed to WebKit on the main thread.
//
// WebKit spends main-thread time on an answer in proportion to its size
// (about 6 ms a megabyte), and every window's answers go through that one
// thread. So that one window's flood of big answers never holds another
// window's calls, nor a quit, the answers wait in a queue of their own: every
// small answer (under `kBigAnswer`) goes first, all of them at once, at the
// main loop's default priority; the big ones go one per main-loop turn below
// redrawing, the windows taking turns. An answer over `kPart` goes in parts
// of that size: its reply says how many there are ({"parts": id, "count":
// n}), and the page's bridge asks for each (`kPartCommand` with {id,
// index}) and joins them; each part is a big answer of its own, so no turn
// of the main loop holds more than one part. A quit (posted above both) ends
// the queue: what still waits is let go unanswered.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace korvane::platform::gtk {

// One answer: `head`, the shared `body` (when there is one) and `tail`, put
// together only when it is handed over. An answer of its own comes whole in
// `head`, put together where it was made: the main thread hands it over
// without a copy.
struct PageAnswer {
  WebKitScriptMessageReply* reply = nullptr;  // one reference, held by the answer
  WindowHandle window;
  std::string head;
  std::shared_ptr<const std::string> body;
  std::string tail;
  // A part of a big answer instead: bytes [from, to) of `part_of`'s text,
  // copied out only when it is handed over.
  std::shared_ptr<const PageAnswer> part_of;
  std::size_t from = 0;
  std::size_t to = 0;

  std::size_t size() const {
    return part_of ? to - from : head.size() + (body ? body->size() : 0) + tail.size();
  }
};

class AnswerQueue : public std::enable_shared_from_this<AnswerQueue> {
 public:
  static constexpr std::size_t kBigAnswer = 64 * 1024;
  static constexpr std::size_t kPart = 1024 * 1024;
  static constexpr std::string_view kPartCommand = "shell:answer.part";

  // Any thread. After `close` the answer is let go unanswered.
  void push(PageAnswer answer);
  // Main thread: answers `reply` with the part `args` ({id, index}) names,
  // of an answer to a call of `window`; each part is given once.
  void send_part(const WindowHandle& window, const json::Value& args, WebKitScriptMessageReply* reply);
  // The parts not yet asked for of `window`'s answers go (its page went away).
  void forget(const std::string& window);
  // Main thread: no answer goes out from now on; those waiting are let go.
  void close();

  // What waits, for tests: small and big answers, and answers in parts.
  std::size_t waiting_small() const;
  std::size_t waiting_big() const;
  std::size_t waiting_in_parts() const;

 private:
  // An answer handed out in parts: where each part begins in its text
  // (`head`, `body`, `tail` read as one), and which are still to give.
  struct InParts {
    std::string window;
    std::shared_ptr<const PageAnswer> answer;
    std::vector<std::size_t> starts;
    std::vector<bool> given;
    std::size_t left = 0;
  };
  void queue(PageAnswer answer);
  void send_small();
  void drain_big();
  // Hands over one big answer; whether more wait.
  bool send_one_big();

  mutable std::mutex mu_;
  std::deque<PageAnswer> small_;
  // By window label: the windows take turns, each one answer a turn.
  std::map<std::string, std::deque<PageAnswer>> big_;
  std::string last_big_;  // the window of the last big answer sent
  std::map<std::uint64_t, InParts> in_parts_;
  std::uint64_t next_parts_ = 1;
  bool small_posted_ = false;
  bool big_posted_ = false;
  bool closed_ = false;
};

// Main thread: WebKit's JavaScript context of the latest message, noted for
// the answers (see page_answers.cpp).
void note_context(JSCContext* context);

// Answers one script message, from any thread, through the app's answer queue.
class ReplyResponder : public Responder {
 public:
  // Main thread.
  ReplyResponder(std::shared_ptr<AnswerQueue> answers, WebKitScriptMessageReply* reply, WindowHandle window,
                 std::string command);
  ~ReplyResponder() override;

  void resolve(json::Value value) override;
  void resolve_text(std::string json_text) override;
  void resolve_shared(std::shared_ptr<const std::string> json_text) override;
  void reject(json::Value error) override;

 private:
  void answer(std::string head, std::shared_ptr<const std::string> body, std::string tail);

  std::shared_ptr<AnswerQueue> answers_;
  WebKitScriptMessageReply* reply_;
  WindowHandle window_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

}  // namespace korvane::platform::gtk
