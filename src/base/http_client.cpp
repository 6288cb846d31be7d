#include "base/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace korvane::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

Result<Response> send(const ClientOptions& options, const Request& request) {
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
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  switch (options.proxy) {
    case ProxyKind::Direct:
      curl_easy_setopt(curl, CURLOPT_PROXY, "");  // ignores the proxy variables too
      break;
    case ProxyKind::System:
      break;  // libcurl reads the proxy variables itself
    case ProxyKind::Custom:
      curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy_url.c_str());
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
  if (rc != CURLE_OK) {
    return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

}  // namespace korvane::http
