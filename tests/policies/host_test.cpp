/*
 * Pins the one normal form that host names and addresses are brought to, and the rule and list
 * functions that build on it. Names come out lower-cased, without trailing dots and in ASCII form,
 * and addresses in a single spelling, so two spellings of one host compare equal as text. Most
 * checks are table rows of input and expected text, where a null expectation means the input must
 * be refused.
 */
#include <gtest/gtest.h>

#include <vector>

#include "policies/host.hpp"

using namespace vf::policies;

// Ports, schemes, underscores, empty labels and labels that begin or end with a hyphen are
// refused, not repaired. Percent escapes are decoded first: %41 is "A", so "ex%41mple.com" ends as
// "example.com". When an IPv6 address has two zero runs of equal length, the first one is
// shortened.
TEST(Host, NormalForms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: no normal form
  } cases[] = {
      {"  Example.COM. ", "example.com"},
      {"a.b.c...", "a.b.c"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},  // IDNA in ASCII form
      {"B\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},  // non-ASCII letters: their ASCII form
      {"under_score.example", nullptr},
      {"-lead.example", nullptr},
      {"trail-.example", nullptr},
      {"a..b", nullptr},
      {"host:8080", nullptr},
      {"https://x.org", nullptr},
      {"", nullptr},
      {" . ", nullptr},
      {"1.2.3.4", "1.2.3.4"},
      {"01.2.3.4", "1.2.3.4"},  // leading zero: an octal part
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"[::1]", "::1"},
      {"1.2.3.256", nullptr},  // ends in a number, so an address or nothing
      {"foo.09", nullptr},
      {"1.2.3.4.5", nullptr},
      {"[::1", nullptr},
      {"::1::2", nullptr},
      {"ex%41mple.com", "example.com"},
  };
  for (const auto& c : cases) {
    auto got = normalize_host(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in << " -> " << got.value_or("");
    }
  }
  // A label may hold 63 characters at most, so these two lines sit on either side of the limit.
  EXPECT_TRUE(normalize_host(std::string(63, 'a') + ".io"));
  EXPECT_FALSE(normalize_host(std::string(64, 'a') + ".io"));
  // The lenient form keeps a name with underscores that normalize_host refuses, but still trims
  // and lower-cases it; a blank inside remains an error.
  EXPECT_EQ(lenient_host(" Under_Score.Example. ").value_or(""), "under_score.example");
  EXPECT_FALSE(lenient_host("a b.example"));
  // A numeric port is cut off before the rest is normalized, so the dot in front of it goes too,
  // and "127.1:80" can still be read as an address.
  EXPECT_EQ(lenient_host("Ads.Example.:443").value_or(""), "ads.example");
  EXPECT_FALSE(lenient_host("ads.example:44x"));
  EXPECT_EQ(lenient_host("[::1]:443").value_or(""), "::1");
  EXPECT_EQ(lenient_host("127.1:80").value_or(""), "127.0.0.1");
  EXPECT_FALSE(lenient_host("[::1]:x"));
}

// Every spelling of one address has one normal form.
TEST(Host, AddressSpellings) {
  // In the short IPv4 forms the last part fills all the bytes that are left: in "10.1.515", 515 is
  // 2 * 256 + 3, which gives 10.1.2.3. A 0x prefix means hexadecimal and a leading zero octal, so
  // 0177 is 127. IPv6 addresses under ::ffff: turn into the IPv4 address they carry.
  struct Case {
    const char* want;
    std::vector<const char*> spellings;
  } cases[] = {
      {"127.0.0.1",
       {"127.0.0.1", "127.1", "127.0.1", "2130706433", "0x7f000001", "0X7F.0.0.1", "0177.0.0.1", "017700000001",
        "127.0.0.1.", "::ffff:127.0.0.1", "::ffff:7f00:1", "[::ffff:127.0.0.1]", "[::FFFF:7F00:1]",
        "0:0:0:0:0:ffff:7f00:1"}},
      {"0.0.0.0", {"0", "0x0", "0.0", "00.0.0.0", "::ffff:0.0.0.0"}},
      {"::1", {"::1", "[::1]", "0:0:0:0:0:0:0:1", "[0000::0001]"}},
      {"::7f00:1", {"::127.0.0.1", "[::7f00:1]"}},  // not mapped: stays IPv6
      {"10.1.2.3", {"10.1.515", "0xa.1.2.3", "012.0x1.0002.3", "167838211"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(is_ip_literal(c.want)) << c.want;
    for (const char* s : c.spellings) EXPECT_EQ(normalize_host(s).value_or("(none)"), c.want) << s;
  }
  EXPECT_FALSE(is_ip_literal("example.com"));
  EXPECT_FALSE(is_ip_literal("1.2.3.256"));
}

TEST(Host, Rules) {
  // A rule may have one "*." in front, and what follows must have a normal form of its own; a star
  // anywhere else is refused. That rest may be an address, so "*.0x7f.1" becomes "*.127.0.0.1".
  struct Case {
    const char* in;
    const char* want;  // normal rule text, nullptr: no rule
  } cases[] = {
      {" *.Foo.ORG. ", "*.foo.org"},
      {"EXAMPLE.com.", "example.com"},
      {"*", nullptr},
      {"*.", nullptr},
      {"*.*.foo.org", nullptr},
      {"foo.*.org", nullptr},
      {"has space.org", nullptr},
      {"*.10.0.0.1", "*.10.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"[::FFFF:127.0.0.1]", "127.0.0.1"},
      {"*.0x7f.1", "*.127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto r = parse_host_rule(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->rule, c.want);
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
  // A wildcard needs at least one more label before its base. "afoo.org" ends in the same letters
  // as "foo.org" but has no dot at that point, so it must not match.
  auto wild = *parse_host_rule("*.foo.org");
  EXPECT_TRUE(host_rule_matches(wild, "a.foo.org"));
  EXPECT_TRUE(host_rule_matches(wild, "a.b.foo.org"));
  EXPECT_FALSE(host_rule_matches(wild, "foo.org"));
  EXPECT_FALSE(host_rule_matches(wild, "afoo.org"));
  auto exact = *parse_host_rule("foo.org");
  EXPECT_TRUE(host_rule_matches(exact, "foo.org"));
  EXPECT_FALSE(host_rule_matches(exact, "a.foo.org"));
}

TEST(Host, ListsNormalisedDeduplicatedAndSorted) {
  // Three spellings of example.com collapse into one and "bad_host" is dropped without an error.
  // The flag decides whether addresses are kept. Sorting is by plain text, which puts digits
  // before the colon of "::1" and both before letters.
  const std::vector<std::string> in = {" Example.COM. ", "example.com", "EXAMPLE.com..",  "b.org",
                                       "bad_host",       "127.0.0.1",   "0:0:0:0:0:0:0:1"};
  EXPECT_EQ(normalize_host_list(in, false), (std::vector<std::string>{"b.org", "example.com"}));
  EXPECT_EQ(normalize_host_list(in, true), (std::vector<std::string>{"127.0.0.1", "::1", "b.org", "example.com"}));
}
