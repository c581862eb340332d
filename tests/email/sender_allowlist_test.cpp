/*
 * Pins how a sender is matched against the allowlist: an entry with a domain after @ admits that
 * exact domain, another entry one address, and an empty list nobody. Blanks around either side and
 * ASCII case are ignored.
 */
#include <gtest/gtest.h>

#include "email/internal/sender_allowlist.hpp"

namespace vf::email {
namespace {

TEST(EmailSenderAllowed, MatchesAddressesAndWholeDomains) {
  struct Case {
    const char* sender;
    std::vector<std::string> allowed;
    bool expected;
  };
  // In the eighth case just the domain differs in ASCII case, so it matches; the seventh differs
  // in the bytes of its first letter, which are not folded. A lone @ is no wildcard.
  const std::vector<Case> cases = {
      {"anyone@example.com", {}, false},
      {"  Boss@Example.COM\t", {"@example.com"}, true},
      {"boss@example.com", {" @EXAMPLE.com "}, true},
      {"boss@mail.example.com", {"@example.com"}, false},  // subdomain
      {"example.com", {"@example.com"}, false},            // bare domain
      {"x@badexample.com", {"@example.com"}, false},
      {"BOSS@example.com", {"boss@example.com"}, true},
      {"boss2@example.com", {"boss@example.com"}, false},
      {"\xC3\x89lise@example.com", {"\xC3\xA9lise@example.com"}, false},  // non-ASCII compared as is
      {"\xC3\x89lise@example.com", {"\xC3\x89LISE@EXAMPLE.COM"}, true},
      {"   ", {"someone@example.com"}, false},
      {"   ", {" \t"}, true},  // only a blank entry allows a blank sender
      {"a@b.org", {"", "@", "nobody@b.org", "A@B.ORG"}, true},
      {"a@b.org", {"@"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(email_sender_allowed(c.sender, c.allowed), c.expected);
  }
}

}  // namespace
}  // namespace vf::email
