// A Gemini chat log (JSON lines of messages, metadata and edits) is listed
// and read without an exception leaving the reader, whatever its records
// hold. The input is written as the one chat of a temporary home.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "agents/adapters/gemini_threads.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace gt = korvane::agents::adapters::gemini_threads;

std::string g_home;

// The chat file of a home made once per process, removed at its exit.
const fs::path& chat_file() {
  static const fs::path file = [] {
    std::string dir = (fs::temp_directory_path() / "kv-gemini-fuzz-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    g_home = dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_home, ec);
    });
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("GEMINI_CLI_HOME");
    const fs::path chats = fs::path(dir) / ".gemini" / "tmp" / "p" / "chats";
    fs::create_directories(chats);
    return chats / "session-fuzz.jsonl";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(chat_file(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  try {
    for (const auto& thread : gt::list_threads(std::nullopt)) (void)gt::read_thread(thread.id, std::nullopt);
    (void)gt::read_thread("", std::nullopt);
  } catch (const std::exception& e) {
    korvane::fuzz::broken("an exception left the reader", text, e.what());
  }
  return 0;
}
