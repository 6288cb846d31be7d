/*
 * Turns backend replies into errors, and errors back into a typed cause or a text for the page.
 * check_status builds an ApiError from a reply's status, and its display text becomes the message
 * of a general Error. find_api_error parses that text again from the root message, so display and
 * the parser have to change together. caller_text and body_excerpt limit what an error shows: one
 * replaces request lines, the other masks and shortens a reply body.
 */
#include "backend/api_error.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/redact.hpp"

namespace korvane::backend {

std::string ApiError::display() const {
  if (kind == Kind::Unauthenticated) return "not authenticated";
  return fmt::format("{}: {}", status, body);
}

std::string ApiError::debug() const {
  if (kind == Kind::Unauthenticated) return "Unauthenticated";
  std::string quoted;
  json::append_escaped(quoted, body);
  return fmt::format("Http {{ status: {}, body: {} }}", status, quoted);
}

Error ApiError::to_error() const { return Error(display()); }

std::optional<ApiError> find_api_error(const Error& error) {
  const std::string& root = error.root();
  if (root == "not authenticated") return ApiError::unauthenticated();
  // "{status}: {body}": the status as an HTTP client reports it, 100-599.
  if (root.size() < 5 || root[3] != ':' || root[4] != ' ') return std::nullopt;
  // The length test above makes these three indexes valid. The digits build up from the left:
  // "404" gives 4, then 40, then 404.
  unsigned status = 0;
  for (int i = 0; i < 3; ++i) {
    if (root[i] < '0' || root[i] > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(root[i] - '0');
  }
  if (status < 100 || status > 599) return std::nullopt;
  // Five bytes are the status, the colon and the space. For "500: " nothing is left, and substr at
  // the very end gives an empty body instead of throwing.
  return ApiError::http(static_cast<std::uint16_t>(status), root.substr(5));
}

bool is_unauthenticated(const Error& error) {
  auto api = find_api_error(error);
  // A root of "401: ..." would read back as Http and give false; check_status turns 401 and 403
  // into the unauthenticated text instead.
  return api && api->kind == ApiError::Kind::Unauthenticated;
}

namespace {

// "GET http://host/api/me", "POST /api/p": the context a transport failure
// comes under.
bool is_request_line(std::string_view message) {
  for (std::string_view method : {"GET ", "POST ", "PUT ", "DELETE ", "PATCH "}) {
    if (!message.starts_with(method)) continue;
    const std::string_view target = message.substr(method.size());
    // A target with a space in it is taken for prose, so "GET /x failed" is no request line and is
    // shown as it stands.
    return !target.empty() && target.find(' ') == std::string_view::npos &&
           (target.front() == '/' || target.starts_with("http://") || target.starts_with("https://"));
  }
  return false;
}

}  // namespace

// For the messages "timed out" and "GET /api/me", innermost first, the result is "the call to the
// server failed: timed out" even when `whole` is false. With "loading" as a further outer message
// and `whole` false, it is just "loading".
std::string caller_text(const Error& error, bool whole) {
  const auto& messages = error.messages();  // innermost first
  std::string out;
  bool cause_follows = whole;
  for (auto i = messages.size(); i-- > 0;) {
    const bool request = is_request_line(messages[i]);
    if (!out.empty()) out += ": ";
    out += request ? "the call to the server failed" : messages[i];
    // Once set this stays set, so every message below a request line is added, not just the next
    // one.
    cause_follows = cause_follows || request;
    if (!cause_follows) break;
  }
  return out;
}

std::string body_excerpt(std::string_view body) {
  // Redacted before the cut, so a cut never leaves the head of a secret that
  // the rules no longer recognise; only a bounded head is looked at.
  constexpr std::size_t kLookedAt = 16 * 1024;
  const bool long_body = body.size() > kLookedAt;
  std::string text = redact::redact_secrets(json::sanitize_utf8(body.substr(0, kLookedAt)));
  if (text.size() <= kBodyExcerptBytes && !long_body) return text;
  // Masking can leave fewer bytes than the limit, hence the minimum; text[cut] at the very end
  // reads the terminating zero, which stops the loop. If a three-byte character starts at byte
  // 199, cut goes from 200 to 199 and the character is dropped whole.
  std::size_t cut = std::min(kBodyExcerptBytes, text.size());
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\u2026";
  return text;
}

Result<void> check_status(const http::Response& response, BodyInErrors body) {
  if (response.status == 401 || response.status == 403) return fail(ApiError::unauthenticated().to_error());
  if (response.status < 200 || response.status > 299) {
    // Clamped before the narrowing: 65736 cast directly would become 200, and a failure would read
    // as a success.
    const auto status = static_cast<std::uint16_t>(std::clamp(response.status, 0L, 999L));
    return fail(ApiError::http(status, body == BodyInErrors::never ? std::string() : body_excerpt(response.body))
                    .to_error());
  }
  return {};
}

// The views point at string literals, so they stay valid for the whole run. Codes without a case,
// such as 306, get the default text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace korvane::backend
