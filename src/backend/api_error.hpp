// The typed failure of a backend call: the backend refused the sign-in, or
// answered with a status the call does not accept. It travels as the root
// cause of the general error value (under any context messages): its display
// text is the innermost message, from which `find_api_error` reads it back.
// A caller that must tell a lost sign-in apart from other failures asks
// `find_api_error` or `is_unauthenticated`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"

namespace korvane::backend {

struct ApiError {
  enum class Kind { Unauthenticated, Http };

  Kind kind = Kind::Unauthenticated;
  std::uint16_t status = 0;  // Http only
  std::string body;          // Http only: the reply body as text

  static ApiError unauthenticated() { return ApiError{}; }
  static ApiError http(std::uint16_t status, std::string body) {
    return ApiError{Kind::Http, status, std::move(body)};
  }

  // "not authenticated", or "{status}: {body}" (a 500 with an empty body is
  // "500: ").
  std::string display() const;
  // `Unauthenticated`, or `Http { status: 500, body: "..." }`.
  std::string debug() const;
  // An error whose (only) message is the display text.
  Error to_error() const;

  bool operator==(const ApiError&) const = default;
};

// The ApiError at the root of an error, or none when the failure was of
// another kind (transport, reading, a refused request): a root cause of
// exactly "not authenticated", or of a three-digit status, ": " and the body.
std::optional<ApiError> find_api_error(const Error& error);
// Whether the error is the backend's "not authenticated" (or no token held).
bool is_unauthenticated(const Error& error);

// The text of a failed call as the page that asked for it gets it: the
// outermost message (`whole`: every message, outermost first, joined by
// ": "). A request that could not be made comes under its request line
// ("GET http://host/api/...?device_key=..."), which tells the caller neither
// what went wrong nor anything it gave: that line reads "the call to the
// server failed", followed by its cause even where only the outermost
// message is shown. The server's address, the path and the device key stay
// out of the page's text.
std::string caller_text(const Error& error, bool whole);

// How much of a reply body an error text shows.
inline constexpr std::size_t kBodyExcerptBytes = 200;

// A reply body as error texts show it: secrets masked by the shared
// redaction, then cut to about `kBodyExcerptBytes` (on a character boundary,
// "…" marking the cut).
std::string body_excerpt(std::string_view body);

// Whether an error text may show the reply body. A call whose reply carries
// credentials (a token, a ticket, an agent's environment) never shows it.
enum class BodyInErrors { excerpt, never };

// The status rule of most calls: 401 and 403 are Unauthenticated, another
// status outside 200-299 is Http with the body's excerpt (or no body); any
// 2xx passes, whatever its body.
Result<void> check_status(const http::Response& response, BodyInErrors body = BodyInErrors::excerpt);

// A 2xx reply read as T; a body that is not JSON of T (the empty body
// included) fails under "parsing response from <path>: <excerpt>", or
// "parsing response from <path>" for a reply that carries credentials.
template <class T>
Result<T> read_reply(std::string_view path, const std::string& body, BodyInErrors shown = BodyInErrors::excerpt) {
  auto parsed = json::from_text<T>(body);
  if (!parsed) {
    auto context = shown == BodyInErrors::never ? fmt::format("parsing response from {}", path)
                                                : fmt::format("parsing response from {}: {}", path, body_excerpt(body));
    return fail(std::move(parsed).error().context(std::move(context)));
  }
  return parsed;
}

// The standard reason phrase of an HTTP status ("Internal Server Error"), or
// "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace korvane::backend
