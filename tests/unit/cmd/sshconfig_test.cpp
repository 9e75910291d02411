// The password check and banner of the server configuration.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/option_store.h"
#include "cmd/identity.h"
#include "cmd/sshconfig.h"

namespace {

// Each test has its own two options, bound by address, so a value set in the test reaches the
// check without another Bind.
class PasswordCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    user.name = "user";
    pass.name = "pass";
    cli::Store().Bind("user", &user);
    cli::Store().Bind("pass", &pass);
  }
  // The store was handed addresses of fixture members, so it is emptied before they are destroyed.
  void TearDown() override { cli::Store().Clear(); }
  wl::Status Check(std::string_view u, std::string_view p) {
    ssh::ConnMetadata m;
    m.user = std::string(u);
    return cmd::checkPassword(m, std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  cli::Option user, pass;
};

TEST_F(PasswordCheck, OptionsReadAtEveryAttempt) {
  user.value = "alice";
  pass.value = "s3cret";
  EXPECT_TRUE(Check("alice", "s3cret").ok());
  struct Case {
    std::string u, p, error;
  };
  const Case cases[] = {
      {"alice", "s3cre", "password rejected for \"alice\""},
      {"alice", "s3cret!", "password rejected for \"alice\""},
      {"Alice", "s3cret", "password rejected for \"Alice\""},
      {"bob", "s3cret", "password rejected for \"bob\""},
      {"al\"ice", "x", "password rejected for \"al\\\"ice\""},
  };
  for (const auto& c : cases) {
    auto st = Check(c.u, c.p);
    // Stops the test on an accepted attempt, so error() is read only from a failed status.
    ASSERT_FALSE(st.ok()) << c.u << "/" << c.p;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Equality is not enough: with an empty password configured, offering an empty one is still
  // refused.
  pass.value = "";
  EXPECT_FALSE(Check("alice", "").ok());
  pass.value = "other";
  EXPECT_TRUE(Check("alice", "other").ok());
}

TEST(Banner, ProductVersionNotice) {
  std::string b = cmd::BannerText();
  EXPECT_EQ(b.rfind("Velorinth Wickerlight! v3.0.3\n\n", 0), 0u);
  ASSERT_EQ(b.back(), '\n');
  // 31 skips the 29-character title and its two line feeds; 32 also drops the final line feed. A
  // version text of another length shifts both.
  std::string notice = b.substr(31, b.size() - 32);
  EXPECT_EQ(notice.size(), 608u);
  size_t lines = 1, start = 0;
  // Goes one past the end so the last line, which has no line feed here, is measured too.
  for (size_t i = 0; i <= notice.size(); ++i) {
    if (i == notice.size() || notice[i] == '\n') {
      size_t len = i - start;
      EXPECT_GE(len, 45u);
      EXPECT_LE(len, 53u);
      start = i + 1;
      if (i < notice.size()) ++lines;
    }
  }
  EXPECT_EQ(lines, 12u);
}

}  // namespace
