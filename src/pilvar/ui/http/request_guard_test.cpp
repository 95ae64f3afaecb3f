/*
 * Pins the loopback Host check and the choice of response compression with tables of accepted and
 * refused header values.
 */
#include "pilvar/ui/http/request_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace pilvar::ui {
namespace {

// The desktop form answers only under its own loopback name and port (DNS rebinding).
TEST(RequestGuardTest, LoopbackHostAllowedOnlyForOwnNameAndPort) {
  // All cases run against port 8000. The refused ones include a leading zero, a doubled port and a
  // name that merely starts with the loopback address, which a prefix or numeric comparison would
  // let through.
  const struct {
    std::string host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8000", true},
      {"localhost:8000", true},
      {" LocalHost:8000\t", true},
      {"127.0.0.1:8001", false},
      {"127.0.0.1:08000", false},
      {"127.0.0.1:", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {":8000", false},
      {"evil.example:8000", false},
      {"127.0.0.1.evil.example:8000", false},
      {"127.0.0.1:8000:8000", false},
      {"[::1]:8000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopback_host_allowed(c.host, 8000), c.allowed) << '"' << c.host << '"';
  }
}

TEST(RequestGuardTest, ResponseEncodingIsNoneOnLoopbackAndGzipAtMostElsewhere) {
  EXPECT_EQ(response_encoding("gzip, deflate, br", true), "");
  EXPECT_EQ(response_encoding("gzip, deflate, br", false), "gzip");
  // A client that accepts only Brotli gets an uncompressed answer, not an encoding it did not ask
  // for.
  EXPECT_EQ(response_encoding("br", false), "");
  EXPECT_EQ(response_encoding("GZip", false), "gzip");
  EXPECT_EQ(response_encoding("", false), "");
}

}  // namespace
}  // namespace pilvar::ui
