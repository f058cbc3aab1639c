// The broker's messages byte for byte as peers have been sending them: what
// the API answers a claim with (rung keys sorted, as the rungs have always
// gone out), what a worker reports, and how each end reads the other's text.
#include "jobs/messages.h"

#include <gtest/gtest.h>

#include "wire/json.h"

using namespace vostrel;

namespace {

jobs::Claim sampleClaim() {
  transcode::Rendition r;
  r.name = "240p";
  r.height = 240;
  r.codecs = {"h264"};
  r.video_bitrate = "400k";
  r.audio_bitrate = "64k";
  return {.job_id = "J1",
          .entry_id = "1-0",
          .tenant_id = "T",
          .asset_id = "A",
          .source_key = "t/T/assets/A/source.mp4",
          .output_prefix = "t/T/assets/A/hls",
          .duration_secs = 7.5,
          .pertitle = false,
          .key_hex = "00112233445566778899aabbccddeeff",
          .iv_hex = "ffeeddccbbaa99887766554433221100",
          .ladder = {.renditions = {{r}}},
          .rendition_downloads = true,
          .storage_url = "http://127.0.0.1:1",
          .storage_token = "a&b"};
}

constexpr const char* kClaimText =
    R"({"job_id":"J1","entry_id":"1-0","tenant_id":"T","asset_id":"A","source_key":"t/T/assets/A/source.mp4",)"
    R"("output_prefix":"t/T/assets/A/hls","duration_secs":7.5,"pertitle":false,)"
    R"("key_hex":"00112233445566778899aabbccddeeff","iv_hex":"ffeeddccbbaa99887766554433221100",)"
    R"("ladder":{"renditions":[{"audio_bitrate":"64k","codecs":["h264"],"height":240,"name":"240p",)"
    R"("video_bitrate":"400k"}]},"rendition_downloads":true,"storage_url":"http://127.0.0.1:1",)"
    R"("storage_token":"a\u0026b"})";

TEST(BrokerMessages, ClaimIsWrittenAndReadAsBefore) {
  jobs::Claim c = sampleClaim();
  EXPECT_EQ(wire::Marshal(c), kClaimText);

  jobs::Claim back;
  ASSERT_TRUE(wire::Unmarshal(kClaimText, back));
  EXPECT_EQ(back.job_id, "J1");
  EXPECT_EQ(back.duration_secs, 7.5);
  EXPECT_TRUE(back.rendition_downloads);
  EXPECT_EQ(back.storage_token, "a&b");
  ASSERT_EQ(back.ladder.renditions.items.size(), 1u);
  EXPECT_EQ(back.ladder.renditions.items[0], c.ladder.renditions.items[0]);

  // An answer without a ladder, or with a null list, has no rungs; a rung
  // the transcode package refuses fails the whole claim.
  jobs::Claim bare;
  ASSERT_TRUE(wire::Unmarshal(R"({"job_id":"J2","ladder":{"renditions":null}})", bare));
  EXPECT_EQ(bare.job_id, "J2");
  EXPECT_TRUE(bare.ladder.renditions.items.empty());
  EXPECT_FALSE(wire::Unmarshal(R"({"ladder":{"renditions":[{"height":"tall"}]}})", bare));
  EXPECT_FALSE(wire::Unmarshal(R"({"job_id":"J1",)", bare));
}

TEST(BrokerMessages, CompletionLeavesOutEmptyFilesAndWritesUnknownSizesAsNull) {
  jobs::Completion c;
  c.entry_id = "1-0";
  c.renditions = {{"240p", 240, 1000, "h264", {}}, {"480p", 480, 2000, "av1", std::string("480p.mp4")}};
  c.poster_key = "t/T/assets/A/thumbs/poster.jpg";
  c.total_bytes = int64_t{3000};
  c.duration_secs = 7;
  c.height = 480;
  c.video_codec = "h264";
  EXPECT_EQ(wire::Marshal(c),
            R"({"entry_id":"1-0","renditions":[{"name":"240p","height":240,"bytes":1000,"codec":"h264"},)"
            R"({"name":"480p","height":480,"bytes":2000,"codec":"av1","mp4_file":"480p.mp4"}],)"
            R"("poster_key":"t/T/assets/A/thumbs/poster.jpg","sprite_key":"","vtt_key":"","mp4_key":"",)"
            R"("total_bytes":3000,"duration_secs":7,"width":null,"height":480,"video_codec":"h264","audio_codec":""})");

  // The broker takes any total and reads back what the worker wrote.
  jobs::Completion in;
  ASSERT_TRUE(wire::DecodeBody(
      R"({"entry_id":"1-0","total_bytes":"many","width":null,"renditions":[{"name":"240p","bytes":5}]})", in));
  EXPECT_EQ(in.entry_id, "1-0");
  EXPECT_FALSE(in.width);
  ASSERT_EQ(in.renditions.size(), 1u);
  EXPECT_EQ(in.renditions[0].bytes, 5);
  EXPECT_EQ(in.renditions[0].mp4_file.value, "");
}

TEST(BrokerMessages, SmallReportsAndMigrations) {
  EXPECT_EQ(wire::Marshal(jobs::Progress{42}), R"({"percent":42})");
  EXPECT_EQ(wire::Marshal(jobs::Failure{"1-0", "ffmpeg <exited>"}),
            R"({"entry_id":"1-0","error":"ffmpeg \u003cexited\u003e"})");
  EXPECT_EQ(wire::Marshal(jobs::Outcome{"completed"}), R"({"status":"completed"})");
  EXPECT_EQ(wire::Marshal(jobs::MigrateProgress{3}), R"({"files_done":3})");
  EXPECT_EQ(wire::Marshal(jobs::MigrateFailure{"copy: gone"}), R"({"error":"copy: gone"})");

  jobs::MigrateClaim m;
  ASSERT_TRUE(
      wire::Unmarshal(R"({"migration_id":"M","asset_id":"A","tenant_id":"T","prefix":"t/T/assets/A/",)"
                      R"("src_url":"http://s","src_token":"st","dst_url":"http://d","dst_token":"dt","extra":1})",
                      m));
  EXPECT_EQ(m.migration_id, "M");
  EXPECT_EQ(m.prefix, "t/T/assets/A/");
  EXPECT_EQ(m.dst_token, "dt");
}

}  // namespace
