// The host checks: whatever the text, a URL called loopback connects to this
// machine as libcurl reads it, one that may receive credentials over plain
// http is loopback, and a page admitted through a configured private origin
// has exactly that origin.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url_util.hpp"
#include "core/config.hpp"
#include "platform/page_access.hpp"
#include "platform/shell_config.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "broken invariant: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(std::min<std::size_t>(input.size(), 400)), input.data());
  std::abort();
}

bool loopback_host_text(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.substr(0, 4) == "127.";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // no C string holds it

  auto host = url_util::url_host(text);
  if (url_util::is_loopback_url(text)) {
    if (!host || host->userinfo || host->percent || !loopback_host_text(host->host)) {
      broken("a URL called loopback has another host", text);
    }
  }
  bool plain = text.rfind("http:", 0) == 0 || text.rfind("ws:", 0) == 0;
  if (plain && url_may_receive_credentials(text) && !url_util::is_loopback_url(url_util::trim_unicode_space(text))) {
    broken("credentials may go over plain http to a host that is not loopback", text);
  }
  (void)validate_server_url_tls(text);

  static const platform::AccessRules rules = platform::default_access_rules("https://korvane.app");
  static const std::vector<std::string> lan = {"http://192.168.1.1/dashboard/"};
  if (platform::check_page(rules, lan, platform::PageRequest{"main", text, true})) {
    auto origin = platform::url_origin(text);
    auto path = platform::embedded_page_path(text);
    auto origin_host = origin ? url_util::url_host(*origin) : Result<url_util::UrlHost>(fail("no origin"));
    bool known = path.has_value() ||
                 (origin && (*origin == "http://192.168.1.1" || *origin == "https://korvane.app" ||
                             (origin_host && loopback_host_text(origin_host->host))));
    if (!known) broken("a page of another origin is admitted", text);
  }
  return 0;
}
