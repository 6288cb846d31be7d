// Errors as values: every fallible operation returns Result<T>.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace korvane {

// An error with a chain of context messages, outermost first when rendered.
// Example: "reading config file" -> "No such file or directory".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Error from errno (or an explicit errno value), rendered like strerror.
  static Error from_errno(int err);
  // The errno this error (or its innermost cause) came from; 0 for none.
  int os_errno() const { return os_errno_; }

  // Adds an outer context message.
  Error& context(std::string message) & {
    chain_.push_back(std::move(message));
    return *this;
  }
  Error&& context(std::string message) && {
    chain_.push_back(std::move(message));
    return std::move(*this);
  }

  // The outermost message.
  const std::string& message() const;
  // The innermost (root cause) message.
  const std::string& root() const;
  // All messages joined with ": ", outermost first.
  std::string chain() const;
  // Messages innermost first.
  const std::vector<std::string>& messages() const { return chain_; }
  // The outermost message, followed by the operating system's cause when
  // the chain ends in one (no space left, a read-only file system, no
  // permission, ...): "writing /x/config.json: No space left on device (os
  // error 28)". Where only the outermost message is shown, a full disk still
  // shows; a caller matching the message's start still matches.
  std::string message_with_os_cause() const;

  bool operator==(const Error& other) const = default;

 private:
  std::vector<std::string> chain_;  // innermost first
  int os_errno_ = 0;
};

// Input echoed in an error or a log line: at most `max` bytes (200 unless
// told), cut on a UTF-8 boundary, with "…" when something was cut. Every
// text that repeats what a caller gave goes through here, so one huge value
// never makes a huge message.
inline constexpr std::size_t kExcerptBytes = 200;
std::string excerpt(std::string_view text, std::size_t max = kExcerptBytes);
// For a message of another program that repeats a long input and then says
// why (git's "cannot change to '<path>': No such file or directory"): the
// start and the end of it, "…" between, at most about `max` bytes.
std::string excerpt_ends(std::string_view text, std::size_t max = 2 * kExcerptBytes);

template <typename T>
using Result = tl::expected<T, Error>;

using Unexpected = tl::unexpected<Error>;

inline Unexpected fail(std::string message) { return Unexpected(Error(std::move(message))); }
inline Unexpected fail(Error e) { return Unexpected(std::move(e)); }

template <typename... Args>
Unexpected failf(fmt::format_string<Args...> f, Args&&... args) {
  return Unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds context to the error of a result, passing a value through unchanged.
template <typename T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) r.error().context(std::move(message));
  return r;
}

}  // namespace korvane

// Propagates the error of a Result expression; evaluates to nothing.
#define KV_TRY(expr)                                              \
  do {                                                            \
    auto&& kv_try_result_ = (expr);                               \
    if (!kv_try_result_) return ::korvane::fail(std::move(kv_try_result_).error()); \
  } while (0)
