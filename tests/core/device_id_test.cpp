/*
 * Checks how a machine's identifier is made: a PlatformSource offers a platform UUID and a host
 * name, source_text picks one of them, and digest_id turns that text into a UUID-shaped string.
 * Fake sources pin the digest to fixed results, so a change that would give existing machines new
 * ids shows up here. Other tests cover the two ways a platform UUID is found, in ioreg output and
 * in machine-id files, and that DeviceIdentity queries its source once even when several threads
 * ask together.
 */
#include "core/device_id.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::device_id {
namespace {

PlatformSource fixed(std::optional<std::string> uuid, std::optional<std::string> host) {
  return PlatformSource{[uuid] { return uuid; }, [host] { return host; }};
}

// The shape is 32 lower-case hex digits in groups of 8, 4, 4, 4 and 12, joined by four hyphens.
// When the size assertion fails it leaves only this helper, not the calling test.
void expect_shape(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-') << id;
    else EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
  }
}

TEST(DeviceId, FixedSourcesGiveFixedIds) {
  // A platform UUID is preferred to the host name, whose value in the first row does not matter.
  // With neither there is still one constant id, which the invalid host name in the last row also
  // leads to.
  struct Case {
    PlatformSource source;
    std::string expected;
  } cases[] = {
      {fixed("01234567-89ab-cdef-0123-456789abcdef", "ignored"), "83464879-a2b1-0271-2507-acfcb18bceec"},
      {fixed("4C4C4544-0039-5A10-8056-B8C04F4D4E31", std::nullopt), "ca512713-c958-5277-4ebd-a9abf21373e6"},
      // The same UUID in lower case is a different source.
      {fixed("4c4c4544-0039-5a10-8056-b8c04f4d4e31", std::nullopt), "b2abbd8c-bdea-ff9c-68f8-37dbcab55d67"},
      {fixed(std::nullopt, "build-box"), "06c3bad4-508b-2652-f5c7-b9c1e81721cf"},
      {fixed(std::nullopt, std::nullopt), "6af46f84-5470-901d-04e3-36b352d298e1"},
      // A host name that is not valid UTF-8 counts as unavailable.
      {fixed(std::nullopt, std::string("bad\xff")), "6af46f84-5470-901d-04e3-36b352d298e1"},
  };
  for (auto& c : cases) {
    std::string id = digest_id(source_text(c.source));
    EXPECT_EQ(id, c.expected);
    expect_shape(id);
  }
  // Changing this prefix would give a new id to each machine that has no platform UUID.
  EXPECT_EQ(source_text(fixed(std::nullopt, "build-box")), "hostname:build-box");
}

TEST(DeviceId, IoregOutputParser) {
  // Lines are judged one at a time: the first that holds both the quoted key and a complete UUID
  // decides, and letter case is kept as found.
  struct Case {
    std::string output;
    std::optional<std::string> uuid;
  } cases[] = {
      {"+-o Root  <class IORegistryEntry>\n"
       "  +-o MacBookPro18,3  <class IOPlatformExpertDevice>\n"
       "    {\n"
       "      \"IOPlatformSerialNumber\" = \"C02XXXXX\"\n"
       "      \"IOPlatformUUID\" = \"4C4C4544-0039-5A10-8056-B8C04F4D4E31\"\n"
       "    }\n",
       "4C4C4544-0039-5A10-8056-B8C04F4D4E31"},
      // The key on a line without a UUID, then a later line with both.
      {"\"IOPlatformUUID\" = <none>\n\"IOPlatformUUID\" = \"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\"\n",
       "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
      // A UUID on a line without the key is ignored.
      {"\"Other\" = \"11111111-2222-3333-4444-555555555555\"\n\"IOPlatformUUID\" = \"66666666-7777-8888-9999-000000000000\"",
       "66666666-7777-8888-9999-000000000000"},
      {"\"Other\" = \"11111111-2222-3333-4444-555555555555\"\n", std::nullopt},
      // CRLF line ends; a last line with no line feed.
      {"x\r\n\"IOPlatformUUID\" = \"AbCdEf01-2345-6789-abcd-ef0123456789\"\r\n", "AbCdEf01-2345-6789-abcd-ef0123456789"},
      {"\"IOPlatformUUID\" = \"12345678-1234-1234-1234-123456789abc\"", "12345678-1234-1234-1234-123456789abc"},
      // The key must carry its quotes; the UUID must have every group complete.
      {"IOPlatformUUID = 12345678-1234-1234-1234-123456789abc\n", std::nullopt},
      {"\"IOPlatformUUID\" = \"12345678-1234-1234-1234-123456789ab\"\n", std::nullopt},
      // Invalid bytes are replaced, not fatal.
      {"\xff\xfe\n\"IOPlatformUUID\" = \"\xc3\x28 12345678-1234-1234-1234-123456789abc\"\n",
       "12345678-1234-1234-1234-123456789abc"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ioreg_platform_uuid(c.output), c.uuid) << c.output;
  // Same id as the second row of the fixed-source table, which it would not be if the parser
  // changed letter case.
  EXPECT_EQ(digest_id(*parse_ioreg_platform_uuid(cases[0].output)), "ca512713-c958-5277-4ebd-a9abf21373e6");
}

TEST(DeviceId, MachineIdFilesInOrder) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("devid-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  auto empty = write("empty", "");
  auto junk = write("junk", "uninitialized\n");
  auto good = write("good", "0123456789abcdef0123456789abcdef\n");
  auto other = write("other", "ffffffffffffffffffffffffffffffff\n");

  EXPECT_EQ(format_machine_id("0123456789abcdef0123456789abcdef\n"), "01234567-89ab-cdef-0123-456789abcdef");
  // 31 digits and a line feed make 32 characters, so the digits have to be counted without the
  // line feed.
  EXPECT_EQ(format_machine_id("0123456789abcdef0123456789abcde\n"), std::nullopt);
  EXPECT_EQ(format_machine_id("0123456789abcdef0123456789abcdeg"), std::nullopt);

  // The missing, empty and junk files are passed over and good decides, so other is not the answer
  // although it is valid too.
  auto src = linux_source({dir / "missing", empty, junk, good, other});
  EXPECT_EQ(src.platform_uuid(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(digest_id(source_text(src)), "83464879-a2b1-0271-2507-acfcb18bceec");

  // No usable machine id: the host name of this machine.
  auto none = linux_source({dir / "missing", junk});
  EXPECT_EQ(none.platform_uuid(), std::nullopt);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(source_text(none), std::string("hostname:") + host);
  std::filesystem::remove_all(dir);
}

TEST(DeviceId, ComputedOnceSoALaterFailureCannotChangeIt) {
  std::atomic<int> calls{0};
  std::atomic<bool> broken{false};
  DeviceIdentity identity(PlatformSource{
      [&]() -> std::optional<std::string> {
        ++calls;
        if (broken) return std::nullopt;
        return "01234567-89ab-cdef-0123-456789abcdef";
      },
      [] { return std::optional<std::string>("other-host"); }});
  std::vector<std::thread> threads;
  // Sized beforehand so that each thread writes an element of its own, without a lock or a
  // reallocation.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = identity.id(); });
  for (auto& t : threads) t.join();
  // From here a new query would find no UUID and fall back to other-host, so an unchanged id
  // proves that the first answer was kept.
  broken = true;
  EXPECT_EQ(identity.id(), "83464879-a2b1-0271-2507-acfcb18bceec");
  for (const auto& s : seen) EXPECT_EQ(s, "83464879-a2b1-0271-2507-acfcb18bceec");
  EXPECT_EQ(calls.load(), 1);

  // The process-wide identifier is stable and well formed.
  std::string id = device_unique_id();
  expect_shape(id);
  EXPECT_EQ(device_unique_id(), id);
}

}  // namespace
}  // namespace korvane::device_id
