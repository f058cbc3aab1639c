// Signing checked against the worked examples that AWS publishes for
// Signature Version 4 (known inputs, known signatures).
#include "storage/sigv4.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vostrel::storage::sigv4 {
namespace {

const Credentials kCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kHost = "examplebucket.s3.amazonaws.com";

std::string SigOf(const std::string& auth) { return auth.substr(auth.find("Signature=") + 10); }

TEST(SigV4, SigningKeyDerivation) {
  EXPECT_EQ(HexLower(SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, PublishedHeaderExamples) {
  struct Case {
    std::string name;
    Request req;
    std::string signed_headers, signature;
  } cases[] = {
      {"GET object with a range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", kHost}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmpty}, {"x-amz-date", "20130524T000000Z"}},
        kEmpty},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       {"PUT",
        "/" + UriEncode("test$file.text", true),
        {},
        {{"Host", kHost},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", kHost}, {"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", kEmpty}},
        kEmpty},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing",
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", kHost}, {"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", kEmpty}},
        kEmpty},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (auto& c : cases) {
    std::string sh;
    CanonicalRequest(c.req, &sh);
    EXPECT_EQ(sh, c.signed_headers) << c.name;
    std::string auth = Authorization(c.req, kCreds, "20130524T000000Z");
    EXPECT_EQ(SigOf(auth), c.signature) << c.name;
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,", 0),
              0u);
  }
}

TEST(SigV4, PublishedPresignExample) {
  Request r{"GET", "/test.txt", {}, {{"host", kHost}}, "UNSIGNED-PAYLOAD"};
  std::string q = PresignQuery(r, kCreds, "20130524T000000Z", 86400);
  EXPECT_EQ(q,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, Escaping) {
  EXPECT_EQ(UriEncode("a b/c+d~e*", true), "a%20b/c%2Bd~e%2A");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "x y"}, {"a", "1"}}), "a=1&a=x%20y&b=2");
}

}  // namespace
}  // namespace vostrel::storage::sigv4
