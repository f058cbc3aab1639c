// The pure rules behind playback answers.
#include <gtest/gtest.h>

#include "api/playback_rules.h"

using namespace vostrel;
using namespace vostrel::api;

TEST(MediaRules, PlaybackURLPieces) {
  EXPECT_EQ(playbackBase("https://cdn.example//", "https://edge"), "https://cdn.example");
  EXPECT_EQ(playbackBase("", "https://edge/"), "https://edge");
  EXPECT_EQ(playbackBase("///", ""), "");
  EXPECT_TRUE(sourcePlayable("t/a/assets/b/source.MP4", " H264 "));
  EXPECT_TRUE(sourcePlayable("x.webm", "vp9"));
  EXPECT_FALSE(sourcePlayable("x.mp4", "hevc"));
  EXPECT_FALSE(sourcePlayable("x.mkv", "h264"));
  EXPECT_FALSE(sourcePlayable("dir.mp4/source", "h264"));
  EXPECT_FALSE(sourcePlayable("source", "h264"));
  EXPECT_EQ(thumbFileName("t/a/thumbs/poster.jpg"), "poster.jpg");
  EXPECT_EQ(thumbFileName("poster.jpg"), "poster.jpg");
  EXPECT_EQ(thumbFileName(""), "");
  EXPECT_EQ(thumbFileName("t/a/"), "");
}
