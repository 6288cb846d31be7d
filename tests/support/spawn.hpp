// A small child-process runner for tests: spawns a program with arguments, a
// working folder and added environment variables, feeds stdin, captures both
// outputs and waits.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvane::test {

struct SpawnResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Throws std::runtime_error when the child cannot be started.
SpawnResult spawn_capture(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                          const std::map<std::string, std::string>& env_additions, const std::string& stdin_data = {});

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable script (mode 0755).
void write_script(const std::string& path, const std::string& text);

}  // namespace korvane::test
