#pragma once
// What the browser playback suites share: calls to the programs, bounded
// waits, and a clip uploaded through tus and transcoded by the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpc/httpc.h"
#include "support/timing.h"
#include "wire/base64.h"
#include "wire/json.h"

namespace e2e_playback_kit {

struct Answer {
  int status = 0;
  std::string body;
  vostrel::httpc::Headers headers;
  vostrel::wire::Json json() const {
    auto j = vostrel::wire::Parse(body);
    return j ? *j : vostrel::wire::Json();
  }
};

inline std::string str(const vostrel::wire::Json& j, const char* k) {
  auto* v = j.get(k);
  return v && v->is_string() ? v->as_string() : "";
}

// A call whose refused or dropped connection reads as status 0, for
// programs a test expects to be down.
inline vostrel::Result<Answer> send(const std::string& method, const std::string& url, const std::string& token,
                                    const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
  vostrel::httpc::Client c;
  vostrel::httpc::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
  if (!body.empty() && headers.empty()) r.headers.Set("Content-Type", "application/json");
  for (auto& [k, v] : headers) r.headers.Set(k, v);
  VOSTREL_ASSIGN(auto resp, c.Do(vostrel::Context::Background(), r));
  return Answer{resp.status, resp.body, resp.headers};
}

inline Answer tryCall(const std::string& method, const std::string& url, const std::string& token = "",
                      const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  return send(method, url, token, body, std::move(headers)).value_or(Answer{});
}

// A call the test needs to reach its program: a transport error fails the test.
inline Answer call(const std::string& method, const std::string& url, const std::string& token,
                   const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto a = send(method, url, token, body, std::move(headers));
  if (!a) {
    ADD_FAILURE() << method << " " << url << ": " << a.error().message();
    return {};
  }
  return std::move(*a);
}

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

template <class F>
bool waitFor(F f, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + vostrel::testsupport::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return f();
}

// Uploads a clip through tus as `name` and waits until the asset is ready;
// its id, or empty after a failure.
inline std::string uploadClip(const std::string& api, const std::string& member, const std::string& clip,
                              const std::string& name) {
  std::string bytes = readFile(clip);
  auto made = call("POST", api + "/v1/uploads/", member, "",
                   {{"Tus-Resumable", "1.0.0"},
                    {"Upload-Length", std::to_string(bytes.size())},
                    {"Upload-Metadata", "filename " + vostrel::wire::EncodeStd(name)}});
  if (made.status != 201) {
    ADD_FAILURE() << "upload of " << name << ": " << made.status << " " << made.body;
    return "";
  }
  std::string loc = made.headers.Get("Location");
  auto put =
      call("PATCH", loc.rfind("http", 0) == 0 ? loc : api + loc, member, bytes,
           {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", "0"}, {"Content-Type", "application/offset+octet-stream"}});
  if (put.status != 204) {
    ADD_FAILURE() << "upload of " << name << ": " << put.status << " " << put.body;
    return "";
  }
  std::string asset;
  bool ready = waitFor(
      [&] {
        auto lib = call("GET", api + "/v1/library?active=0", member).json();
        auto* items = lib.get("items");
        if (!items) return false;
        for (auto& it : items->items()) {
          if (str(it, "name") != name) continue;
          auto d = call("GET", api + "/v1/assets/" + str(it, "id"), member).json();
          if (str(d, "status") == "ready") asset = str(d, "id");
        }
        return !asset.empty();
      },
      std::chrono::seconds(90));
  if (!ready) ADD_FAILURE() << name << " was not ready in time";
  return asset;
}

// Queues a transcode of the asset with the profile; false when it did not queue.
inline bool queueTranscode(const std::string& api, const std::string& member, const std::string& asset,
                           const std::string& profile) {
  auto job = call("POST", api + "/v1/jobs", member,
                  vostrel::wire::Json::Object({{"asset_id", asset}, {"profile_id", profile}}).Dump());
  EXPECT_EQ(job.status, 202) << job.body;
  return job.status == 202;
}

inline bool hasOutput(const std::string& api, const std::string& member, const std::string& asset) {
  auto d = call("GET", api + "/v1/assets/" + asset, member).json();
  return d.get("has_output") && d.get("has_output")->as_bool();
}

}  // namespace e2e_playback_kit
