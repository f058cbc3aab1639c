/*
 * Shared plumbing of the media library: body, reply and path helpers that forward to the kit, the
 * slug rule, and the builders that turn store rows into JSON. A free-form name passes through
 * trimming and slugifying before it gets a random suffix. The builders leave out optional columns
 * that hold no value instead of writing null. Nothing here keeps state between calls.
 */
#include "api/medialib.h"

#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"

#include <algorithm>
#include <cctype>

#include "store/queries.h"
#include "tenant/tenant.h"

namespace vostrel::api::medialib {

bool readBodyPrefix(Request& r, size_t limit, std::string& out) { return kit::ReadBodyPrefix(r, limit, out); }

Result<wire::Json> parseBody(Request& r, size_t limit) { return kit::ParseLeadingValue(r, limit); }

void writeJSON(ResponseWriter& w, int status, const wire::Json& v) { kit::WriteJSON(w, status, v); }

std::optional<Uuid> pathID(ResponseWriter& w, Request& r, const char* name) { return kit::PathID(w, r, name); }

std::optional<Uuid> requestTenant(ResponseWriter& w, Request& r) { return kit::RequestTenant(w, r); }

std::string trimSpace(std::string_view s) { return kit::TrimSpace(s); }

// Surrounding blanks are trimmed before parsing, so padded text still counts as a UUID.
std::optional<Uuid> pgUUIDFromString(std::string_view s) { return Uuid::Parse(trimSpace(s)); }

std::string slugifyAsset(std::string_view in) {
  std::string s = trimSpace(in);
  std::string out;
  // True while the last character written is a "-" that replaced a run of other characters.
  bool run = false;
  for (unsigned char c : s) {
    char l = static_cast<char>(std::tolower(c));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-') {
      out.push_back(l);
      // A literal "-" also ends the run, so only replaced characters collapse: "a & b" gives
      // "a-b", but "a - b" gives "a---b".
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  // Input that is blank or made only of punctuation leaves nothing but dashes, or nothing at all;
  // this return also keeps npos out of the substr below.
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

std::string generatedAssetSlug(std::string_view name) {
  std::string base = slugifyAsset(name);
  if (base.empty()) base = "video";
  // The first six characters of a UUID's text lie before its first dash, so they are all hex
  // digits. They make equal names unlikely to collide but do not rule it out.
  return base + "-" + Uuid::New().String().substr(0, 6);
}

wire::Json assetJSON(const store::GetAssetRow& a) {
  wire::Json m = wire::Json::Map();
  m.add("id", a.id.String());
  m.add("name", a.name);
  m.add("status", a.status);
  m.add("source_key", a.source_key);
  m.add("video_codec", a.video_codec);
  m.add("audio_codec", a.audio_codec);
  m.add("created_at", wire::Json(a.created_at));
  // Optional numbers appear only when the row has them, so a client must treat a missing key as
  // unknown, not as zero.
  if (a.duration_secs) m.add("duration_secs", *a.duration_secs);
  if (a.width) m.add("width", *a.width);
  if (a.height) m.add("height", *a.height);
  if (a.size_bytes) m.add("size_bytes", *a.size_bytes);
  // Clients learn only whether a poster exists; its storage key is not part of the answer.
  m.add("has_poster", !a.poster_key.empty());
  return m;
}

wire::Json storeAssetJSON(const store::GetAssetAnyRow& a) {
  wire::Json m = wire::Json::Map();
  m.add("id", a.id.String());
  m.add("name", a.name);
  m.add("asset_type", "store");
  m.add("enabled", a.enabled);
  m.add("slug", a.slug);
  m.add("created_at", wire::Json(a.created_at));
  if (a.folder_id) m.add("folder_id", a.folder_id->String());
  if (a.size_bytes) m.add("size_bytes", *a.size_bytes);
  if (a.content_type) m.add("content_type", *a.content_type);
  if (a.download_count) m.add("download_count", *a.download_count);
  if (a.view_count) m.add("view_count", *a.view_count);
  if (a.hotlink_enabled) m.add("hotlink_enabled", *a.hotlink_enabled);
  if (a.grab_enabled) m.add("grab_enabled", *a.grab_enabled);
  if (a.max_downloads) m.add("max_downloads", *a.max_downloads);
  if (a.expires_at) m.add("expires_at", wire::Json(*a.expires_at));
  return m;
}

wire::Json folderJSON(const store::AssetFolder& f) {
  wire::Json m = wire::Json::Object();
  m.add("id", f.id.String());
  m.add("name", f.name);
  // A folder without a parent has no parent_id key at all.
  if (f.parent_id) m.add("parent_id", f.parent_id->String());
  return m;
}

}  // namespace vostrel::api::medialib
