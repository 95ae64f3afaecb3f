/*
 * Runs expand_user over a table of paths, each with its own home, then on a real account.
 */
#include "pilvar/util/user_paths.h"

#include <gtest/gtest.h>

namespace pilvar {
namespace {

TEST(ExpandUserTest, TildeForms) {
  const struct {
    const char* in;
    const char* home;
    const char* out;
  } cases[] = {
      {"~", "/home/ann", "/home/ann"},
      {"~/Photos", "/home/ann", "/home/ann/Photos"},
      {"~/Photos", "/home/ann/", "/home/ann/Photos"},
      {"~/x", "/", "/x"},
      {"/abs/~/x", "/home/ann", "/abs/~/x"},
      {"rel", "/home/ann", "rel"},
      {"", "/home/ann", ""},
      {"~no-such-user-pilvar/x", "/home/ann", "~no-such-user-pilvar/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_user(c.in, c.home), c.out) << c.in;
  // The named user's directory wins over the home argument; this relies on the password database
  // listing /root for root.
  EXPECT_EQ(expand_user("~root/y", "/home/ann"), "/root/y");
}

}  // namespace
}  // namespace pilvar
