/*
 * Makes temporary folders and writes, reads and back-dates files for tests. A TempDir owns its
 * folder from constructor to destructor, while the free functions work on any path.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace korvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  // After a throw here no destructor runs, so a TempDir that exists has a folder to remove.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which would end the program in
  // a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::script(const std::string& name, const std::string& body) const {
  auto p = path_ / name;
  {
    // The block closes the stream, so the text is written out before the script can be run.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << body;
  }
  ::chmod(p.c_str(), 0755);
  return p;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The unnamed stream closes at the end of the statement; an existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
  const auto when = std::filesystem::file_time_type::clock::now() - age;
  std::filesystem::last_write_time(path, when);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korvane::testing
