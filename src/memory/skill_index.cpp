#include "memory/skill_index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/fsutil.hpp"
#include "memory/learner.hpp"

namespace korvane::memory::skill_index {

namespace {

// The file's layout, all numbers in the machine's byte order (the index is a
// cache of this machine, rebuilt whenever it does not fit):
//   header (64 bytes): magic, the memory file's inode, size, change time
//     (seconds, nanoseconds), then the counts of skills, keywords, postings
//     and pool bytes;
//   skills: per skill its record's offset (u64) and length (u32) in the
//     memory file, its id's offset and length in the pool (u32 each), its
//     success rate (u8) and three bytes of padding;
//   by_rate: the skill numbers by success rate, highest first, ties in
//     stored order (u32 each);
//   keywords: sorted by their bytes, each the offset and length of the word
//     in the pool and the first posting and number of postings (u32 each);
//   postings: skill numbers (u32 each), one per keyword entry of a skill;
//   pool: the words' and ids' bytes.
constexpr char kMagic[8] = {'K', 'V', 'S', 'K', 'I', 'D', 'X', '1'};
constexpr std::size_t kHeader = 64;
constexpr std::size_t kSkillEntry = 24;
constexpr std::size_t kKeywordEntry = 16;
constexpr std::size_t kMaxPicks = 3;

struct Identity {
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// The end of the string that opens at t[i] (one past its closing quote).
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The end of the JSON value that starts at t[i].
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_space(t[i])) ++i;
  return i;
}

// The byte spans of the elements of the top-level object's "learned_skills"
// list; none when the text is not an object holding one such list.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> skill_spans(std::string_view t) {
  std::size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skip_space(t, i + 1);
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> found;
  while (i < t.size() && t[i] != '}') {
    if (t[i] != '"') return std::nullopt;
    std::size_t key_end = skip_string(t, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    std::string_view key = t.substr(i + 1, key_end - i - 2);
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skip_space(t, i + 1);
    if (key == "learned_skills") {
      if (found || i >= t.size() || t[i] != '[') return std::nullopt;
      found.emplace();
      i = skip_space(t, i + 1);
      while (i < t.size() && t[i] != ']') {
        std::size_t end = skip_value(t, i);
        if (end == std::string_view::npos) return std::nullopt;
        found->emplace_back(i, end - i);
        i = skip_space(t, end);
        if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
      }
      if (i >= t.size()) return std::nullopt;
      ++i;
    } else {
      i = skip_value(t, i);
      if (i == std::string_view::npos) return std::nullopt;
    }
    i = skip_space(t, i);
    if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
  }
  return found;
}

// A read-only map of a whole file.
class Mapped {
 public:
  explicit Mapped(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The sections of a mapped index, checked against its size and against the
// memory file it names.
struct View {
  const char* skills = nullptr;
  const char* by_rate = nullptr;
  const char* keywords = nullptr;
  const char* postings = nullptr;
  const char* pool = nullptr;
  std::uint32_t skill_count = 0, keyword_count = 0, posting_count = 0, pool_size = 0;
  std::uint64_t memory_size = 0;

  std::string_view pool_text(std::uint32_t off, std::uint32_t len) const {
    if (off > pool_size || len > pool_size - off) return {};
    return {pool + off, len};
  }
  std::uint8_t rate(std::uint32_t skill) const { return get<std::uint8_t>(skills + skill * kSkillEntry + 20); }
};

std::optional<View> view_of(const Mapped& m, const fs::path& memory_file) {
  if (!m.data() || m.size() < kHeader || std::memcmp(m.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  const char* h = m.data();
  Identity named{get<std::uint64_t>(h + 8), get<std::uint64_t>(h + 16), get<std::int64_t>(h + 24),
                 get<std::int64_t>(h + 32)};
  auto now = identity_of(memory_file);
  if (!now || !(*now == named)) return std::nullopt;
  View v;
  v.skill_count = get<std::uint32_t>(h + 40);
  v.keyword_count = get<std::uint32_t>(h + 44);
  v.posting_count = get<std::uint32_t>(h + 48);
  v.pool_size = get<std::uint32_t>(h + 52);
  v.memory_size = named.size;
  const std::uint64_t want = kHeader + std::uint64_t{v.skill_count} * (kSkillEntry + 4) +
                             std::uint64_t{v.keyword_count} * kKeywordEntry + std::uint64_t{v.posting_count} * 4 +
                             v.pool_size;
  if (want != m.size()) return std::nullopt;
  v.skills = h + kHeader;
  v.by_rate = v.skills + std::size_t{v.skill_count} * kSkillEntry;
  v.keywords = v.by_rate + std::size_t{v.skill_count} * 4;
  v.postings = v.keywords + std::size_t{v.keyword_count} * kKeywordEntry;
  v.pool = v.postings + std::size_t{v.posting_count} * 4;
  return v;
}

// The postings of a keyword: (first, count); none when the word is absent.
std::optional<std::pair<std::uint32_t, std::uint32_t>> find_keyword(const View& v, std::string_view word) {
  std::uint32_t lo = 0, hi = v.keyword_count;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    const char* e = v.keywords + std::size_t{mid} * kKeywordEntry;
    std::string_view w = v.pool_text(get<std::uint32_t>(e), get<std::uint32_t>(e + 4));
    int c = w.compare(word);
    if (c == 0) {
      std::uint32_t first = get<std::uint32_t>(e + 8), count = get<std::uint32_t>(e + 12);
      if (first > v.posting_count || count > v.posting_count - first) return std::nullopt;
      return std::pair{first, count};
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return std::nullopt;
}

// The numbers of the skills to give, best first, as the picker orders them:
// by score (100 per keyword hit plus the success rate), ties in stored order;
// without words by success rate alone.
std::optional<std::vector<std::uint32_t>> choose(const View& v, std::string_view prompt) {
  auto tokens = learner::tokenize(prompt);
  std::unordered_set<std::string_view> words(tokens.begin(), tokens.end());
  std::vector<std::uint32_t> out;
  if (words.empty()) {
    for (std::uint32_t k = 0; k < v.skill_count && out.size() < kMaxPicks; ++k) {
      std::uint32_t s = get<std::uint32_t>(v.by_rate + std::size_t{k} * 4);
      if (s >= v.skill_count) return std::nullopt;
      out.push_back(s);
    }
    return out;
  }
  std::unordered_map<std::uint32_t, std::int64_t> hits;
  for (std::string_view w : words) {
    auto postings = find_keyword(v, w);
    if (!postings) continue;
    for (std::uint32_t p = 0; p < postings->second; ++p) {
      std::uint32_t s = get<std::uint32_t>(v.postings + std::size_t{postings->first + p} * 4);
      if (s >= v.skill_count) return std::nullopt;
      ++hits[s];
    }
  }
  std::vector<std::pair<std::int64_t, std::uint32_t>> ranked;
  ranked.reserve(hits.size() + kMaxPicks);
  for (const auto& [s, h] : hits) {
    ranked.emplace_back(std::min<std::int64_t>(100 * h + v.rate(s), std::numeric_limits<std::int32_t>::max()), s);
  }
  // Skills without a hit count by their success rate when it is not zero;
  // only the best few of them can make the cut.
  std::size_t unhit = 0;
  for (std::uint32_t k = 0; k < v.skill_count && unhit < kMaxPicks; ++k) {
    std::uint32_t s = get<std::uint32_t>(v.by_rate + std::size_t{k} * 4);
    if (s >= v.skill_count) return std::nullopt;
    if (v.rate(s) == 0) break;
    if (hits.count(s)) continue;
    ranked.emplace_back(v.rate(s), s);
    ++unhit;
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (std::size_t k = 0; k < ranked.size() && k < kMaxPicks; ++k) out.push_back(ranked[k].second);
  return out;
}

}  // namespace

fs::path index_path(const fs::path& memory_file) {
  fs::path p = memory_file;
  p.replace_extension(".index");
  return p;
}

Result<void> write_for(const fs::path& memory_file, std::string_view text, const ProjectMemory& memory) {
  const fs::path index = index_path(memory_file);
  auto drop = [&index] {
    std::error_code ec;
    fs::remove(index, ec);
  };
  auto now = identity_of(memory_file);
  auto spans = skill_spans(text);
  const auto& skills = memory.learned_skills;
  if (!now || now->size != text.size() || !spans || spans->size() != skills.size() ||
      skills.size() > std::numeric_limits<std::uint32_t>::max() / 4) {
    drop();
    return {};
  }

  std::string pool;
  auto add = [&pool](std::string_view s) {
    auto off = static_cast<std::uint32_t>(pool.size());
    pool.append(s);
    return off;
  };
  std::map<std::string_view, std::vector<std::uint32_t>> by_word;
  std::vector<std::uint32_t> id_off(skills.size());
  for (std::uint32_t s = 0; s < skills.size(); ++s) {
    id_off[s] = add(skills[s].skill_id);
    for (const auto& k : skills[s].triggers.keywords) by_word[k].push_back(s);
  }
  std::vector<std::uint32_t> by_rate(skills.size());
  for (std::uint32_t s = 0; s < skills.size(); ++s) by_rate[s] = s;
  std::stable_sort(by_rate.begin(), by_rate.end(), [&skills](std::uint32_t a, std::uint32_t b) {
    return skills[a].success_rate > skills[b].success_rate;
  });

  std::string keywords, postings;
  std::uint32_t posting_count = 0;
  for (const auto& [word, list] : by_word) {
    put<std::uint32_t>(keywords, add(word));
    put<std::uint32_t>(keywords, static_cast<std::uint32_t>(word.size()));
    put<std::uint32_t>(keywords, posting_count);
    put<std::uint32_t>(keywords, static_cast<std::uint32_t>(list.size()));
    for (std::uint32_t s : list) put<std::uint32_t>(postings, s);
    posting_count += static_cast<std::uint32_t>(list.size());
  }
  if (pool.size() > std::numeric_limits<std::uint32_t>::max()) {
    drop();
    return {};
  }

  std::string out;
  out.reserve(kHeader + skills.size() * (kSkillEntry + 4) + keywords.size() + postings.size() + pool.size());
  out.append(kMagic, sizeof kMagic);
  put<std::uint64_t>(out, now->ino);
  put<std::uint64_t>(out, now->size);
  put<std::int64_t>(out, now->mtime_sec);
  put<std::int64_t>(out, now->mtime_nsec);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(skills.size()));
  put<std::uint32_t>(out, static_cast<std::uint32_t>(by_word.size()));
  put<std::uint32_t>(out, posting_count);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(pool.size()));
  put<std::uint64_t>(out, 0);
  for (std::uint32_t s = 0; s < skills.size(); ++s) {
    put<std::uint64_t>(out, (*spans)[s].first);
    put<std::uint32_t>(out, static_cast<std::uint32_t>((*spans)[s].second));
    put<std::uint32_t>(out, id_off[s]);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(skills[s].skill_id.size()));
    put<std::uint8_t>(out, skills[s].success_rate);
    out.append(3, '\0');
  }
  for (std::uint32_t s : by_rate) put<std::uint32_t>(out, s);
  out += keywords;
  out += postings;
  out += pool;
  auto written = fsutil::write_atomic(index, out);
  if (!written) {
    drop();
    return fail(std::move(written).error().context(fmt::format("writing {}", index.string())));
  }
  return {};
}

bool is_current(const fs::path& memory_file) {
  Mapped m(index_path(memory_file));
  return view_of(m, memory_file).has_value();
}

std::optional<std::vector<LearnedSkill>> pick(const fs::path& memory_file, std::string_view prompt) {
  Mapped m(index_path(memory_file));
  auto v = view_of(m, memory_file);
  if (!v) return std::nullopt;
  auto chosen = choose(*v, prompt);
  if (!chosen) return std::nullopt;
  std::vector<LearnedSkill> out;
  if (chosen->empty()) return out;

  int fd = ::open(memory_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string buf;
  for (std::uint32_t s : *chosen) {
    const char* e = v->skills + std::size_t{s} * kSkillEntry;
    auto offset = get<std::uint64_t>(e);
    auto length = get<std::uint32_t>(e + 8);
    std::string_view id = v->pool_text(get<std::uint32_t>(e + 12), get<std::uint32_t>(e + 16));
    if (offset > v->memory_size || length > v->memory_size - offset) break;
    buf.resize(length);
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, buf.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != length) break;
    auto skill = json::from_text<LearnedSkill>(buf);
    if (!skill || skill->skill_id != id) break;
    out.push_back(std::move(*skill));
  }
  ::close(fd);
  if (out.size() != chosen->size()) return std::nullopt;
  return out;
}

}  // namespace korvane::memory::skill_index
