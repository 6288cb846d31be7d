#include "base/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>
#include <mutex>

namespace korvane::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool over = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t len = size * n;
  if (len > sink->limit || sink->body->size() > sink->limit - len) {
    // Ends the transfer: a reply this large is no answer of ours.
    sink->over = true;
    sink->body->clear();
    sink->body->shrink_to_fit();
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first of the variables that is set and not empty.
std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = env_value(name);
    if (!v.empty()) return v;
  }
  return {};
}

// The environment's proxy for a URL, by its scheme, in either case of the
// variables' names.
std::string system_proxy_for(std::string_view url) {
  const bool https = url.size() >= 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
  if (https) return first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  return first_env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
}

// One request on a fresh easy handle; with `share`, its connections, DNS
// entries and TLS sessions come from and go back to the shared pool.
Result<Response> perform(const ClientOptions& options, const Request& request, CURLSH* share) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return fail("building the HTTP client");
  struct Cleanup {
    CURL* c;
    curl_slist* h = nullptr;
    ~Cleanup() {
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    }
  } cleanup{curl};

  Response out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (share) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  BodySink sink{&out.body, options.max_body_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // Both strings outlive the transfer (libcurl keeps copies anyway).
  std::string proxy;
  std::string no_proxy;
  switch (options.proxy) {
    case ProxyKind::Direct:
      curl_easy_setopt(curl, CURLOPT_PROXY, "");  // ignores the proxy variables too
      break;
    case ProxyKind::System:
      // Read here rather than by libcurl, which skips an upper-case HTTP_PROXY.
      proxy = system_proxy_for(request.url);
      no_proxy = first_env({"no_proxy", "NO_PROXY"});
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
      curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
      break;
    case ProxyKind::Custom:
      curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy_url.c_str());
      // An empty list overrides NO_PROXY: the custom proxy takes every request.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
      break;
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  for (const auto& [k, v] : request.headers) {
    cleanup.h = curl_slist_append(cleanup.h, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip.
  cleanup.h = curl_slist_append(cleanup.h, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.h);

  CURLcode rc = curl_easy_perform(curl);
  if (sink.over) return fail(fmt::format("reply body larger than {} bytes", options.max_body_bytes));
  if (rc != CURLE_OK) {
    return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

}  // namespace

Result<Response> send(const ClientOptions& options, const Request& request) {
  return perform(options, request, nullptr);
}

// The shared pool with one lock per kind of shared data, as libcurl asks of
// a share handle used from several threads.
struct Client::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  ~Share() {
    if (handle) curl_share_cleanup(handle);
  }
};

Result<std::shared_ptr<const Client>> Client::create(ClientOptions options) {
  global_init();
  auto share = std::make_unique<Share>();
  share->handle = curl_share_init();
  if (!share->handle) return fail("building the HTTP client");
  curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
  curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share.get());
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(share->handle, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      return fail("building the HTTP client: libcurl cannot share connections");
    }
  }
  std::shared_ptr<Client> client(new Client());
  client->options_ = std::move(options);
  client->share_ = std::move(share);
  return std::shared_ptr<const Client>(std::move(client));
}

Client::~Client() = default;

Result<Response> Client::send(const Request& request) const { return perform(options_, request, share_->handle); }

}  // namespace korvane::http
