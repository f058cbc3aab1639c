#pragma once
// How the edge's routes send what they serve: objects proxied (zero-copy for
// local files, ranges honoured) or redirected to their storage node, and
// playlists with their cache lifetime; each answer metered as egress.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "edge/source.h"
#include "http/request.h"
#include "http/response.h"
#include "storage/backend.h"

namespace vostrel::edge {

inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
inline constexpr std::string_view kNoStore = "no-store";

inline bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A VOD playlist names its token in every URL: a CDN may keep it a few
// seconds, never past the token's expiry (Unix seconds).
std::string_view PlaylistCacheControl(int64_t token_exp);
void CacheControlUnlessSet(http::ResponseWriter& w, bool no_store);
// A read error keeps what was read; complete says whether there was none.
std::string ReadWhole(storage::Reader& rd, bool* complete = nullptr);

// The answer of a source's refusal (see Refusal).
void Refuse(http::ResponseWriter& w, const Error& refusal);

// What ask gets from the source, asked first without waiting and, when
// that is not kept, on a worker, moving the request there first. nullopt
// once answered: the source's refusal was sent, or the request moved (it
// runs again there from the start).
template <class Ask>
auto AskSource(http::ResponseWriter& w, Ask&& ask) -> std::optional<typename decltype(ask(Wait::kNo))::value_type> {
  auto got = ask(Wait::kNo);
  if (!got && got.error().is(kNotKept)) {
    if (http::HandOff(w)) return std::nullopt;
    got = ask(Wait::kYes);
  }
  if (!got) {
    Refuse(w, got.error());
    return std::nullopt;
  }
  return std::move(*got);
}

class Delivery {
 public:
  explicit Delivery(Source& src) : src_(src) {}
  // The object at key, placed by the source (a redirect or a proxied read).
  void Deliver(http::ResponseWriter& w, http::Request& r, const std::string& tenant, const std::string& asset,
               bool no_store, const std::string& key, std::string_view content_type) const;
  // A playlist answer, metered; caches keep it a few seconds, never past token_exp.
  void WritePlaylist(http::ResponseWriter& w, const std::string& tenant, const std::string& asset,
                     std::string_view body, int64_t token_exp) const;
  // Copies an object into the answer; the bytes sent.
  static int64_t Copy(http::ResponseWriter& w, storage::Reader& rd);
  // Copy honouring Range and If-Range (206, 416); the bytes sent.
  static int64_t Send(http::ResponseWriter& w, http::Request& r, storage::Backend& be, const std::string& key,
                      storage::Reader& rd);
  // False after moving to a worker when reading key from be could wait.
  static bool ReadsLocally(http::ResponseWriter& w, const storage::BackendPtr& be, std::string_view key);

 private:
  Source& src_;
};

}  // namespace vostrel::edge
