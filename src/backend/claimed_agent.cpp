/*
 * Decodes the agent settings of a claimed task from a JSON node, by key for an object and by
 * position, through ClaimedAgent::fields, for an array.
 */
#include "backend/claimed_agent.hpp"

#include <cstddef>
#include <type_traits>

namespace korvane::json {

Result<void> Codec<backend::ClaimedAgent>::read(const Node& n, backend::ClaimedAgent& out) {
  out = backend::ClaimedAgent{};
  if (n.kind == Kind::Object) {
    RecordReader reader;
    register_fields(reader, out);
    return reader.read(n);
  }
  if (n.kind != Kind::Array) return fail(type_error(n, "struct ClaimedAgent"));
  constexpr std::size_t kFields = 11;
  if (n.items.size() > kFields) {
    return failf("invalid length {}, expected struct ClaimedAgent with {} elements", n.items.size(), kFields);
  }
  std::size_t index = 0;
  Result<void> status;
  backend::ClaimedAgent::fields(out, [&](std::string_view, auto& member, auto...) {
    // A short array leaves the later members at their defaults, and after a failure the remaining
    // calls do nothing, so the first error is the one returned.
    if (!status || index >= n.items.size()) return;
    status = Codec<std::remove_cvref_t<decltype(member)>>::read(n.items[index], member);
    ++index;
  });
  return status;
}

}  // namespace korvane::json
