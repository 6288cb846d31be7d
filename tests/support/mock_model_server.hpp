// A mock model server for the real agent CLIs, on 127.0.0.1 with an ephemeral
// port. It speaks the three APIs the CLIs call:
//   - Anthropic Messages: POST /v1/messages (streamed or not), count_tokens;
//   - OpenAI Responses: POST .../responses (server-sent events);
//   - Gemini: POST .../models/<model>:generateContent, :streamGenerateContent,
//     :countTokens.
// Each conversation follows a script: a request whose history already holds n
// model turns gets the script's reply n. A scripted tool call is only given
// when the request offers a tool of that name (side requests such as title
// generation offer none); every other request gets the text
// "mock reply <user turns>". Connections are served side by side, each on its
// own thread, and every request is recorded.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace korvane::testing {

// One scripted model turn: a text answer, or a call of one tool.
struct ModelReply {
  std::string text;
  std::string tool;  // not empty: a tool call with `input`
  json::Value input = json::Value::object();

  static ModelReply say(std::string text);
  static ModelReply call(std::string tool, json::Value input);
};

enum class ModelApi { Anthropic, OpenAI, Gemini, Other };

struct ModelRequest {
  ModelApi api = ModelApi::Other;
  std::string method;
  std::string target;
  json::Value body;           // null when the body is not JSON
  std::size_t model_turns = 0;  // model turns already in its history
  bool scripted = false;      // answered from the script
};

class MockModelServer {
 public:
  MockModelServer();
  ~MockModelServer();
  MockModelServer(const MockModelServer&) = delete;
  MockModelServer& operator=(const MockModelServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // The replies of the successive model turns (replaces an earlier script).
  void script(std::vector<ModelReply> replies);

  std::vector<ModelRequest> requests() const;
  // The texts of the tool results the clients sent back, in the order first
  // seen, each once (Anthropic tool_result, OpenAI function_call_output,
  // Gemini functionResponse as compact JSON).
  std::vector<std::string> tool_results() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::testing
