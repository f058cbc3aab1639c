#pragma once
// AWS Signature Version 4: header signing and presigned query strings.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::storage::sigv4 {

std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
// RFC 3986 escaping as SigV4 wants it; keep_slash for object paths.
std::string UriEncode(std::string_view s, bool keep_slash);

struct Request {
  std::string method;
  std::string path;                                          // already escaped (the canonical URI)
  std::vector<std::pair<std::string, std::string>> query;    // unescaped names and values
  std::vector<std::pair<std::string, std::string>> headers;  // must include host and x-amz-date when signing headers
  std::string payload_hash;
};

struct Credentials {
  std::string access_key, secret_key, region, service = "s3";
};

// "20130524T000000Z" → scope date "20130524".
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
std::string CanonicalRequest(const Request& r, std::string* signed_headers);
std::string StringToSign(std::string_view amz_date, std::string_view scope, std::string_view canonical);
// The Authorization header value.
std::string Authorization(const Request& r, const Credentials& c, std::string_view amz_date);
// The full query string of a presigned URL (the request's own query included).
std::string PresignQuery(Request r, const Credentials& c, std::string_view amz_date, long expires_secs);
// The canonical query string of name/value pairs.
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> q);

}  // namespace vostrel::storage::sigv4
