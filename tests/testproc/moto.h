#pragma once
// moto_server for one test on a free loopback port: plain (no signature is
// checked) or enforcing SigV4 header signatures after four set-up calls,
// which EnforcedKey makes (an IAM user, its key, an s3:* policy and a
// bucket). The set-up calls are signed with the storage package's signer:
// link vostrel_storage.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "storage/curlio.h"
#include "storage/sigv4.h"
#include "testproc/testproc.h"

namespace vostrel::testproc {

// The program's path on PATH; empty when it is not there.
inline std::string Which(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string cand = p.substr(i, j - i) + "/" + prog;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    i = j + 1;
  }
  return "";
}

struct Moto {
  Process proc;
  int port = 0;
  std::string dir;
  // False when moto_server is not installed or did not come up.
  bool Start(bool enforce) {
    std::string bin = Which("moto_server");
    if (bin.empty()) return false;
    port = FreePort();
    char t[] = "/tmp/vostrel-moto-XXXXXX";
    dir = mkdtemp(t);
    std::map<std::string, std::string> env;
    if (enforce) env["INITIAL_NO_AUTH_ACTION_COUNT"] = "4";
    proc = Process::Start({bin, "-H", "127.0.0.1", "-p", std::to_string(port)}, env, dir + "/moto.log");
    return proc.WaitPort(port, std::chrono::seconds(30));
  }
  ~Moto() {
    proc.Stop(std::chrono::seconds(5));
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
};

// One request signed for a service, read whole (set-up calls and raw checks).
struct MotoAnswer {
  int status = 0;
  std::string body;
};
inline MotoAnswer MotoCall(const std::string& endpoint, const std::string& method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> query, const std::string& body,
                           const std::string& service, const std::string& ak = "AKIAFAKE",
                           const std::string& sk = "fake") {
  storage::CurlClient c(storage::CurlOptions{});
  storage::sigv4::Request sr{method, path, query, {}, storage::sigv4::Sha256Hex(body)};
  time_t now = time(nullptr);
  char date[32];
  strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", gmtime(&now));
  sr.headers = {{"host", endpoint}, {"x-amz-date", date}, {"x-amz-content-sha256", sr.payload_hash}};
  if (!body.empty() && service != "s3") sr.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
  storage::CurlRequest req;
  req.method = method;
  req.url = "http://" + endpoint + path + (query.empty() ? "" : "?" + storage::sigv4::CanonicalQuery(query));
  for (auto& h : sr.headers)
    if (h.first != "host") req.headers.push_back(h);
  req.headers.emplace_back("Authorization", storage::sigv4::Authorization(sr, {ak, sk, "us-east-1", service}, date));
  storage::StringReader br(body);
  if (!body.empty() || method == "PUT" || method == "POST") {
    req.body = &br;
    req.body_size = static_cast<int64_t>(body.size());
  }
  auto r = c.Open(Context::Background(), req);
  MotoAnswer out;
  if (!r) {
    out.body = r.error().message();
    return out;
  }
  out.status = (*r)->status;
  out.body = storage::ReadAll(**r).value_or("");
  return out;
}

// The key of an IAM user allowed s3:* and the bucket, made by the four calls
// an enforcing server takes unsigned; error says which call failed.
struct MotoKey {
  std::string access_key, secret_key, error;
};
inline MotoKey EnforcedKey(const Moto& moto, const std::string& bucket) {
  const std::string ep = moto.endpoint();
  MotoKey out;
  auto failed = [&](const char* what, const MotoAnswer& a) {
    out.error = std::string(what) + ": " + std::to_string(a.status) + " " + a.body;
    return out;
  };
  auto u = MotoCall(ep, "POST", "/", {}, "Action=CreateUser&UserName=vostrel&Version=2010-05-08", "iam");
  if (u.status != 200) return failed("CreateUser", u);
  auto k = MotoCall(ep, "POST", "/", {}, "Action=CreateAccessKey&UserName=vostrel&Version=2010-05-08", "iam");
  if (k.status != 200) return failed("CreateAccessKey", k);
  pugi::xml_document doc;
  doc.load_string(k.body.c_str());
  auto key = doc.child("CreateAccessKeyResponse").child("CreateAccessKeyResult").child("AccessKey");
  out.access_key = key.child_value("AccessKeyId");
  out.secret_key = key.child_value("SecretAccessKey");
  if (out.access_key.empty()) return failed("CreateAccessKey (no key)", k);
  std::string policy = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]})";
  std::string escaped;
  for (unsigned char c : policy) {
    if (std::isalnum(c)) {
      escaped.push_back(static_cast<char>(c));
    } else {
      char b[4];
      snprintf(b, sizeof b, "%%%02X", c);
      escaped += b;
    }
  }
  auto p = MotoCall(
      ep, "POST", "/", {},
      "Action=PutUserPolicy&UserName=vostrel&PolicyName=all&PolicyDocument=" + escaped + "&Version=2010-05-08", "iam");
  if (p.status != 200) return failed("PutUserPolicy", p);
  auto b = MotoCall(ep, "PUT", "/" + bucket, {}, "", "s3", out.access_key, out.secret_key);
  if (b.status != 200) return failed("CreateBucket", b);
  return out;
}

}  // namespace vostrel::testproc
