// The listening socket: the address checks before any system call, the name lookup and the
// bind, the same on every system.
#include <gtest/gtest.h>

#include <string>

#include "platform/net.h"

namespace {

TEST(ListenTCP4, AddressesRefusedBeforeAnySystemCall) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"127.0.0.1", "listen tcp4 127.0.0.1: missing port in address"},
      {"[127.0.0.1:22", "listen tcp4 [127.0.0.1:22: malformed address"},
      {"127.0.0.1:", "listen tcp4 127.0.0.1:: malformed address"},
      {"[::1]:22", "listen tcp4 [::1]:22: address ::1: non-IPv4 address"},
      {"::1:22", "listen tcp4 ::1:22: address ::1: non-IPv4 address"},
      {"127.0.0.1:65536", "listen tcp4 127.0.0.1:65536: address 65536: invalid port"},
      {"127.0.0.1:0000022", "listen tcp4 127.0.0.1:0000022: address 0000022: invalid port"},
  };
  for (const auto& c : cases) {
    auto r = platform::ListenTCP4(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().msg, c.err);
  }
}

// The host and port go through the system's name lookup (names and service names included),
// and the socket listens on the one IPv4 address found.
TEST(ListenTCP4, ListensOnTheAddressTheLookupGives) {
  struct Case {
    const char* in;
    const char* host;  // of the bound address
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1"},
      {"[127.0.0.2]:0", "127.0.0.2"},
      {":0", "0.0.0.0"},
      {"localhost:0", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto fd = platform::ListenTCP4(c.in);
    ASSERT_TRUE(fd.ok()) << c.in << ": " << fd.error().msg;
    const std::string local = platform::LocalAddrText(*fd);
    const std::string prefix = std::string(c.host) + ":";
    EXPECT_EQ(local.rfind(prefix, 0), 0u) << c.in << " -> " << local;
    EXPECT_NE(local.substr(prefix.size()), "0") << c.in;
    platform::CloseSocket(*fd);
  }
}

// Errors of the lookup and of the bind name the step; the reason is the system's own text.
TEST(ListenTCP4, LookupAndBindErrorsNameTheirStep) {
  auto lookup = platform::ListenTCP4("127.0.0.1:no-such-service-here");
  ASSERT_FALSE(lookup.ok());
  const std::string want = "listen tcp4 127.0.0.1:no-such-service-here: lookup 127.0.0.1: ";
  EXPECT_EQ(lookup.error().msg.rfind(want, 0), 0u) << lookup.error().msg;
  EXPECT_GT(lookup.error().msg.size(), want.size());

  auto first = platform::ListenTCP4("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::string taken = platform::LocalAddrText(*first);
  auto second = platform::ListenTCP4(taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().msg.rfind("listen tcp4 " + taken + ": bind: ", 0), 0u) << second.error().msg;
  platform::CloseSocket(*first);
}

}  // namespace
