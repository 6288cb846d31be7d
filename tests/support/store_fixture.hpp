// Fixtures of the agent tools' own stores, kept as small text trees under
// tests/agents/adapters/fixtures/<tool>/<form>/ and laid into a test's HOME,
// and a one-line form of thread items for table comparisons.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "events/threads.hpp"

namespace korvane::testing {

// The fixture tree of one form ("current", "older") of a tool's store.
std::filesystem::path store_fixture_dir(std::string_view tool, std::string_view form);

// Copies a fixture tree into `home`. In text files "@HOME@" becomes the
// path of `home`; "NAME.sql" is run into a new SQLite database NAME;
// "NAME.zst.plain" is written zstd-compressed as NAME.zst.
void install_store_fixture(const std::filesystem::path& fixture, const std::filesystem::path& home);

// One line per item: "user: text", "assistant: text", "reasoning: a | b",
// "call NAME#ID ARGS", "output #ID: TEXT", "other KIND"; " @AT" follows
// when the item has a time. A context message begins with "context ".
std::string item_line(const events::ThreadItem& item);
std::vector<std::string> item_lines(const std::vector<events::ThreadItem>& items);

// The ids of a listing, in its order.
std::vector<std::string> ids_of(const std::vector<events::ThreadInfo>& threads);

// Sets the modification time of `path` to `seconds_ago` seconds before now.
void set_mtime_ago(const std::filesystem::path& path, int seconds_ago);

}  // namespace korvane::testing
