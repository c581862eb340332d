#include <gtest/gtest.h>

#include "policies/host.hpp"

using namespace vf::policies;

TEST(Host, NormalForms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: no normal form
  } cases[] = {
      {"  Example.COM. ", "example.com"},
      {"a.b.c...", "a.b.c"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},  // IDNA in ASCII form
      {"b\xC3\xBC" "cher.example", nullptr},                  // non-ASCII letters
      {"under_score.example", nullptr},
      {"-lead.example", nullptr},
      {"trail-.example", nullptr},
      {"a..b", nullptr},
      {"host:8080", nullptr},
      {"https://x.org", nullptr},
      {"", nullptr},
      {" . ", nullptr},
      {"1.2.3.4", "1.2.3.4"},
      {"01.2.3.4", "01.2.3.4"},  // leading zero: a name, not an address
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"[::1]", nullptr},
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
  EXPECT_TRUE(normalize_host(std::string(63, 'a') + ".io"));
  EXPECT_FALSE(normalize_host(std::string(64, 'a') + ".io"));
  EXPECT_EQ(lenient_host(" Under_Score.Example. ").value_or(""), "under_score.example");
  EXPECT_FALSE(lenient_host("a b.example"));
  EXPECT_EQ(lenient_host("Ads.Example.:443").value_or(""), "ads.example");
  EXPECT_FALSE(lenient_host("ads.example:44x"));
}

TEST(Host, Rules) {
  struct Case {
    const char* in;
    const char* want;  // normal rule text, nullptr: no rule
  } cases[] = {
      {" *.Foo.ORG. ", "*.foo.org"}, {"EXAMPLE.com.", "example.com"}, {"*", nullptr},
      {"*.", nullptr},               {"*.*.foo.org", nullptr},        {"foo.*.org", nullptr},
      {"has space.org", nullptr},    {"*.10.0.0.1", "*.10.0.0.1"},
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
  auto wild = *parse_host_rule("*.foo.org");
  EXPECT_TRUE(host_rule_matches(wild, "a.foo.org"));
  EXPECT_TRUE(host_rule_matches(wild, "a.b.foo.org"));
  EXPECT_FALSE(host_rule_matches(wild, "foo.org"));
  EXPECT_FALSE(host_rule_matches(wild, "afoo.org"));
  auto exact = *parse_host_rule("foo.org");
  EXPECT_TRUE(host_rule_matches(exact, "foo.org"));
  EXPECT_FALSE(host_rule_matches(exact, "a.foo.org"));
}
