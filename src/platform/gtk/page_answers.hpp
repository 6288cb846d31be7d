// The answers to the pages' calls, handed to WebKit on the main thread.
//
// WebKit spends main-thread time on an answer in proportion to its size
// (about 6 ms a megabyte), and every window's answers go through that one
// thread. So that one window's flood of big answers never holds another
// window's calls, nor a quit, the answers wait in a queue of their own: every
// small answer (under `kBigAnswer`) goes first, all of them at once, at the
// main loop's default priority; the big ones go one per main-loop turn below
// redrawing, the windows taking turns. A quit (posted above both) ends the
// queue: what still waits is let go unanswered.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shell.hpp"

namespace korvane::platform::gtk {

// One answer: `head`, the shared `body` (when there is one) and `tail`, put
// together only when it is handed over.
struct PageAnswer {
  WebKitScriptMessageReply* reply = nullptr;  // one reference, held by the answer
  WindowHandle window;
  std::string head;
  std::shared_ptr<const std::string> body;
  std::string tail;

  std::size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
};

class AnswerQueue : public std::enable_shared_from_this<AnswerQueue> {
 public:
  static constexpr std::size_t kBigAnswer = 64 * 1024;

  // Any thread. After `close` the answer is let go unanswered.
  void push(PageAnswer answer);
  // Main thread: no answer goes out from now on; those waiting are let go.
  void close();

  // What waits, for tests: small and big answers.
  std::size_t waiting_small() const;
  std::size_t waiting_big() const;

 private:
  void send_small();
  void drain_big();
  // Hands over one big answer; whether more wait.
  bool send_one_big();

  mutable std::mutex mu_;
  std::deque<PageAnswer> small_;
  // By window label: the windows take turns, each one answer a turn.
  std::map<std::string, std::deque<PageAnswer>> big_;
  std::string last_big_;  // the window of the last big answer sent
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
