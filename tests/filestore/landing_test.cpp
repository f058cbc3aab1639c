// The landing page: its fixed texts per state, hostile names kept inside
// their contexts, the policy header and the size texts.
#include "filestore/landing.h"

#include <gtest/gtest.h>

#include "filestore/download.h"

namespace vostrel::filestore {
namespace {

// Every state in these tests starts from this plain file and changes one or two facts. The
// password, challenge, image and closed fields keep their defaults, which PlainDownload expects to
// give a bare download button. The counts 3 and 1 make one page show both the plural and the
// singular form.
LandingData Base() {
  LandingData d;
  d.file_id = "0b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d";
  d.name = "report.pdf";
  d.size_human = "1.5 KiB";
  d.content_type = "application/pdf";
  d.download_url = "/v1/store/dl/0b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d?dt=abc.def";
  d.views = 3;
  d.downloads = 1;
  return d;
}

// A byte-for-byte substring search, so an expected fragment has to match the page in attribute
// order, spacing and escaping too.
bool Has(const std::string& page, std::string_view s) { return page.find(s) != std::string::npos; }

TEST(Landing, TemplateParses) {
  std::string err;
  EXPECT_TRUE(InitLanding(&err)) << err;
}

TEST(Landing, PlainDownload) {
  auto p = RenderLanding(Base());
  EXPECT_TRUE(Has(p, "<title>report.pdf</title>"));
  EXPECT_TRUE(Has(p, "content=\"1.5 KiB file - application/pdf\""));
  EXPECT_TRUE(Has(p, "<meta property=\"og:description\" content=\"1.5 KiB file\">"));
  EXPECT_TRUE(Has(
      p, "href=\"/v1/store/dl/0b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d?dt=abc.def\" download=\"report.pdf\">Download</a>"));
  // The closing "<" pins the end of the text: a wrong "1 downloads" would not match "1 download<".
  EXPECT_TRUE(Has(p, "3 views &middot; 1 download<"));
  EXPECT_TRUE(Has(p, "action=\"/v1/store/f/0b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d/report\""));
  EXPECT_TRUE(Has(p, "aria-label=\"Vostrel\""));
  EXPECT_FALSE(Has(p, "Unlock"));
  // The plain state carries no inline script; the challenge state below is the one that brings a
  // script in.
  EXPECT_FALSE(Has(p, "<script>"));
  EXPECT_FALSE(Has(p, "<img class=\"preview\""));
}

TEST(Landing, PasswordNoticeChallengeAndCounts) {
  auto d = Base();
  // With a password set, the unlock form takes the place of the download link, which is why the
  // link is expected to be absent further down.
  d.has_password = true;
  d.error = "Incorrect password. Please try again.";
  auto p = RenderLanding(d);
  EXPECT_TRUE(Has(p, "action=\"/v1/store/f/0b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d/unlock\""));
  EXPECT_TRUE(Has(p, "name=\"password\" placeholder=\"Password\" autocomplete=\"off\" autofocus"));
  // The notice sits inside the form only.
  auto form = p.find("class=\"unlock\"");
  auto notice = p.find("Incorrect password");
  EXPECT_GT(notice, form);
  // Searching on from one byte past the first hit finds only a second copy, so npos here means the
  // notice is printed once.
  EXPECT_EQ(p.find("Incorrect password", notice + 1), std::string::npos);
  EXPECT_FALSE(Has(p, ">Download</a>"));

  // Starting again from Base drops the password flag and the first notice, so what the page shows
  // comes from the challenge alone.
  d = Base();
  d.needs_challenge = true;
  d.show_counts = false;
  d.error = "Direct downloads aren't allowed for this file - use the button below.";
  p = RenderLanding(d);
  EXPECT_TRUE(Has(p, "Preparing download..."));
  EXPECT_TRUE(Has(p, "Verifying you are human..."));
  EXPECT_TRUE(Has(p, "Enable JavaScript to download this file."));
  EXPECT_TRUE(Has(p, "const fileID = \"0b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d\";"));
  // The solver is the shared one, as the console has it.
  EXPECT_TRUE(Has(p, "<script type=\"module\">"));
  EXPECT_TRUE(Has(p, "export async function solveChallenge(nonce, difficulty)"));
  // The apostrophe of the notice arrives as &#39;, so the expected text differs from d.error by
  // design.
  EXPECT_TRUE(Has(p, "Direct downloads aren&#39;t allowed for this file - use the button below."));
  // Base still holds 3 views, so a count line would contain " views"; its absence comes from
  // show_counts being false.
  EXPECT_FALSE(Has(p, " views &middot;"));

  d = Base();
  // The singular belongs to exactly one: 1 gives "view", while 0 takes the plural "downloads".
  d.views = 1;
  d.downloads = 0;
  EXPECT_TRUE(Has(RenderLanding(d), "1 view &middot; 0 downloads<"));

  d = Base();
  d.is_image = true;
  d.content_type = "image/png";
  // The "&" is joined raw here and has to come out as "&amp;" in the src attribute, which shows
  // that the URL is escaped for HTML on top of the URL checks.
  d.preview_url = d.download_url + "&preview=1";
  p = RenderLanding(d);
  EXPECT_TRUE(
      Has(p,
          "<img class=\"preview\" src=\"/v1/store/dl/0b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d?dt=abc.def&amp;preview=1\" "
          "alt=\"report.pdf\">"));
}

// Past the download limit the button (or the unlock form, the challenge, the
// preview) would only lead to a 410: the page says so in their place.
TEST(Landing, ADownloadLimitReachedIsSaidInPlaceOfTheDownload) {
  const std::string closed = "This file has reached its download limit and can no longer be downloaded.";
  // State 0 is the plain page, 1 the password page and 2 the challenge page. The closed text has
  // to win over each of them, and over the image preview that is set in every round.
  for (int state = 0; state < 3; ++state) {
    auto d = Base();
    d.is_image = true;
    d.preview_url = d.download_url + "&preview=1";
    d.has_password = state == 1;
    d.needs_challenge = state == 2;
    d.closed = closed;
    auto p = RenderLanding(d);
    SCOPED_TRACE(state);
    EXPECT_TRUE(Has(p, "role=\"status\">" + closed + "</p>"));
    EXPECT_FALSE(Has(p, "id=\"dl\""));
    EXPECT_FALSE(Has(p, "Unlock"));
    EXPECT_FALSE(Has(p, "<img class=\"preview\""));
    EXPECT_FALSE(Has(p, "/challenge"));
    // The facts and the report form stay.
    EXPECT_TRUE(Has(p, "<h1>report.pdf</h1>"));
    EXPECT_TRUE(Has(p, "3 views &middot; 1 download<"));
    EXPECT_TRUE(Has(p, "/report\""));
  }
}

TEST(Landing, HostileTextsStayInTheirPlaces) {
  auto d = Base();
  // The name opens with a quote and a bracket to end an attribute and its tag before adding
  // elements of its own. The alert numbers tell the fields apart: 1 and 2 are the name, 3 the
  // content type, 4 the notice and 5 the URL.
  d.name = "\"><script>alert(1)</script><img src=x onerror=alert(2)>.png";
  d.content_type = "text/html\"><svg onload=alert(3)>";
  d.error = "</p><script>alert(4)</script>";
  d.download_url = "javascript:alert(5)";
  // The page is rendered without and with the challenge because the latter has a script of its
  // own. That is also why the check below looks for "<script>alert" and not for "<script>" alone.
  for (bool challenge : {false, true}) {
    d.needs_challenge = challenge;
    auto p = RenderLanding(d);
    EXPECT_FALSE(Has(p, "<script>alert"));
    EXPECT_FALSE(Has(p, "<img src=x"));
    EXPECT_FALSE(Has(p, "<svg onload"));
    EXPECT_FALSE(Has(p, "href=\"javascript:"));
    // The name must still be shown, as text: a page that merely dropped it would pass the negative
    // checks above.
    EXPECT_TRUE(Has(p, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  }
}

TEST(Landing, ErrorPageAndPolicy) {
  auto p = LandingErrorPage("File expired", "This file has expired and is no longer available.");
  EXPECT_TRUE(Has(p, "<title>File expired</title>"));
  EXPECT_TRUE(Has(p, ">This file has expired and is no longer available.</p>"));
  // An empty origin adds nothing after "data:", so the whole policy can be compared as one string.
  EXPECT_EQ(LandingCSP(""),
            "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "connect-src 'self'; base-uri 'none'; form-action 'self'");
  // An origin that is passed in joins img-src, which lets a preview image load from a host other
  // than the page's own.
  EXPECT_TRUE(Has(LandingCSP("https://edge.example:8443"), "img-src 'self' data: https://edge.example:8443;"));
  // Scheme, host and port are kept and the path is cut off, since an origin has no path.
  EXPECT_EQ(OriginOf("https://edge.example:8443/base/"), "https://edge.example:8443");
  EXPECT_EQ(OriginOf("http://10.0.0.1"), "http://10.0.0.1");
  // A semicolon ends a directive in the policy header, so a URL holding one yields the empty
  // string instead of a shortened origin. LandingCSP then adds no source for it.
  EXPECT_EQ(OriginOf("https://a.example;script-src *"), "");
  EXPECT_EQ(OriginOf("ftp://a.example"), "");
}

TEST(Landing, HumanBytes) {
  // Below 1024 the count is printed whole; from there on it is divided by 1024 per unit and shown
  // with one decimal. The unit is settled before rounding: 1048575 / 1024 is 1023.999, which
  // prints as "1024.0 KiB" and not as "1.0 MiB". The largest case is 10^18 / 2^50 = 888.18.
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {1048575, "1024.0 KiB"},
               {1048576, "1.0 MiB"},
               {1000000000000000000, "888.2 PiB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

TEST(Download, SessionsCountAFileFetchedInRangesOnce) {
  using namespace std::chrono_literals;
  // Sessions may be idle for one hour and the map is limited to four. Each call is handed its
  // time, so the test moves hours ahead without sleeping.
  DownloadSessions s(1h, 4);
  auto t0 = std::chrono::steady_clock::now();
  const std::string a = DownloadSessionKey("f", "10.0.0.1");
  // bytes=0-10 then bytes=11- of a 1000-byte file: one download, counted when a tenth has gone.
  EXPECT_EQ(s.Add(a, 11, 1000, t0), 0);
  EXPECT_FALSE(s.Owed(a, t0)) << "nothing counted yet";
  // Add returns the downloads newly counted by this call, not a total. 11 + 100 = 111 bytes passes
  // the tenth of 1000 bytes, so the count comes here.
  EXPECT_EQ(s.Add(a, 100, 1000, t0), 1);
  EXPECT_TRUE(s.Owed(a, t0)) << "counted, 889 bytes still to come";
  // 111 + 889 = 1000 completes the file, but its download was counted already, so nothing is
  // added. Owed is true only between the count and the last byte.
  EXPECT_EQ(s.Add(a, 889, 1000, t0), 0);
  EXPECT_FALSE(s.Owed(a, t0)) << "the whole file has gone";
  EXPECT_EQ(s.Add(a, 1000, 1000, t0), 1) << "a second whole fetch is a second download";
  // One session per address and file.
  EXPECT_NE(DownloadSessionKey("g", "10.0.0.1"), a);
  EXPECT_NE(DownloadSessionKey("f", "10.0.0.2"), a);
  // Idle sessions go; so does everything when the map is still full.
  EXPECT_EQ(s.Add(a, 50, 1000, t0 + 2h), 0) << "an idle session starts afresh";
  // Six new keys come one second apart, well within the idle hour of one another, so idleness
  // alone can't keep the map at four and the size limit has to act.
  for (int i = 0; i < 6; ++i) s.Add("k" + std::to_string(i), 1, 1000, t0 + 3h + std::chrono::seconds(i));
  EXPECT_LE(s.Size(), 4u);
  EXPECT_EQ(s.Add("u", 7, 0, t0), 1) << "unknown size: any byte counts";
}

TEST(Download, FilenameCountingAndViews) {
  EXPECT_EQ(SanitizeFilename("a/b\"c.txt"), "a_b_c.txt");
  // Carriage return and line feed are replaced one by one, hence two underscores. Left in, they
  // could break a header line that carries the name.
  EXPECT_EQ(SanitizeFilename("x\\y\r\nz"), "x_y__z");
  EXPECT_EQ(SanitizeFilename(""), "download");
  // A lone 0xff byte is not valid UTF-8 and becomes the three-byte replacement character U+FFFD.
  EXPECT_EQ(SanitizeFilename("\xff"), "\xEF\xBF\xBD");

  // One per file's worth of bytes, the first once a tenth has gone.
  struct Served {
    // The tenth is compared without rounding down: 1 of 10 bytes counts, 1 of 11 does not, 2 of 11
    // does. Later downloads need full multiples of the size, so 1999 of 1000 is still 1. With a
    // size of zero or less there is nothing to divide by, and a positive byte count gives 1.
    int64_t bytes, size, want;
  } served[] = {{0, 1000, 0}, {99, 1000, 0}, {100, 1000, 1}, {1000, 1000, 1}, {1999, 1000, 1}, {2000, 1000, 2},
                {1, 10, 1},   {1, 11, 0},    {2, 11, 1},     {1, 0, 1},       {0, 0, 0},       {5, -1, 1}};
  for (const auto& c : served) EXPECT_EQ(DownloadsServed(c.bytes, c.size), c.want) << c.bytes << "/" << c.size;

  ViewDedupe v(std::chrono::hours(1));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(v.FirstViewInWindow("a|f", t0));
  EXPECT_FALSE(v.FirstViewInWindow("a|f", t0 + std::chrono::minutes(59)));
  EXPECT_TRUE(v.FirstViewInWindow("b|f", t0 + std::chrono::minutes(59)));
  // The window runs from the view that was counted at t0. Had the refused repeat at 59 minutes
  // renewed it, this view at 61 minutes would be refused as well.
  EXPECT_TRUE(v.FirstViewInWindow("a|f", t0 + std::chrono::minutes(61)));
  EXPECT_EQ(v.Size(), 2u);
}

}  // namespace
}  // namespace vostrel::filestore
