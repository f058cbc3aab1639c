// The pure rules behind playback answers.
#include <gtest/gtest.h>

#include "api/playback_rules.h"

using namespace vostrel;
using namespace vostrel::api;

// The first base wins unless it is empty, and all trailing slashes go. Playability needs a fitting
// extension on the last path segment and a fitting codec, both regardless of case, so
// dir.mp4/source fails because its file name has no extension.
TEST(MediaRules, PlaybackURLPieces) {
  EXPECT_EQ(PlaybackBase("https://cdn.example//", "https://edge"), "https://cdn.example");
  EXPECT_EQ(PlaybackBase("", "https://edge/"), "https://edge");
  EXPECT_EQ(PlaybackBase("///", ""), "");
  EXPECT_TRUE(SourcePlayable("t/a/assets/b/source.MP4", " H264 "));
  EXPECT_TRUE(SourcePlayable("x.webm", "vp9"));
  EXPECT_FALSE(SourcePlayable("x.mp4", "hevc"));
  EXPECT_FALSE(SourcePlayable("x.mkv", "h264"));
  EXPECT_FALSE(SourcePlayable("dir.mp4/source", "h264"));
  EXPECT_FALSE(SourcePlayable("source", "h264"));
  EXPECT_EQ(ThumbFileName("t/a/thumbs/poster.jpg"), "poster.jpg");
  EXPECT_EQ(ThumbFileName("poster.jpg"), "poster.jpg");
  EXPECT_EQ(ThumbFileName(""), "");
  EXPECT_EQ(ThumbFileName("t/a/"), "");
}
