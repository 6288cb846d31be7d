/*
 * Turns JSON text or a parsed node into a session request. Text is parsed, then the node's kind
 * picks the reader: objects go by key, arrays by position along the record's field list, whose
 * order therefore fixes the array layout. Errors are returned in place of a partly filled record.
 */
#include "runtime/session_request.hpp"

#include <algorithm>

namespace korvane::runtime {

Result<CreateSessionArgs> CreateSessionArgs::from_object(const json::Node& node) {
  CreateSessionArgs out;
  json::RecordReader reader;
  // Binds the reader to the members of out, so it has to come before the read.
  json::register_fields(reader, out);
  KV_TRY(reader.read(node));
  return out;
}

Result<CreateSessionArgs> CreateSessionArgs::from_sequence(const json::Node& node) {
  if (node.kind != json::Kind::Array) return fail(json::type_error(node, "struct CreateSessionArgs"));
  const std::size_t n = node.items.size();
  // Without this check the walk below would silently ignore surplus elements.
  if (n > kFieldCount) return failf("invalid length {}, expected fewer elements in array", n);
  if (n < 3) return failf("invalid length {}, expected struct CreateSessionArgs with {} elements", n, kFieldCount);
  CreateSessionArgs out;
  std::size_t index = 0;
  Result<void> status{};
  // Five elements fill runtime_kind through args, and the other 16 fields keep their defaults.
  // After a failure the remaining fields are skipped, so the first error is kept.
  fields(out, [&](std::string_view key, auto& member, auto...) {
    if (!status || index >= n) {
      ++index;
      return;
    }
    status = json::read_field(key, node.items[index], member);
    ++index;
  });
  if (!status) return fail(std::move(status).error());
  return out;
}

Result<CreateSessionArgs> CreateSessionArgs::from_node(const json::Node& node) {
  if (node.kind == json::Kind::Array) return from_sequence(node);
  if (node.kind == json::Kind::Object) return from_object(node);
  return fail(json::type_error(node, "struct CreateSessionArgs"));
}

Result<CreateSessionArgs> CreateSessionArgs::from_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(std::move(node).error());
  return from_node(*node);
}

// Unlike from_node, refuses the array form.
Result<CreateSessionArgs> read_flattened(const json::Node& payload) {
  if (payload.kind != json::Kind::Object) return fail(json::type_error(payload, "struct CreateSessionArgs"));
  // The post-session override keys (kPostSessionOverrideKeys) sit beside the request's own fields; none of them
  // names a field of the request, and the record reader skips keys it does not know.
  return CreateSessionArgs::from_object(payload);
}

}  // namespace korvane::runtime
