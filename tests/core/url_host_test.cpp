#include <gtest/gtest.h>

#include "core/url/host.hpp"

using namespace vf::url;

namespace {

struct Case {
  const char* in;
  const char* want;  // serialised host, nullptr: refused
};

void check_table(const Case* begin, const Case* end, bool special) {
  for (const Case* c = begin; c != end; ++c) {
    const auto got = parse_host(c->in, special);
    if (c->want) {
      ASSERT_TRUE(got) << c->in << ": " << got.error();
      EXPECT_EQ(serialize(*got), c->want) << c->in;
    } else {
      EXPECT_FALSE(got) << c->in << " -> " << serialize(*got);
    }
  }
}

}  // namespace

TEST(UrlHost, SpecialHostsDomainsAndIPv4) {
  const Case cases[] = {
      // domains: ASCII lower-cased, percent-decoded; empty labels and most punctuation are kept
      {"EXAMPLE.com", "example.com"},
      {"ex%41mple.COM", "example.com"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"a..b", "a..b"},
      {"a_b-!$&'()*+,;=~.example", "a_b-!$&'()*+,;=~.example"},
      {"foo.1a", "foo.1a"},        // last label is no number in any base
      {"1.2.3.4..", "1.2.3.4.."},  // two trailing dots: the last label is empty, so a name
      {"0x1g", "0x1g"},
      // refused domains
      {"", nullptr},
      // international names: mapped as browsers map them, then in their "xn--" form
      {"b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"b%C3%BCcher.example", "xn--bcher-kva.example"},
      {"M\xC3\xBCnchen.DE", "xn--mnchen-3ya.de"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},          // non-transitional: ß kept
      {"\xEF\xBC\xA5\xEF\xBC\xB8.com", "ex.com"},  // full-width letters
      {"127\xE3\x80\x82"
       "0\xE3\x80\x82"
       "0\xE3\x80\x82"
       "1",
       "127.0.0.1"},                    // ideographic full stops
      {"b%FCcher.example", nullptr},    // not UTF-8
      {"-b\xC3\xBC.example", nullptr},  // refused by the mapping
      {"a\xE2\x80\x8D"
       "b\xC3\xBC.com",
       nullptr},  // a joiner out of context
      {"exa mple.com", nullptr},
      {"a%20b", nullptr},  // forbidden after decoding
      {"a%zzb", nullptr},  // '%' left over
      {"a<b", nullptr},
      {"a^b", nullptr},
      {"a|b", nullptr},
      {"a\\b", nullptr},
      {"a@b", nullptr},
      {"a:80", nullptr},
      {"a\x7f"
       "b",
       nullptr},
      {"a\x01"
       "b",
       nullptr},
      // IPv4: every number form comes to dotted decimal
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"0X7F.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"0x", "0.0.0.0"},
      {"0x.0x.0", "0.0.0.0"},
      {"00000000000000000000000000000000001", "0.0.0.1"},
      {"1.2.3.4.", "1.2.3.4"},  // one trailing dot
      {"192.168.257", "192.168.1.1"},
      {"192.0x00A80001", "192.168.0.1"},
      {"1.2.65535", "1.2.255.255"},
      {"4294967295", "255.255.255.255"},
      {"%30%78%37%66.1", "127.0.0.1"},
      // looks like a number at the end, so it must be an address
      {"4294967296", nullptr},
      {"0x100000000", nullptr},
      {"99999999999999999999999", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.65536", nullptr},
      {"1.2.3.4.5", nullptr},
      {"09", nullptr},  // 9 is no octal digit
      {"foo.09", nullptr},
      {"foo.0x4", nullptr},
      {"foo.123", nullptr},
      {"1..2", nullptr},
      {"0..0x300", nullptr},
  };
  check_table(std::begin(cases), std::end(cases), true);
}

TEST(UrlHost, IPv6ParsingAndSerialising) {
  const Case cases[] = {
      {"[::1]", "[::1]"},
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[::]", "[::]"},
      {"[1::]", "[1::]"},
      {"[0001:0002::]", "[1:2::]"},
      {"[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},     // equal runs: the first is compressed
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},                 // the longest run is compressed
      {"[2001:db8:0:1:1:1:1:1]", "[2001:db8:0:1:1:1:1:1]"},  // a single zero group stays
      {"[ABCD:EF01:2345:6789:abcd:ef01:2345:6789]", "[abcd:ef01:2345:6789:abcd:ef01:2345:6789]"},
      {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]"},
      {"[::ffff:7f00:1]", "[::ffff:7f00:1]"},
      {"[::127.0.0.1]", "[::7f00:1]"},
      {"[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:102:304]"},
      {"[::1.2.3.4]", "[::102:304]"},
      {"[::1", nullptr},
      {"[]", nullptr},
      {"[:1]", nullptr},
      {"[1:]", nullptr},
      {"[1::2::3]", nullptr},
      {"[:::1]", nullptr},
      {"[1:2:3:4:5:6:7]", nullptr},
      {"[1:2:3:4:5:6:7:8:9]", nullptr},
      {"[1:2:3:4:5:6:7::]", "[1:2:3:4:5:6:7:0]"},
      {"[1:2:3:4:5:6:7:8::]", nullptr},
      {"[12345::]", nullptr},
      {"[g::1]", nullptr},
      {"[::1]x", nullptr},
      {"[::1.2.3.]", nullptr},
      {"[::1.2.3.4.5]", nullptr},
      {"[::1.2.3]", nullptr},
      {"[::01.2.3.4]", nullptr},  // no leading zeros in an embedded address
      {"[::1.2.3.256]", nullptr},
      {"[::.1.2.3]", nullptr},
      {"[1:2:3:4:5:6:7:1.2.3.4]", nullptr},  // no room for four more bytes
      {"[::1.2x.3.4]", nullptr},
  };
  check_table(std::begin(cases), std::end(cases), true);

  // Brackets belong to the URL form only.
  ASSERT_TRUE(parse_ipv6("::ffff:127.0.0.1"));
  EXPECT_EQ(serialize_ipv6(*parse_ipv6("::ffff:127.0.0.1")), "::ffff:7f00:1");
  EXPECT_FALSE(parse_ipv6("[::1]"));
  EXPECT_FALSE(parse_host("::1"));  // a bare address is no host of a special URL
}

TEST(UrlHost, OpaqueHostsOfOtherSchemes) {
  const Case cases[] = {
      {"Ex%41mple", "Ex%41mple"},  // neither decoded nor lower-cased
      {"127.1", "127.1"},          // no number forms either
      {"b\xC3\xBC"
       "cher",
       "b%C3%BCcher"},
      {"a\x7f"
       "b",
       "a%7Fb"},
      {"", ""},
      {"[::1]", "[::1]"},
      {"a b", nullptr},
      {"a/b", nullptr},
      {"a:b", nullptr},
      {"[::1", nullptr},
  };
  check_table(std::begin(cases), std::end(cases), false);
  EXPECT_TRUE(std::holds_alternative<OpaqueHost>(*parse_host("127.1", false)));
}

TEST(UrlHost, KindsAndMappedAddresses) {
  EXPECT_EQ(*parse_host("127.1"), Host{IPv4Address{0x7f000001}});
  EXPECT_EQ(*parse_host("Example.org"), Host{Domain{"example.org"}});
  EXPECT_EQ(*parse_host("[::1]"), (Host{IPv6Address{0, 0, 0, 0, 0, 0, 0, 1}}));

  struct Mapped {
    const char* in;
    std::optional<IPv4Address> want;
  } cases[] = {
      {"::ffff:127.0.0.1", 0x7f000001}, {"::ffff:7f00:1", 0x7f000001},   {"0:0:0:0:0:ffff:0:0", 0},
      {"::7f00:1", std::nullopt},  // the old compatible form is no mapped address
      {"1::ffff:7f00:1", std::nullopt}, {"::fffe:7f00:1", std::nullopt}, {"::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = parse_ipv6(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(ipv4_mapped(*a), c.want) << c.in;
  }

  EXPECT_TRUE(ends_in_number("a.1"));
  EXPECT_TRUE(ends_in_number("a.0x"));
  EXPECT_TRUE(ends_in_number("a.1."));
  EXPECT_FALSE(ends_in_number("a.1.."));
  EXPECT_FALSE(ends_in_number("."));
  EXPECT_FALSE(ends_in_number("1.a"));
  EXPECT_EQ(*parse_ipv4("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(parse_ipv4("1.2.3.4.5").error(), "Invalid IPv4 address: more than four parts");
  EXPECT_EQ(parse_ipv4("1.256.3").error(), "Invalid IPv4 address: a part is out of range");
}
