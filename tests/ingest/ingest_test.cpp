// The pure rules of ingest and the media routes: slugs, extensions, link
// redaction, Drive link and page reading.
#include "ingest/ingest.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "api/kit/params.h"
#include "api/kit/text.h"

using namespace vostrel;
using namespace vostrel::ingest;

TEST(IngestRules, Extensions) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (auto c : std::initializer_list<Case>{{"clip.final.MOV", ".MOV"},
                                            {"archive", ".bin"},
                                            {"", ".bin"},
                                            {"dir.d/file", ".bin"},
                                            {"a.b\\c", ".bin"},
                                            {"evil.mp4\nx", ".bin"}})
    EXPECT_EQ(FileNameExt(c.in), c.want) << c.in;

  for (auto c : std::initializer_list<Case>{{"https://h.example/clip.mp4", ".mp4"},
                                            // The query string never enters the stored extension.
                                            {"https://h.example/clip.mp4?sig=1", ".mp4"},
                                            {"https://h.example/clip.webm#t=3", ".webm"},
                                            {"https://h.example/download?id=5", ".bin"},
                                            {"https://h.example/v.x/download?f=a.mp4", ".bin"},
                                            {"https://h.example/media/", ".bin"},
                                            {"https://h.example/clip.mkv/", ".mkv"},
                                            {"https://h.example", ".bin"},
                                            {"https://h.example/a.", ".bin"}})
    EXPECT_EQ(UrlExt(c.in), c.want) << c.in;

  EXPECT_EQ(SourceKey(*Uuid::Parse("11111111-1111-1111-1111-111111111111"),
                      *Uuid::Parse("22222222-2222-2222-2222-222222222222"), ".mp4"),
            "t/11111111-1111-1111-1111-111111111111/assets/22222222-2222-2222-2222-222222222222/source.mp4");
}

TEST(IngestRules, LinksInLogsCarryNoCredentials) {
  EXPECT_EQ(RedactUrl("https://user:secret@h.example:8443/a/clip.mp4?X-Amz-Signature=abc&t=1#frag"),
            "https://REDACTED@h.example:8443/a/clip.mp4?REDACTED");
  EXPECT_EQ(RedactUrl("http://h.example/clip.mp4"), "http://h.example/clip.mp4");
  EXPECT_EQ(RedactUrl("http://h.example?token=1"), "http://h.example?REDACTED");
}

TEST(IngestRules, DriveLinks) {
  struct Case {
    const char* link;
    const char* id;
  };
  for (auto c : std::initializer_list<Case>{{"https://drive.google.com/file/d/1AbC_d-9/view?usp=sharing", "1AbC_d-9"},
                                            {"https://docs.google.com/file/d/XYZ/edit", "XYZ"},
                                            {"https://drive.google.com/open?id=QQQ", "QQQ"},
                                            {"https://drive.google.com:443/uc?export=download&id=R2", "R2"},
                                            {"https://drive.google.com/drive/folders/abc", ""},
                                            {"https://evil.example/file/d/abc/view", ""},
                                            {"https://drive.google.com.evil.example/file/d/abc", ""},
                                            {"not a link", ""}})
    EXPECT_EQ(DriveFileID(c.link), c.id) << c.link;
  EXPECT_TRUE(IsDriveURL("https://drive.google.com/file/d/abc/view"));
  EXPECT_FALSE(IsDriveURL("https://drive.google.com/"));

  EXPECT_EQ(ExtractConfirmToken("<a href=\"/uc?id=1&confirm=Ab-9_x\">"), "Ab-9_x");
  EXPECT_EQ(ExtractConfirmToken("<input type=\"hidden\" name=\"uuid\" value=\"u-1-2\">"), "u-1-2");
  EXPECT_EQ(ExtractConfirmToken("<html>sign in</html>"), "");
  EXPECT_EQ(ExtractDownloadWarningCookie("Set: download_warning_13058_abc=tok-EN; path=/"), "tok-EN");
  EXPECT_EQ(ExtractDownloadWarningCookie("none here"), "");

  EXPECT_TRUE(IsHtmlContentType("text/html; charset=utf-8"));
  EXPECT_TRUE(IsHtmlContentType("TEXT/HTML"));
  EXPECT_FALSE(IsHtmlContentType("video/mp4"));
  EXPECT_TRUE(IsHtmlContentType("text/html;;"));  // unparsable: read by its prefix
}

TEST(IngestRules, ExtensionFromDriveAnswer) {
  struct Case {
    const char* cd;
    const char* ct;
    const char* want;
  };
  for (auto c : std::initializer_list<Case>{{"attachment; filename=\"movie.MKV\"", "application/octet-stream", ".MKV"},
                                            {"attachment; filename*=UTF-8''cl%C3%A9.webm", "", ".webm"},
                                            {"attachment; filename=\"noext\"", "video/quicktime", ".mov"},
                                            {"", "video/quicktime", ".mov"},
                                            {"", "Video/X-Matroska; x=1", ".mkv"},
                                            {"", "video/x-msvideo", ".avi"},
                                            {"", "application/octet-stream", ".mp4"},
                                            {"", "", ".mp4"}})
    EXPECT_EQ(ExtFromHeaders(c.cd, c.ct), c.want) << c.cd << " / " << c.ct;
}

TEST(IngestRules, LenientUUIDs) {
  using api::kit::OptionalUuid;
  EXPECT_TRUE(OptionalUuid("  11111111-1111-1111-1111-111111111111 ").has_value());
  EXPECT_TRUE(OptionalUuid("11111111111111111111111111111111").has_value());
  EXPECT_FALSE(OptionalUuid("").has_value());
  EXPECT_FALSE(OptionalUuid("not-a-uuid").has_value());
}
