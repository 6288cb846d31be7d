// URLs whose text starts like a loopback or private address but whose host,
// as a browser and libcurl read it, is somewhere else (or is no valid host).
// Every host check of the program must call none of them loopback and admit
// none of them.
#pragma once

#include <array>
#include <string_view>

namespace korvane::test {

inline constexpr std::array<std::string_view, 24> kLookAlikeLoopbackUrls = {
    "http://127.0.0.1.a/",
    "http://127.0.0.1.evil.example/",
    "http://127.0.0.1.evil.example:8080/x",
    "ws://127.0.0.1.evil.example/socket",
    "http://127.1.evil.example/",
    "http://[::1].x/",
    "http://[::1]x/",
    "ws://[::1].evil.example:9/",
    "http://localhost.evil/",
    "http://localhost.evil.example:3000/",
    "http://localhost./",
    "http://127.0.0.1@evil.example/",
    "http://127.0.0.1:80@evil.example/",
    "http://localhost:8080@evil.example/",
    "http://[::1]@evil.example/",
    "http://127.0.0.1%2eevil.example/",
    "http://127.0.0.1%2Eevil.example/",
    "http://%6cocalhost/",
    "http://local%68ost/",
    "http://127.0.0.1%00.evil.example/",
    "http://127.0.0.1\\@evil.example/",
    "http://127.0.0.1\\.evil.example/",
    "http:127.0.0.1/",
    "http://127.0.0.1.:80@evil.example/",
};

// The same for a configured private address http://192.168.1.1/.
inline constexpr std::array<std::string_view, 10> kLookAlikePrivateUrls = {
    "http://192.168.1.1.evil.example/steal",
    "http://192.168.1.1.evil.example/dashboard/",
    "http://192.168.1.1.a/",
    "http://192.168.1.1@evil.example/dashboard/",
    "http://192.168.1.1:80@evil.example/",
    "http://192.168.1.1%2eevil.example/",
    "http://192.168.1.1\\@evil.example/",
    "http://user@192.168.1.1/dashboard/",
    "http://192.168.1.1./dashboard/",
    "http://192.168.1.1:8080/dashboard/",
};

}  // namespace korvane::test
