/*
 * Lays fixture text trees out as the store files a tool would have, and turns thread items and
 * listings into plain strings for comparison. install_store_fixture walks a tree, puts the home's
 * path into each text and lets the end of the file name decide whether the text is run as SQL,
 * compressed or written as it is. The other functions flatten items to lines, collect ids in order
 * and back-date files.
 */
#include "support/store_fixture.hpp"

#include <chrono>

#include <zstd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korvane::testing {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

fs::path store_fixture_dir(std::string_view tool, std::string_view form) {
  return fs::path(KORVANE_SOURCE_DIR) / "tests" / "agents" / "adapters" / "fixtures" / tool / form;
}

void install_store_fixture(const fs::path& fixture, const fs::path& home) {
  // A failed ASSERT only returns from this function; the caller carries on unless it checks for
  // the failure.
  ASSERT_TRUE(fs::is_directory(fixture)) << fixture;
  for (const auto& entry : fs::recursive_directory_iterator(fixture)) {
    // Folders are made only for the files in them, so an empty fixture folder leaves nothing in
    // the home.
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), fixture);
    const std::string text = replace_all(read_all(entry.path()), "@HOME@", home.string());
    const std::string name = rel.filename().string();
    if (name.ends_with(".sql")) {
      // Cutting the four characters of ".sql" turns "state.db.sql" into "state.db".
      const fs::path db = home / rel.parent_path() / name.substr(0, name.size() - 4);
      fs::create_directories(db.parent_path());
      TestDb conn(db);
      conn.exec(text);
    } else if (name.ends_with(".zst.plain")) {
      // The bound is the largest size the compressed text can have, so the buffer is big enough;
      // it is cut to the real size afterwards.
      std::string packed(ZSTD_compressBound(text.size()), '\0');
      std::size_t n = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3);
      ASSERT_FALSE(ZSTD_isError(n));
      packed.resize(n);
      // Only the six characters of ".plain" go, so "a.jsonl.zst.plain" becomes "a.jsonl.zst".
      write_file(home / rel.parent_path() / name.substr(0, name.size() - 6), packed);
    } else {
      write_file(home / rel, text);
    }
  }
}

std::string item_line(const events::ThreadItem& item) {
  // An item of none of the kinds below keeps an empty line, followed by its time if it has one.
  std::string line;
  if (const auto* m = item.get_if<events::ThreadItem::Message>()) {
    line = (m->is_context() ? "context " : "") + m->role + ": " + events::ContentPart::flatten_text(m->content);
  } else if (const auto* r = item.get_if<events::ThreadItem::Reasoning>()) {
    line = "reasoning:";
    // The separator is written in front of each part, so an empty summary gives a bare
    // "reasoning:".
    for (std::size_t i = 0; i < r->summary.size(); ++i) line += (i ? " | " : " ") + r->summary[i].text;
  } else if (const auto* c = item.get_if<events::ThreadItem::FunctionCall>()) {
    // A call without an id shows "-" in its place, as in "call NAME#- ARGS".
    line = "call " + c->name + "#" + c->call_id.value_or("-") + " " + c->arguments.dump();
  } else if (const auto* o = item.get_if<events::ThreadItem::FunctionCallOutput>()) {
    line = "output #" + o->call_id + ": " + o->output;
  } else if (const auto* x = item.get_if<events::ThreadItem::Other>()) {
    line = "other " + x->kind;
  }
  if (item.at()) line += " @" + *item.at();
  return line;
}

std::vector<std::string> item_lines(const std::vector<events::ThreadItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item_line(item));
  return out;
}

std::vector<std::string> ids_of(const std::vector<events::ThreadInfo>& threads) {
  std::vector<std::string> out;
  for (const auto& t : threads) out.push_back(t.id);
  return out;
}

void set_mtime_ago(const std::filesystem::path& path, int seconds_ago) {
  // The time is taken from the file clock itself, so no conversion from another clock is needed.
  std::filesystem::last_write_time(path,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

}  // namespace korvane::testing
