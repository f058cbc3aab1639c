/*
 * Signs requests with AWS Signature Version 4, giving either an Authorization header value or a
 * presigned query string. Both paths write the request as canonical text, hash that text into a
 * string to sign along with the timestamp and scope, and sign the result with a key derived from
 * the secret. Nothing is kept between calls; every result comes from the arguments alone. The
 * receiver rebuilds the same text, so a change to ordering, case or escaping here breaks every
 * signature.
 */
#include "storage/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "base/strings.h"

namespace vostrel::storage::sigv4 {

std::string Sha256Hex(std::string_view d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<char*>(md), n));
}

// Returns the 32 raw digest bytes, not hex, because SigningKey feeds each result in as the next
// key. Only the final signature is turned into hex.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char* h = "0123456789ABCDEF";
  std::string o;
  // The unsigned type keeps bytes above 127 positive, so c >> 4 stays within the 16 digits: a
  // space (0x20) becomes %20 and byte 0xC3 becomes %C3.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      o.push_back(static_cast<char>(c));
    } else {
      o.push_back('%');
      o.push_back(h[c >> 4]);
      o.push_back(h[c & 15]);
    }
  }
  return o;
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = HmacSha256("AWS4" + std::string(secret), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> q) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (auto& [k, v] : q) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorting has to follow escaping, as the two orders differ: raw "-" comes before "/", but "%2F"
  // comes before "-". Equal names fall in order of value.
  std::sort(enc.begin(), enc.end());
  std::string o;
  for (auto& [k, v] : enc) {
    if (!o.empty()) o += "&";
    o += k + "=" + v;
  }
  return o;
}

namespace {
std::string Trimmed(std::string_view v) {
  std::string o;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A gap is written only once another character follows it, so leading and trailing blanks
    // vanish and inner runs shrink to one: "  a   b " gives "a b".
    if (space && !o.empty()) o.push_back(' ');
    space = false;
    o.push_back(c);
  }
  return o;
}
}  // namespace

std::string CanonicalRequest(const Request& r, std::string* signed_headers) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (auto& [k, v] : r.headers) {
    std::string n = k;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    hs.emplace_back(n, Trimmed(v));
  }
  // Stability keeps repeated headers in the order given, so x: 1 then x: 2 always merge into
  // "x:1,2" and the name is listed once.
  std::stable_sort(hs.begin(), hs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string ch, sh;
  for (size_t i = 0; i < hs.size(); ++i) {
    if (i > 0 && hs[i].first == hs[i - 1].first) {
      // Takes off the newline of the previous value so that this one can join its line.
      ch.pop_back();
      ch += "," + hs[i].second + "\n";
      continue;
    }
    ch += hs[i].first + ":" + hs[i].second + "\n";
    if (!sh.empty()) sh += ";";
    sh += hs[i].first;
  }
  if (signed_headers) *signed_headers = sh;
  return r.method + "\n" + r.path + "\n" + CanonicalQuery(r.query) + "\n" + ch + "\n" + sh + "\n" + r.payload_hash;
}

std::string StringToSign(std::string_view amz_date, std::string_view scope, std::string_view canonical) {
  return "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + std::string(scope) + "\n" + Sha256Hex(canonical);
}

std::string Authorization(const Request& r, const Credentials& c, std::string_view amz_date) {
  std::string date(amz_date.substr(0, 8));
  std::string scope = date + "/" + c.region + "/" + c.service + "/aws4_request";
  std::string sh;
  std::string canon = CanonicalRequest(r, &sh);
  std::string sig =
      HexLower(HmacSha256(SigningKey(c.secret_key, date, c.region, c.service), StringToSign(amz_date, scope, canon)));
  return "AWS4-HMAC-SHA256 Credential=" + c.access_key + "/" + scope + ",SignedHeaders=" + sh + ",Signature=" + sig;
}

std::string PresignQuery(Request r, const Credentials& c, std::string_view amz_date, long expires_secs) {
  std::string date(amz_date.substr(0, 8));
  std::string scope = date + "/" + c.region + "/" + c.service + "/aws4_request";
  std::string sh;
  {
    // The signed header names are themselves a query parameter, so a first pass collects them
    // before the query is completed and signed.
    Request tmp = r;
    CanonicalRequest(tmp, &sh);
  }
  r.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  r.query.emplace_back("X-Amz-Credential", c.access_key + "/" + scope);
  r.query.emplace_back("X-Amz-Date", std::string(amz_date));
  r.query.emplace_back("X-Amz-Expires", std::to_string(expires_secs));
  r.query.emplace_back("X-Amz-SignedHeaders", sh);
  r.payload_hash = "UNSIGNED-PAYLOAD";
  std::string canon = CanonicalRequest(r, nullptr);
  std::string sig =
      HexLower(HmacSha256(SigningKey(c.secret_key, date, c.region, c.service), StringToSign(amz_date, scope, canon)));
  // The signature cannot be part of the text it signs, so it is appended last; being hex, it needs
  // no escaping.
  return CanonicalQuery(r.query) + "&X-Amz-Signature=" + sig;
}

}  // namespace vostrel::storage::sigv4
