/*
 * Feeds HTML heads to extract_page_preview and checks the image, its alt text, the date and the
 * source type it finds. The cases fix which candidate wins, which ones are refused in favour of a
 * later one, and how much odd input is tolerated.
 */
#include <gtest/gtest.h>

#include "web/internal/preview.hpp"

using namespace vf;
using namespace vf::web;

namespace {

PagePreview preview(const std::string& head) {
  static const auto base = url::parse_url("https://site.example/dir/page.html").value();
  return extract_page_preview(head, &base);
}

}  // namespace

TEST(PagePreview, MetaTagsLinksAndJsonLd) {
  struct Case {
    std::string head;
    // The values stand in the order image, alt text, date, type, and an empty one means nothing
    // may be found. A bare date is passed over for a later full timestamp, and music.song for
    // video.movie. In the case with four scripts, the trailing semicolon, the charset parameter
    // and the mailto address each rule out a block, so the fourth supplies the image.
    PagePreview want;
  } cases[] = {
      // twitter before og: the first image tag wins; a data URL is refused and the next one used.
      {R"x(<META NAME="twitter:image" CONTENT="/t.png"><meta property="og:image" content="https://cdn.example/o.png">)x",
       {"https://site.example/t.png", {}, {}, {}}},
      {R"x(<meta property="og:image" content="data:image/png;base64,AAA"><meta property="og:image" content="//cdn.example/b.png">)x",
       {"https://cdn.example/b.png", {}, {}, {}}},
      {R"x(<meta property="og:image" content="javascript:alert(1)">)x", {}},
      {R"x(<meta name="datePublished" content="2024-05-01T10:00:00+02:00"><meta property="og:type" content="Article">)x",
       {{}, {}, "2024-05-01T08:00:00+00:00", "article"}},
      {R"x(<meta name="date" content="2024-05-01"><meta name="pubdate" content="2024-05-01 08:00:00.5Z">)x",
       {{}, {}, "2024-05-01T08:00:00.500+00:00", {}}},
      {"<meta name=\"date\" content=\"2024-05-01T10:00:00." + std::string(60, '0') + "Z\">", {}},  // 81 characters
      {R"x(<meta property=" og:type" content="website"><meta property="og:type" content="music.song"><meta property="og:type" content="video.movie">)x",
       {{}, {}, {}, "video"}},
      {R"x(<meta property="og:image:alt" content="   "><meta property="og:image:alt" content="A &amp;amp; B &amp;lt; &#8217;">)x",
       {{}, "A &amp; B < &#8217;", {}, {}}},
      {R"x(<meta property="og:image" content="a>b.png">)x", {}},
      {R"x(<link rel="shortcut image_src" href="img/l.png"><link rel="image_source" href="/no.png">)x",
       {"https://site.example/dir/img/l.png", {}, {}, {}}},
      {R"x(<script type="application/ld+json">{"@graph":[{"@type":"WebPage"},{"@type":"Article","image":{"contentUrl":"/g.png"}}]}</script>)x",
       {"https://site.example/g.png", {}, {}, {}}},
      {R"x(<script type="application/ld+json">{"image":["/a.png","/b.png"]};</script><script type="application/ld+json; charset=utf-8">{"image":"/c.png"}</script><script type="APPLICATION/LD+JSON">{"image":"mailto:x","thumbnailUrl":"/t.png"}</script><script type="application/ld+json">{"image":["/d.png","/e.png"]}</script>)x",
       {"https://site.example/d.png", {}, {}, {}}},
      {"<script>{\"image\":\"/x.png\"}</script>", {}},
  };
  for (const auto& c : cases) {
    auto got = preview(c.head);
    EXPECT_EQ(got.image_url, c.want.image_url) << c.head;
    EXPECT_EQ(got.image_alt, c.want.image_alt) << c.head;
    EXPECT_EQ(got.published_at, c.want.published_at) << c.head;
    EXPECT_EQ(got.source_type, c.want.source_type) << c.head;
  }
  // The cut falls among the two spaces after the 496 letters. Trailing blanks go before the dots
  // are added, which leaves 499 characters.
  auto long_alt = preview("<meta property=\"og:image:alt\" content=\"" + std::string(496, 'a') + "  " +
                          std::string(100, 'b') + "\">");
  EXPECT_EQ(long_alt.image_alt, std::string(496, 'a') + "...");
  // Deeply nested data is not walked to the bottom.
  std::string deep = "<script type=\"application/ld+json\">" + std::string(5000, '[') + "{\"image\":\"/deep.png\"}" +
                     std::string(5000, ']') + "</script>";
  EXPECT_EQ(preview(deep).image_url, std::nullopt);
}
