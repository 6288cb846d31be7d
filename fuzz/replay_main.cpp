// Runs a fuzz harness without libFuzzer: every file of the corpus folders
// given on the command line, then a fixed number of deterministic mutations
// of each (bit flips, byte changes, insertions, deletions, cuts and splices).
// A harness reports a broken invariant by aborting. Used by the tests, where
// the harnesses are built by the regular compiler.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::uint64_t g_state = 0x9E3779B97F4A7C15ull;
std::uint64_t next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return g_state;
}

std::string mutate(std::string s, const std::vector<std::string>& corpus) {
  int steps = 1 + static_cast<int>(next() % 4);
  for (int i = 0; i < steps; ++i) {
    std::size_t at = s.empty() ? 0 : next() % s.size();
    switch (next() % 7) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << (next() % 8)));
        break;
      case 1:
        if (!s.empty()) s[at] = static_cast<char>(next());
        break;
      case 2: {
        static const char kTokens[] = "{}[]\",:.-+eE0123456789\\u@/#?%[]:";
        s.insert(at, 1, kTokens[next() % (sizeof kTokens - 1)]);
        break;
      }
      case 3:
        if (!s.empty()) s.erase(at, 1 + next() % 8);
        break;
      case 4:
        s.resize(at);
        break;
      case 5: {
        const std::string& other = corpus[next() % corpus.size()];
        if (!other.empty()) {
          std::size_t from = next() % other.size();
          s.insert(at, other.substr(from, 1 + next() % 32));
        }
        break;
      }
      default:
        if (!s.empty()) s.insert(at, s.substr(at, 1 + next() % 16));
        break;
    }
  }
  return s;
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no corpus files\n");
    return 1;
  }
  const int per_seed = std::getenv("KORVANE_FUZZ_MUTATIONS") ? std::atoi(std::getenv("KORVANE_FUZZ_MUTATIONS")) : 2000;
  std::size_t runs = 0;
  for (const auto& seed : corpus) {
    run(seed);
    ++runs;
    std::string current = seed;
    for (int i = 0; i < per_seed; ++i) {
      current = (next() % 4 == 0) ? seed : mutate(current, corpus);
      run(current);
      ++runs;
    }
  }
  std::printf("%zu inputs from %zu seeds: no broken invariant\n", runs, corpus.size());
  return 0;
}
