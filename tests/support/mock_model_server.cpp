#include "support/mock_model_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using json::Value;

ModelReply ModelReply::say(std::string text) {
  ModelReply r;
  r.text = std::move(text);
  return r;
}

ModelReply ModelReply::call(std::string tool, Value input) {
  ModelReply r;
  r.tool = std::move(tool);
  r.input = std::move(input);
  return r;
}

namespace {

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

const Value& member(const Value& v, const char* key) {
  static const Value null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}

std::string text_of(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (const auto& part : v) {
      const Value& t = member(part, "text");
      if (t.is_string()) out += t.get<std::string>();
    }
    return out;
  }
  return v.is_null() ? std::string() : json::dump(v);
}

ModelApi api_of(const std::string& path) {
  if (path.find("/v1/messages") != std::string::npos) return ModelApi::Anthropic;
  if (path.size() >= 10 && path.ends_with("/responses")) return ModelApi::OpenAI;
  if (path.find(":generateContent") != std::string::npos || path.find(":streamGenerateContent") != std::string::npos ||
      path.find(":countTokens") != std::string::npos)
    return ModelApi::Gemini;
  return ModelApi::Other;
}

// Model and user turns already in a request's history, and whether it offers
// the named tool.
struct History {
  std::size_t model_turns = 0;
  std::size_t user_turns = 0;
  std::set<std::string> tools;
  std::vector<std::string> tool_results;
};

History read_history(ModelApi api, const Value& body) {
  History h;
  if (api == ModelApi::Anthropic) {
    for (const auto& m : member(body, "messages")) {
      const Value& role = member(m, "role");
      if (role == "assistant") ++h.model_turns;
      if (role == "user") ++h.user_turns;
      for (const auto& part : member(m, "content")) {
        if (member(part, "type") == "tool_result") h.tool_results.push_back(text_of(member(part, "content")));
      }
    }
    for (const auto& t : member(body, "tools")) {
      if (member(t, "name").is_string()) h.tools.insert(member(t, "name").get<std::string>());
    }
  } else if (api == ModelApi::OpenAI) {
    const Value& input = member(body, "input");
    if (input.is_string()) h.user_turns = 1;
    for (const auto& item : input) {
      const Value& type = member(item, "type");
      const Value& role = member(item, "role");
      if (type == "function_call" || type == "custom_tool_call" || type == "local_shell_call" ||
          ((type.is_null() || type == "message") && role == "assistant"))
        ++h.model_turns;
      if ((type.is_null() || type == "message") && role == "user") ++h.user_turns;
      if (type == "function_call_output" || type == "custom_tool_call_output")
        h.tool_results.push_back(text_of(member(item, "output")));
    }
    for (const auto& t : member(body, "tools")) {
      if (member(t, "name").is_string()) h.tools.insert(member(t, "name").get<std::string>());
    }
  } else if (api == ModelApi::Gemini) {
    for (const auto& c : member(body, "contents")) {
      const Value& role = member(c, "role");
      bool response = false;
      for (const auto& part : member(c, "parts")) {
        const Value& fr = member(part, "functionResponse");
        if (!fr.is_null()) {
          response = true;
          h.tool_results.push_back(json::dump(member(fr, "response")));
        }
      }
      if (role == "model") ++h.model_turns;
      else if (!response) ++h.user_turns;
    }
    for (const auto& t : member(body, "tools")) {
      for (const auto& d : member(t, "functionDeclarations")) {
        if (member(d, "name").is_string()) h.tools.insert(member(d, "name").get<std::string>());
      }
    }
  }
  return h;
}

std::string sse(const std::vector<std::pair<std::string, Value>>& events) {
  std::string out;
  for (const auto& [name, data] : events) out += "event: " + name + "\ndata: " + json::dump(data) + "\n\n";
  return out;
}

Answer anthropic(const Value& body, const ModelReply& reply, std::size_t n) {
  Value model = member(body, "model").is_string() ? member(body, "model") : Value("mock-model");
  std::string id = "msg_" + std::to_string(n);
  bool tool = !reply.tool.empty();
  Value block = tool ? Value{{"type", "tool_use"}, {"id", "toolu_" + std::to_string(n)}, {"name", reply.tool},
                             {"input", reply.input}}
                     : Value{{"type", "text"}, {"text", reply.text}};
  const char* stop = tool ? "tool_use" : "end_turn";
  if (member(body, "stream") != true) {
    return {200, "application/json",
            json::dump(Value{{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                             {"content", Value::array({block})}, {"stop_reason", stop}, {"stop_sequence", nullptr},
                             {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}})};
  }
  Value start = block;
  Value delta;
  if (tool) {
    start["input"] = Value::object();
    delta = {{"type", "input_json_delta"}, {"partial_json", json::dump(reply.input)}};
  } else {
    start["text"] = "";
    delta = {{"type", "text_delta"}, {"text", reply.text}};
  }
  std::vector<std::pair<std::string, Value>> ev = {
      {"message_start",
       {{"type", "message_start"},
        {"message",
         {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", model}, {"content", Value::array()},
          {"stop_reason", nullptr}, {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}}},
      {"content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", start}}},
      {"content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}}},
      {"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}},
      {"message_delta",
       {{"type", "message_delta"}, {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
        {"usage", {{"output_tokens", 2}}}}},
      {"message_stop", {{"type", "message_stop"}}}};
  return {200, "text/event-stream", sse(ev)};
}

Answer openai(const ModelReply& reply, std::size_t n) {
  std::string num = std::to_string(n);
  Value item;
  if (!reply.tool.empty()) {
    item = {{"type", "function_call"}, {"id", "fc_" + num},       {"call_id", "call_" + num},
            {"name", reply.tool},      {"arguments", json::dump(reply.input)}, {"status", "completed"}};
  } else {
    item = {{"type", "message"},
            {"role", "assistant"},
            {"id", "msg_" + num},
            {"content", Value::array({{{"type", "output_text"}, {"text", reply.text}, {"annotations", Value::array()}}})}};
  }
  std::vector<std::pair<std::string, Value>> ev;
  ev.push_back({"response.created", {{"type", "response.created"}, {"response", {{"id", "resp_" + num}}}}});
  ev.push_back({"response.output_item.added", {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}}});
  if (reply.tool.empty()) {
    ev.push_back({"response.output_text.delta",
                  {{"type", "response.output_text.delta"}, {"output_index", 0}, {"content_index", 0},
                   {"delta", reply.text}, {"item_id", "msg_" + num}}});
  }
  ev.push_back({"response.output_item.done", {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}});
  ev.push_back({"response.completed",
                {{"type", "response.completed"},
                 {"response",
                  {{"id", "resp_" + num},
                   {"usage",
                    {{"input_tokens", 1}, {"input_tokens_details", nullptr}, {"output_tokens", 1},
                     {"output_tokens_details", nullptr}, {"total_tokens", 2}}}}}}});
  return {200, "text/event-stream", sse(ev)};
}

Answer gemini(const std::string& path, const ModelReply& reply) {
  Value part = reply.tool.empty() ? Value{{"text", reply.text}}
                                  : Value{{"functionCall", {{"name", reply.tool}, {"args", reply.input}}}};
  Value resp = {{"candidates", Value::array({{{"content", {{"role", "model"}, {"parts", Value::array({part})}}},
                                              {"finishReason", "STOP"},
                                              {"index", 0}}})},
                {"usageMetadata", {{"promptTokenCount", 1}, {"candidatesTokenCount", 2}, {"totalTokenCount", 3}}}};
  if (path.find(":streamGenerateContent") != std::string::npos)
    return {200, "text/event-stream", "data: " + json::dump(resp) + "\r\n\r\n"};
  return {200, "application/json", json::dump(resp)};
}

}  // namespace

struct MockModelServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<ModelReply> script;
  std::vector<ModelRequest> seen;
  std::vector<std::string> results;
  std::size_t served = 0;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;

  Answer answer(const std::string& method, const std::string& target, const std::string& raw) {
    std::string path = target.substr(0, target.find('?'));
    ModelRequest rec;
    rec.method = method;
    rec.target = target;
    rec.api = api_of(path);
    rec.body = Value::parse(raw, nullptr, false);
    if (rec.body.is_discarded()) rec.body = nullptr;
    History h = read_history(rec.api, rec.body);
    rec.model_turns = h.model_turns;

    ModelReply reply = ModelReply::say("mock reply " + std::to_string(h.user_turns));
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      n = ++served;
      for (auto& r : h.tool_results) {
        if (std::find(results.begin(), results.end(), r) == results.end()) results.push_back(r);
      }
      if (h.model_turns < script.size()) {
        const ModelReply& s = script[h.model_turns];
        if (s.tool.empty() || h.tools.count(s.tool)) {
          reply = s;
          rec.scripted = true;
        }
      }
      seen.push_back(rec);
    }

    if (method != "POST") return {404, "text/plain", "not found"};
    if (path.find("count_tokens") != std::string::npos) return {200, "application/json", R"({"input_tokens":1})"};
    if (path.find(":countTokens") != std::string::npos) return {200, "application/json", R"({"totalTokens":1})"};
    switch (rec.api) {
      case ModelApi::Anthropic: return anthropic(rec.body, reply, n);
      case ModelApi::OpenAI: return openai(reply, n);
      case ModelApi::Gemini: return gemini(path, reply);
      case ModelApi::Other: break;
    }
    // Other posts of the Claude CLI (telemetry-like side calls) get a harmless answer.
    return {200, "application/json", R"({"input_tokens":1})"};
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      parser.header_limit(1024 * 1024);
      bhttp::read(*socket, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      Answer a = answer(std::string(req.method_string()), std::string(req.target()), req.body());
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), req.version()};
      res.set(bhttp::field::content_type, a.content_type);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(a.body);
      res.prepare_payload();
      bhttp::write(*socket, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    socket->shutdown(tcp::socket::shutdown_send, ec);
  }

  void accept_loop(const std::shared_ptr<Impl>& self) {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      if (ec || stopping) return;
      std::lock_guard lock(mu);
      sockets.push_back(socket);
      workers.emplace_back([self, socket] { self->serve(socket); });
    }
  }
};

MockModelServer::MockModelServer() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([impl = impl_] { impl->accept_loop(impl); });
}

MockModelServer::~MockModelServer() {
  beast::error_code ec;
  impl_->stopping = true;
  {
    // Wake the blocking accept; the loop then sees the flag.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Ends the blocking reads of kept-alive connections.
    for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

unsigned short MockModelServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string MockModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void MockModelServer::script(std::vector<ModelReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(replies);
}

std::vector<ModelRequest> MockModelServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<std::string> MockModelServer::tool_results() const {
  std::lock_guard lock(impl_->mu);
  return impl_->results;
}

}  // namespace korvane::testing
