#include "runtime/log_barrier.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// The session id of a marker event: no session id the manager accepts looks
// like it.
constexpr std::string_view kMarkerId = "korvane-log-barrier";
constexpr std::string_view kMarkerPrefix = "{\"type\":\"stdout\",\"session_id\":\"korvane-log-barrier\",\"line\":\"";

// Where the first marker record starts in `data`, or npos. The search is for
// the marker's id, whose first letter is rare in a log, rather than for the
// record's opening brace, which starts every record.
std::size_t find_marker(std::string_view data) {
  constexpr std::size_t id_at = kMarkerPrefix.find(kMarkerId);
  static_assert(id_at != std::string_view::npos);
  for (std::size_t from = id_at;;) {
    const std::size_t id = data.find(kMarkerId, from);
    if (id == std::string_view::npos) return id;
    if (data.substr(id - id_at, kMarkerPrefix.size()) == kMarkerPrefix) return id - id_at;
    from = id + 1;
  }
}
}  // namespace

struct LogBarrier::State {
  async::Sender<std::string> acks;
  async::Receiver<std::string> acks_rx;
  std::atomic<std::uint64_t> next{0};
  // Markers sent and not yet taken out of a write: while there are none, a
  // write holds none and is not searched. Shared with the file, which may
  // outlive the barrier.
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
};

namespace {

std::mutex registry_mu;
std::map<std::string, std::weak_ptr<LogBarrier::State>>& registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<LogBarrier::State>>();
  return *r;
}

class BarrierFile final : public events::logs::LogFile {
 public:
  BarrierFile(std::unique_ptr<events::logs::LogFile> inner, std::weak_ptr<LogBarrier::State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {
    if (auto s = state_.lock()) in_flight_ = s->in_flight;
  }
  // A marker record is acknowledged, once what comes before it is written,
  // and left out of the file; the records around it are written as they are.
  WriteResult write(std::string_view data) override {
    if (in_flight_ && in_flight_->load(std::memory_order_acquire) == 0) return inner_->write(data);
    WriteResult total{0, std::nullopt};
    for (;;) {
      const auto at = find_marker(data);
      const std::string_view before = data.substr(0, at);
      if (!before.empty()) {
        auto r = inner_->write(before);
        total.written += r.written;
        if (r.error) {
          total.error = std::move(r.error);
          return total;
        }
      }
      if (at == std::string_view::npos) return total;
      std::string_view rest = data.substr(at + kMarkerPrefix.size());
      std::string token(rest.substr(0, rest.find('"')));
      if (in_flight_) in_flight_->fetch_sub(1, std::memory_order_relaxed);
      if (auto s = state_.lock()) (void)s->acks.try_send(std::move(token));
      const auto eol = data.find('\n', at);
      const std::size_t skip = eol == std::string_view::npos ? data.size() : eol + 1;
      total.written += skip - at;
      data.remove_prefix(skip);
    }
  }
  Result<void> sync() override { return inner_->sync(); }

 private:
  std::unique_ptr<events::logs::LogFile> inner_;
  std::weak_ptr<LogBarrier::State> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;  // none: every write is searched
};

class BarrierLayer final : public events::logs::FileLayer {
 public:
  Result<void> create_dirs(const fs::path& dir) override { return events::logs::system_file_layer().create_dirs(dir); }
  Result<std::unique_ptr<events::logs::LogFile>> open_append(const fs::path& path) override {
    auto file = events::logs::system_file_layer().open_append(path);
    if (!file) return file;
    std::weak_ptr<LogBarrier::State> state;
    {
      std::lock_guard lock(registry_mu);
      if (auto it = registry().find(path.string()); it != registry().end()) state = it->second;
    }
    return std::unique_ptr<events::logs::LogFile>(std::make_unique<BarrierFile>(std::move(*file), std::move(state)));
  }
};

}  // namespace

LogBarrier::LogBarrier(fs::path path) : path_(std::move(path)), state_(std::make_shared<State>()) {
  auto [tx, rx] = async::bounded<std::string>(64);
  state_->acks = std::move(tx);
  state_->acks_rx = std::move(rx);
  std::lock_guard lock(registry_mu);
  registry()[path_.string()] = state_;
}

LogBarrier::~LogBarrier() {
  std::lock_guard lock(registry_mu);
  auto it = registry().find(path_.string());
  if (it != registry().end() && it->second.lock() == state_) registry().erase(it);
}

events::logs::FileLayer& LogBarrier::file_layer() {
  static auto* layer = new BarrierLayer();
  return *layer;
}

asio::awaitable<bool> LogBarrier::flush(events::logs::LogSender& log_tx, std::chrono::milliseconds limit) {
  std::string token = std::to_string(state_->next.fetch_add(1));
  events::SessionEvent marker = events::Stdout{std::string(kMarkerId), token, ""};
  state_->in_flight->fetch_add(1, std::memory_order_release);
  auto sent = co_await log_tx.send(std::move(marker));
  if (!sent) {
    state_->in_flight->fetch_sub(1, std::memory_order_relaxed);
    co_return false;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  for (;;) {
    auto r = co_await async::on_strand(state_->acks_rx.recv() || timer.async_wait(asio::use_awaitable));
    if (r.index() != 0) co_return false;
    auto& got = std::get<0>(r);
    if (!got) co_return false;
    if (*got == token) co_return true;
  }
}

}  // namespace korvane::runtime
