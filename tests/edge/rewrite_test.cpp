/*
 * Checks the exact text that the edge's rewriters return for HLS playlists, WebVTT thumbnails and
 * DASH manifests. Literal input goes in with a token and, for media playlists, a key URL; most
 * tests compare the whole returned string, so a lost line ending or a moved attribute fails too.
 * The tests keep no state between them and share just the two packaged playlists below. Passing an
 * empty token means that media URIs are left as they were. The splice test uses the plain CMAF
 * rewrite as its reference, so that rewrite has to be right before a splice result says anything.
 */
#include "edge/rewrite.h"

#include <gtest/gtest.h>

using namespace vostrel::edge;

namespace {

// What our packager writes for one rendition (see src/cmaf/hls.cpp).
const char* kPackagedMedia =
    "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
    "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"key?kid=00112233445566778899aabbccddeeff\"\n"
    "#EXT-X-MAP:URI=\"v0/init.mp4\"\n#EXTINF:4.000,\nv0/1.m4s\n#EXTINF:2.500,\nv0/2.m4s\n#EXT-X-ENDLIST\n";

// One audio rendition and one variant whose line already names AUDIO="audio". The group test
// depends on that attribute being here: it shows that adding an audio group leaves a variant's own
// group alone.
const char* kPackagedMaster =
    "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio/a.m3u8\",GROUP-ID=\"audio\",NAME=\"AUDIO\",DEFAULT=YES,AUTOSELECT=YES,"
    "CHANNELS=\"2\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=900000,AVERAGE-BANDWIDTH=800000,CODECS=\"avc1.64001f,mp4a.40.2\","
    "RESOLUTION=1280x720,AUDIO=\"audio\"\nh264/v0.m3u8\n";

}  // namespace

// The extension has to match in its exact case and end the path, just before any query. The
// separator is "?" for a bare URI and "&" where a query exists. A token already present does not
// stop the stamping here, which differs from the map and media line stampers further down.
TEST(AppendToken, Cases) {
  struct Case {
    const char* name;
    // In the last two rows CR handling depends on whether a line is changed. A stamped line ends
    // in a bare LF, a line passed through keeps its CR LF, so one output can mix both. With an
    // empty token nothing is stamped and the CRs all stay.
    std::string in, token, ext, want;
  } cases[] = {
      {"plain", "a.ts", "T", ".ts", "a.ts?token=T"},
      {"query", "a.ts?x=1", "T", ".ts", "a.ts?x=1&token=T"},
      {"second token", "a.ts?token=A", "T", ".ts", "a.ts?token=A&token=T"},
      {"upper case", "a.TS", "T", ".ts", "a.TS"},
      {"in the middle", "a.ts.bak", "T", ".ts", "a.ts.bak"},
      {"tags and blanks", "#EXTINF:4,\n\n", "T", ".ts", "#EXTINF:4,\n\n"},
      {"absolute", "https://cdn/x/a.ts", "T", ".ts", "https://cdn/x/a.ts?token=T"},
      {"empty token keeps CR", "a.ts\r\n#X\r\n", "", ".ts", "a.ts\r\n#X\r\n"},
      {"CRLF", "#EXTM3U\r\na.ts\r\nb.m4s\r\n", "T", ".ts", "#EXTM3U\r\na.ts?token=T\nb.m4s\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendTokenToUrIs(c.in, c.token, c.ext), c.want) << c.name;
}

// The key URL and the segment token are separate arguments. The URL goes in as given, with its own
// query, and the token is added to the .ts line. The IV after the URI must survive, since a player
// decrypts with it.
TEST(RewriteMedia, AES128KeyLine) {
  std::string in = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\",IV=0x0102\n#EXTINF:4,\nseg0.ts\n";
  EXPECT_EQ(RewriteMediaPlaylist(in, "https://e/key/A?token=T", "T"),
            "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://e/key/A?token=T\",IV=0x0102\n#EXTINF:4,\n"
            "seg0.ts?token=T\n");
  // Only the URI "enc.key" is a placeholder for the edge's key URL. A key line with another URI
  // stays, and as the token is empty too, the result must equal the input.
  std::string other = "#EXT-X-KEY:METHOD=AES-128,URI=\"other.key\"\n";
  EXPECT_EQ(RewriteMediaPlaylist(other, "K", ""), other);
}

// The packager's key line is replaced as a whole, and the new one stands directly before the map
// line. The init segment and both media segments get the token, while the duration lines between
// them do not change.
TEST(RewriteCMAF, PackagedPlaylist) {
  std::string out = RewriteCMAFMediaPlaylist(kPackagedMedia, "https://e/key/A?token=T", "T");
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"https://e/key/A?token=T\"\n"
            "#EXT-X-MAP:URI=\"v0/init.mp4?token=T\"\n#EXTINF:4.000,\nv0/1.m4s?token=T\n#EXTINF:2.500,\n"
            "v0/2.m4s?token=T\n#EXT-X-ENDLIST\n");
  // The packaged key URI carries the key id in its query. None of it may remain once the edge's
  // URL has taken its place.
  EXPECT_EQ(out.find("kid="), std::string::npos);

  // IP-unbound: the key line is still there, the media URIs carry no token.
  std::string bare = RewriteCMAFMediaPlaylist(kPackagedMedia, "K", "");
  // The search text spans two lines, so it also pins the order: the key line comes first and the
  // map line follows with nothing between them.
  EXPECT_NE(bare.find("URI=\"K\"\n#EXT-X-MAP:URI=\"v0/init.mp4\"\n"), std::string::npos);
  // The newlines on both sides make this a match of the full line, so a leftover "?token=" at its
  // end would fail.
  EXPECT_NE(bare.find("\nv0/1.m4s\n"), std::string::npos);
}

TEST(RewriteCMAF, ClearKeyFormat) {
  // For EME players: the ClearKey licence URL alone, so hls.js cannot take
  // an identity key instead; the media URIs are the identity format's.
  std::string out = RewriteCMAFMediaPlaylist(kPackagedMedia, "https://e/clearkey/A?token=T", "T", KeyFormat::kClearKey);
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"org.w3.clearkey\",KEYFORMATVERSIONS=\"1\","
            "URI=\"https://e/clearkey/A?token=T\"\n"
            "#EXT-X-MAP:URI=\"v0/init.mp4?token=T\"\n#EXTINF:4.000,\nv0/1.m4s?token=T\n#EXTINF:2.500,\n"
            "v0/2.m4s?token=T\n#EXT-X-ENDLIST\n");
  // The word is searched for in the whole output, so an identity key line left beside the ClearKey
  // one is caught as well.
  EXPECT_EQ(out.find("identity"), std::string::npos);
  // AES-128 playlists have one way only.
  const char* aes = "#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\"\na.ts";
  // The format argument must make no difference once the playlist has an enc.key line. The call
  // without it uses the default, which is the identity format.
  EXPECT_EQ(RewriteCMAFMediaPlaylist(aes, "K", "T", KeyFormat::kClearKey), RewriteCMAFMediaPlaylist(aes, "K", "T"));

  // No query value means identity, while an unknown one gives nullopt instead of falling back, so
  // a caller can tell "not asked" from "not supported". The comparison is case sensitive: the
  // upper-case ClearKey name is unknown.
  struct {
    const char* query;
    std::optional<KeyFormat> want;
  } formats[] = {{"", KeyFormat::kIdentity},
                 {"identity", KeyFormat::kIdentity},
                 {"org.w3.clearkey", KeyFormat::kClearKey},
                 {"ORG.W3.CLEARKEY", std::nullopt},
                 {"com.widevine.alpha", std::nullopt}};
  for (const auto& f : formats) EXPECT_EQ(ParseKeyFormat(f.query), f.want) << f.query;
}

// The lines present choose the path. An enc.key line leads to the AES-128 rewrite, even though it
// is a key line as well; otherwise a map or key line leads to the CMAF rewrite with one key line
// of the edge's; with neither, the playlist counts as clear and gets no key at all.
TEST(RewriteCMAF, Variants) {
  // CR LF input comes out with bare LF; discontinuities are dropped.
  std::string crlf = "#EXTM3U\r\n#EXT-X-DISCONTINUITY-SEQUENCE:0\r\n#EXT-X-MAP:URI=\"i.mp4\"\r\na.m4s\r\n";
  // Four lines go in and four come out, but not the same four: the discontinuity line is dropped
  // and a key line is added before the map. The input had no key line, so the map alone is enough
  // to bring one in.
  EXPECT_EQ(RewriteCMAFMediaPlaylist(crlf, "K", "T"),
            "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"K\"\n"
            "#EXT-X-MAP:URI=\"i.mp4?token=T\"\na.m4s?token=T\n");
  // A key line of its own without a map line: the edge's key line follows
  // #EXTM3U; an empty playlist stays empty.
  EXPECT_EQ(RewriteCMAFMediaPlaylist("#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\na.ts\n", "K", "T"),
            "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"K\"\na.ts?token=T\n");
  // Neither map nor key line: clear MPEG-TS (a live recording) gets no key
  // line, and keeps its discontinuities.
  EXPECT_EQ(RewriteCMAFMediaPlaylist("#EXTM3U\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n", "K", "T"),
            "#EXTM3U\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\na.ts?token=T\n#EXT-X-ENDLIST\n");
  // With no token and nothing that calls for a key, the clear playlist comes back unchanged, and
  // the key URL "K" appears nowhere.
  EXPECT_EQ(RewriteCMAFMediaPlaylist("#EXTM3U\na.ts\n", "K", ""), "#EXTM3U\na.ts\n");
  EXPECT_EQ(RewriteCMAFMediaPlaylist("", "K", "T"), "");
  // BYTERANGE first: key line before it, no token in it.
  EXPECT_EQ(RewriteCMAFMediaPlaylist("#EXT-X-MAP:BYTERANGE=\"10@0\",URI=\"i.mp4\"", "K", "T"),
            "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"K\"\n"
            "#EXT-X-MAP:BYTERANGE=\"10@0\",URI=\"i.mp4\"");
  // An enc.key playlist goes the AES-128 way: only .ts URIs get the token.
  EXPECT_EQ(RewriteCMAFMediaPlaylist("#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\"\na.ts\nb.m4s", "K", "T"),
            "#EXT-X-KEY:METHOD=AES-128,URI=\"K\"\na.ts?token=T\nb.m4s");
}

// A splice is prepared once from a playlist and then filled with one token after another. Each
// filling must equal a full rewrite with that token, byte for byte, or clients would get different
// playlists depending on the path taken.
TEST(RewriteCMAF, SpliceMatchesTheRewrite) {
  // The base ends in "token=", so the token completes the key URL even when stamp is false. In
  // that case only the media URIs go without it, which is why the reference call below gets base +
  // tok but an empty token.
  const std::string base = "https://e/key/A?token=";
  const char* playlists[] = {
      kPackagedMedia,
      "#EXTM3U\r\n#EXT-X-DISCONTINUITY-SEQUENCE:0\r\n#EXT-X-MAP:URI=\"i.mp4\"\r\na.m4s\r\n",
      "#EXTM3U\na.ts\nb.m4s?x=1\n",
      "#EXT-X-MAP:URI=\"i.mp4?token=A\"\na.m4s\n",
      "#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\"\na.ts\nb.m4s\n#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\"\nc.ts",
      "",
  };
  // The third token holds a space and URL punctuation. Both paths insert it as it is, without
  // escaping, so those characters must not make it unfit for splicing.
  const char* tokens[] = {"eyJhIjoiYiJ9.c2ln", "T", "a b?c&d=%41#x"};
  for (const char* pl : playlists) {
    for (bool stamp : {true, false}) {
      for (auto format : {KeyFormat::kIdentity, KeyFormat::kClearKey}) {
        auto sp = CMAFMediaSplice(pl, base, stamp, format);
        // The result is dereferenced below, so the test has to stop here if there is none. This
        // also requires that the empty playlist yields a usable splice and not an empty result.
        ASSERT_TRUE(sp) << pl;
        for (const char* tok : tokens) {
          ASSERT_TRUE(SpliceableToken(tok));
          EXPECT_EQ(sp->With(tok), RewriteCMAFMediaPlaylist(pl, base + tok, stamp ? tok : "", format))
              << pl << " stamp=" << stamp << " token=" << tok;
        }
      }
    }
  }
  // The marker byte in the text: no splice (the caller rewrites per request).
  EXPECT_FALSE(CMAFMediaSplice("#EXTM3U\na\x01.m4s\n", base, true));
  // The key URL ends up in the same text as the playlist, so a marker byte in it would be just as
  // ambiguous when the token is filled in.
  EXPECT_FALSE(CMAFMediaSplice("#EXTM3U\n", "https://e/key/\x01?token=", true));
  // Tokens that could make lines of their own are never spliced.
  for (const char* bad : {"", "a\nb.ts", "a\r", "a\x01", "\x7f"}) EXPECT_FALSE(SpliceableToken(bad)) << bad;
}

// A map URI with a query gets "&token=", and one that already has a token keeps it without a
// second. With an empty token the line comes back whole, including its CR.
TEST(StampMap, Cases) {
  EXPECT_EQ(StampExtxmap("#EXT-X-MAP:URI=\"i.mp4?v=1\"", "T"), "#EXT-X-MAP:URI=\"i.mp4?v=1&token=T\"");
  EXPECT_EQ(StampExtxmap("#EXT-X-MAP:URI=\"i.mp4?token=A\"", "T"), "#EXT-X-MAP:URI=\"i.mp4?token=A\"");
  // The closing quote is missing, so there is no end of the URI to insert at, and the line stays
  // as it is.
  EXPECT_EQ(StampExtxmap("#EXT-X-MAP:URI=\"i.mp4", "T"), "#EXT-X-MAP:URI=\"i.mp4");
  EXPECT_EQ(StampExtxmap("#EXT-X-MAP:URI=\"i.mp4\"\r", ""), "#EXT-X-MAP:URI=\"i.mp4\"\r");
}

TEST(RewriteMaster, PackagedMaster) {
  // The packaged master has no I-frame line, so one is added here. Its URI must stay without a
  // token, while the audio URI and the variant line are both stamped.
  std::string in = std::string(kPackagedMaster) + "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"iframe.m3u8\"\n";
  std::string out = RewriteMasterPlaylist(in, "T");
  EXPECT_NE(out.find("URI=\"audio/a.m3u8?token=T\""), std::string::npos);
  EXPECT_NE(out.find("\nh264/v0.m3u8?token=T\n"), std::string::npos);
  EXPECT_NE(out.find("URI=\"iframe.m3u8\""), std::string::npos);
  EXPECT_EQ(RewriteMasterPlaylist(in, ""), in);
  // A media URI that already has a token, and one too short to match.
  EXPECT_EQ(StampMediaUrIs("#EXT-X-MEDIA:URI=\"a.m3u8?token=A\",X=\"b.m3u8\"", "T"),
            "#EXT-X-MEDIA:URI=\"a.m3u8?token=A\",X=\"b.m3u8\"");
  // ".m3u8" alone has no name before the extension and is passed over, but the search goes on and
  // stamps the next URI on the line. The CR at the end is kept.
  EXPECT_EQ(StampMediaUrIs("#EXT-X-MEDIA:URI=\".m3u8\",URI=\"x/a.m3u8\"\r", "T"),
            "#EXT-X-MEDIA:URI=\".m3u8\",URI=\"x/a.m3u8?token=T\"\r");
}

// Each call puts its media lines directly after #EXTM3U, or at the top when that line is absent.
// The call made last therefore comes out first: subtitles are injected before audio, and audio
// stands above them.
TEST(Groups, SubtitlesThenAudio) {
  // The first label has outer blanks, quotes and a line break, any of which could break the
  // attribute list. It comes out as NAME="English CC", trimmed and without its inner quotes.
  std::vector<SubtitleRef> subs = {{"s1", "en", " English \"CC\"\r\n"}, {"s2", "de", "Deutsch"}};
  std::vector<AudioGroupRef> audio = {{"a1", "fr", "Français"}};
  std::string master = RewriteMasterPlaylist(kPackagedMaster, "T");
  std::string out = InjectSubtitleGroups(master, subs, "https://e/subs/A", "T");
  out = InjectAudioGroups(out, audio, "https://e/audio/A", "T");
  std::string want =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"group_aud\",NAME=\"Français\",LANGUAGE=\"fr\",DEFAULT=NO,AUTOSELECT=YES,"
      "URI=\"https://e/audio/A/a1/audio.m3u8?token=T\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English CC\",LANGUAGE=\"en\",DEFAULT=NO,AUTOSELECT=YES,"
      "FORCED=NO,URI=\"https://e/subs/A/s1.m3u8?token=T\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Deutsch\",LANGUAGE=\"de\",DEFAULT=NO,AUTOSELECT=NO,"
      "FORCED=NO,URI=\"https://e/subs/A/s2.m3u8?token=T\"\n";
  // Only the head of the playlist is compared in full, because the packaged lines follow it. The
  // variant line is looked for separately.
  EXPECT_EQ(out.substr(0, want.size()), want);
  // The variant already names its AUDIO group: only SUBTITLES is added.
  EXPECT_NE(out.find("AUDIO=\"audio\",SUBTITLES=\"subs\"\nh264/v0.m3u8?token=T"), std::string::npos);

  // A variant with neither gets both, subtitles first; no #EXTM3U puts media lines first.
  std::string v = "#EXT-X-STREAM-INF:BANDWIDTH=1\r\nv.m3u8";
  // AUTOSELECT goes by position, not by track: "s2" had NO as the second entry above and gets YES
  // here as the sole one. The variant's CR is gone because attributes were appended to its line.
  std::string both = InjectAudioGroups(InjectSubtitleGroups(v, {subs[1]}, "S", ""), audio, "B", "");
  EXPECT_EQ(both,
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"group_aud\",NAME=\"Français\",LANGUAGE=\"fr\",DEFAULT=NO,"
            "AUTOSELECT=YES,URI=\"B/a1/audio.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Deutsch\",LANGUAGE=\"de\",DEFAULT=NO,"
            "AUTOSELECT=YES,FORCED=NO,URI=\"S/s2.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1,SUBTITLES=\"subs\",AUDIO=\"group_aud\"\nv.m3u8");
  // An empty list adds neither media lines nor a SUBTITLES attribute, so a variant never points to
  // a group that does not exist. Even the CR stays.
  EXPECT_EQ(InjectSubtitleGroups(v, {}, "S", "T"), v);
}

// The token goes before the "#xywh" fragment, since anything after "#" is not sent to the server.
// Only relative picture names without a query are stamped, and as in playlists, a stamped line
// loses its CR while the others keep theirs.
TEST(RewriteThumbnailVTT, Cases) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"cue picture", "WEBVTT\n\n00:00:00.000 --> 00:00:10.000\nsprite.jpg#xywh=0,0,160,90\n",
       "WEBVTT\n\n00:00:00.000 --> 00:00:10.000\nsprite.jpg?token=T#xywh=0,0,160,90\n"},
      {"no fragment", "a/b.jpeg\n", "a/b.jpeg?token=T\n"},
      {"CRLF", "WEBVTT\r\n\r\nsprite.jpg#xywh=1,2,3,4\r\n", "WEBVTT\r\n\r\nsprite.jpg?token=T#xywh=1,2,3,4\n"},
      {"absolute, rooted or queried stay", "https://cdn/s.jpg#xywh=0,0,1,1\n/s.jpg\ns.jpg?v=1\n",
       "https://cdn/s.jpg#xywh=0,0,1,1\n/s.jpg\ns.jpg?v=1\n"},
      {"cue text stays", "NOTE see sprite.jpg\n00:00:00.000 --> 00:00:01.000 line:0\n",
       "NOTE see sprite.jpg\n00:00:00.000 --> 00:00:01.000 line:0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteThumbnailVTT(c.in, "T"), c.want) << c.name;
  EXPECT_EQ(RewriteThumbnailVTT("sprite.jpg\n", ""), "sprite.jpg\n");
}

// As ffmpeg writes a live manifest: every URL a player fetches next carries
// the token, templates keep working, nothing else changes.
TEST(RewriteDASH, TokenOnEveryURL) {
  // The manifest holds several traps: a media attribute inside an XML comment that also contains
  // ">", mediaRange, whose name merely starts like a URL attribute, blanks around "=" and around
  // the BaseURL text, and a URL that already has a query.
  const std::string mpd =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\" minimumUpdatePeriod=\"PT2S\">\n"
      "\t<!-- media=\"not.m4s\" > -->\n"
      "\t<Period id=\"0\" start=\"PT0.0S\">\n"
      "\t\t<AdaptationSet id=\"0\" contentType=\"video\" segmentAlignment=\"true\">\n"
      "\t\t\t<Representation id=\"0\" mimeType=\"video/mp4\" codecs=\"avc1.64001e\">\n"
      "\t\t\t\t<SegmentTemplate timescale=\"15360\" initialization=\"init-stream$RepresentationID$.m4s\" "
      "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\" startNumber=\"1\">\n"
      "\t\t\t\t\t<SegmentTimeline><S t=\"0\" d=\"30720\" r=\"2\" /></SegmentTimeline>\n"
      "\t\t\t\t</SegmentTemplate>\n"
      "\t\t\t</Representation>\n"
      "\t\t\t<Representation id='1' mediaRange='0-9'><BaseURL> a/b.mp4?x=1 </BaseURL>"
      "<SegmentList><Initialization sourceURL=\"i.mp4\"/><SegmentURL media = \"s1.m4s\"/></SegmentList>"
      "</Representation>\n"
      "\t\t</AdaptationSet>\n\t</Period>\n<Location>https://e/live/S/manifest.mpd</Location>\n</MPD>\n";
  // The token "a$b&c" needs two kinds of escaping. "&" becomes "&amp;" throughout because this is
  // XML. "$" is doubled only in the SegmentTemplate attributes, where a single one would open a
  // template identifier; in BaseURL, Location and the SegmentList URLs it stays single.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\" minimumUpdatePeriod=\"PT2S\">\n"
      "\t<!-- media=\"not.m4s\" > -->\n"
      "\t<Period id=\"0\" start=\"PT0.0S\">\n"
      "\t\t<AdaptationSet id=\"0\" contentType=\"video\" segmentAlignment=\"true\">\n"
      "\t\t\t<Representation id=\"0\" mimeType=\"video/mp4\" codecs=\"avc1.64001e\">\n"
      "\t\t\t\t<SegmentTemplate timescale=\"15360\" "
      "initialization=\"init-stream$RepresentationID$.m4s?token=a$$b&amp;c\" "
      "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s?token=a$$b&amp;c\" startNumber=\"1\">\n"
      "\t\t\t\t\t<SegmentTimeline><S t=\"0\" d=\"30720\" r=\"2\" /></SegmentTimeline>\n"
      "\t\t\t\t</SegmentTemplate>\n"
      "\t\t\t</Representation>\n"
      "\t\t\t<Representation id='1' mediaRange='0-9'><BaseURL> a/b.mp4?x=1&amp;token=a$b&amp;c </BaseURL>"
      "<SegmentList><Initialization sourceURL=\"i.mp4?token=a$b&amp;c\"/>"
      "<SegmentURL media = \"s1.m4s?token=a$b&amp;c\"/></SegmentList>"
      "</Representation>\n"
      "\t\t</AdaptationSet>\n\t</Period>\n<Location>https://e/live/S/manifest.mpd?token=a$b&amp;c</Location>\n</MPD>\n";
  EXPECT_EQ(RewriteDASHManifest(mpd, "a$b&c"), want);
  EXPECT_EQ(RewriteDASHManifest(mpd, ""), mpd);
  // Cut short anywhere: no crash, the text so far as it was given.
  for (size_t n = 0; n < mpd.size(); n += 7) (void)RewriteDASHManifest(mpd.substr(0, n), "T");
  // The attribute's quote never closes, so the URL has no known end and the text comes back
  // without a token.
  EXPECT_EQ(RewriteDASHManifest("<MPD media=\"a.m4s", "T"), "<MPD media=\"a.m4s");
}

// Live manifests name the edge's clock once; one that names a clock keeps it.
TEST(Rewrite, LiveManifestsNameTheEdgesClock) {
  // This text serves twice, as the expected output of the first call and as the input of the
  // second. The timing element goes directly before </MPD>, on a line of its own.
  const std::string with =
      "<MPD>\n<Period/>\n\t<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-xsdate:2014\" "
      "value=\"https://e/time\"/>\n</MPD>\n";
  EXPECT_EQ(WithUTCTiming("<MPD>\n<Period/>\n</MPD>\n", "https://e/time"), with);
  // A second pass with another URL changes nothing: the element already there wins and is not
  // doubled.
  EXPECT_EQ(WithUTCTiming(with, "https://other/time"), with);
  // Without a closing </MPD> there is no place for the element, so the text is returned untouched.
  EXPECT_EQ(WithUTCTiming("<MPD><Period/>", "https://e/time"), "<MPD><Period/>");
}
