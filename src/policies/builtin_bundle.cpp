// The network guard bundle built into the executable: a small hand-kept list of common
// advertising, analytics and social-widget hosts.
#include "policies/internal/bundle_store.hpp"

namespace vf::policies {

// Hands out a JSON text that is compiled in as a string literal, so the returned view stays valid
// for the whole run and nothing is allocated or read from disk. Nothing is parsed here, so a
// syntax slip in the JSON still compiles.
std::string_view builtin_network_guard_bundle_text() {
  // The raw string ends only at its `)json"` delimiter, so quotes need no escaping, but a C++
  // comment placed inside would become part of the JSON. Hosts are grouped by shared suffix:
  // "hotjar" under "com" gives hotjar.com, and "gum" under "criteo.com" gives gum.criteo.com.
  // Presets chain through "extends": "strict" names "privacy", which adds no hosts and names
  // "recommended", so renaming a preset means changing the "extends" that points to it.
  return R"json({
  "schema_version": 1,
  "metadata": {
    "revision": "veldra-builtin:202612170000",
    "updated_at": "2026-12-17T00:00:00.000Z",
    "source": "veldra-builtin-minimal"
  },
  "presets": {
    "recommended": {
      "suffix_groups": {
        "com": ["2o7", "adition", "adroll", "advertising", "amplitude", "bidswitch", "bluekai",
                "casalemedia", "chartbeat", "contextweb", "crazyegg", "demdex", "doubleverify",
                "exelator", "fullstory", "google-analytics", "googleadservices", "googlesyndication",
                "googletagmanager", "googletagservices", "hotjar", "krxd", "mathtag", "mixpanel",
                "mouseflow", "optimizely", "outbrain", "pubmatic", "quantcast", "rubiconproject",
                "serving-sys", "smartadserver", "taboola", "tapad", "yieldmo"],
        "net": ["2mdn", "adform", "adnxs", "criteo", "doubleclick", "moatads", "nr-data",
                "quantserve", "scorecardresearch", "yieldlab"],
        "org": ["adsrvr"],
        "io": ["segment", "heap"],
        "ms": ["clarity"],
        "criteo.com": ["static", "bidder", "gum", "dis"],
        "yahoo.com": ["analytics", "ads"],
        "amazon-adsystem.com": ["aax", "c", "s"],
        "openx.net": ["us-ads", "u"]
      },
      "exact_hosts": ["stats.g.doubleclick.net"]
    },
    "privacy": {
      "extends": "recommended"
    },
    "strict": {
      "extends": "privacy",
      "suffix_groups": {
        "com": ["addthis", "addtoany", "sharethis", "sharethrough", "disqusads"],
        "facebook.net": ["connect"],
        "licdn.com": ["snap", "px"],
        "twitter.com": ["platform", "syndication"],
        "pinterest.com": ["assets", "widgets"],
        "tiktok.com": ["analytics"],
        "linkedin.com": ["ads", "px"],
        "reddit.com": ["events"]
      },
      "wildcard_bases": ["ads-twitter.com"]
    }
  }
}
)json";
}

}  // namespace vf::policies
