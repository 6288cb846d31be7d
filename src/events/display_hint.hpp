// Display hints and thread status derived from thread items.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "events/threads.hpp"

namespace korvane::events {

// Trims Unicode whitespace, turns every CR and LF into one space, and cuts the
// text to `max_chars` characters followed by "…" when it is longer.
std::string truncate_summary(std::string_view text, std::size_t max_chars);

// "waiting", "executing" or "thinking" from a thread's items in order.
ThreadStatus infer_status_from_items(const std::vector<ThreadItem>& items);

// Wraps each item with its hint, keeping the order.
std::vector<EnvelopedThreadItem> wrap_items(std::vector<ThreadItem> items);

}  // namespace korvane::events
