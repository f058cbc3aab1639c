#pragma once
// Per-request rewriting of stored HLS playlists: the edge's key URL in place
// of the stored key lines, the playback token on the URIs the player fetches
// next, and subtitle and audio groups on master playlists. Pure text in and
// out; free of base/error.h so the fuzz target compiles it with clang.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::edge {

struct SubtitleRef {
  std::string id, lang, label;
};

struct AudioGroupRef {
  std::string id, lang, label;
};

// AES-128 playlists whose key file is stored as "enc.key" (audio tracks, live).
std::string RewriteMediaPlaylist(std::string_view playlist, std::string_view key_url, std::string_view token);

// How a CMAF media playlist names its key. Identity: the key URL answers the
// raw key (Safari, Shaka Player). ClearKey: the key URL is the W3C ClearKey
// licence URL an EME player posts to. Both cannot share a playlist: hls.js
// takes an identity key whenever one is offered, and decrypts with it only
// MPEG-TS, never fMP4.
enum class KeyFormat { kIdentity, kClearKey };
inline constexpr std::string_view kClearKeyFormat = "org.w3.clearkey";
// The playlist query value that asks for a key format ("keyformat=", named
// after the key tag's attribute); none for an unknown one. Empty and
// "identity" are the identity format.
std::optional<KeyFormat> ParseKeyFormat(std::string_view query_value);

// Media playlists of the packaged CMAF output.
std::string RewriteCMAFMediaPlaylist(std::string_view playlist, std::string_view key_url, std::string_view token,
                                     KeyFormat format = KeyFormat::kIdentity);
std::string RewriteMasterPlaylist(std::string_view playlist, std::string_view token);
// A DASH manifest with the token on every URL it names: the media,
// initialization, index and sourceURL attributes (in SegmentTemplate
// templates a "$" of the token is doubled) and the text of BaseURL and
// Location elements. An empty token returns the manifest unchanged.
std::string RewriteDASHManifest(std::string_view mpd, std::string_view token);

// A live manifest with a UTCTiming element (http-xsdate) naming url, so that
// players set their clock by the edge's rather than by an outside server's;
// unchanged when it names a time source already or is not an MPD.
std::string WithUTCTiming(std::string_view mpd, std::string_view url);

// A rewritten playlist in which only the request's token varies: the text
// and the places the token goes, so that an answer is a splice.
class TokenSplice {
 public:
  // Stands for the token while the rewrite runs; a playlist that holds this
  // byte is rewritten per request instead.
  static constexpr char kMark = '\x01';
  TokenSplice() = default;
  // marked: a rewrite's output with kMark where the token goes.
  explicit TokenSplice(std::string_view marked);
  std::string With(std::string_view token) const;
  size_t Bytes() const { return text_.size() + at_.size() * sizeof(size_t); }

 private:
  std::string text_;
  std::vector<size_t> at_;  // offsets in text_, ascending
};

// RewriteCMAFMediaPlaylist(playlist, key_url_base + token, stamp ? token : "", format)
// for any token that SpliceableToken accepts; none when the playlist or the
// key URL holds the marker.
std::optional<TokenSplice> CMAFMediaSplice(std::string_view playlist, std::string_view key_url_base, bool stamp,
                                           KeyFormat format = KeyFormat::kIdentity);
// A token whose splice equals the rewrite: not empty, no control bytes (a
// line break in it would make lines of its own).
bool SpliceableToken(std::string_view token);
// The seek-preview track: each cue's relative picture reference gets the
// token ("sprite.jpg?token=T#xywh=..."), so the player's image fetches pass
// the edge's token check.
std::string RewriteThumbnailVTT(std::string_view vtt, std::string_view token);

std::string StampExtxmap(std::string_view line, std::string_view token);
std::string StampMediaUrIs(std::string_view playlist, std::string_view token);
std::string AppendTokenToUrIs(std::string_view playlist, std::string_view token, std::string_view ext);
// subs_base: where the subtitle playlists live ("<edge>/subs/<asset>"); each
// entry names subs_base + "/" + id + ".m3u8".
std::string InjectSubtitleGroups(std::string_view playlist, const std::vector<SubtitleRef>& subs,
                                 std::string_view subs_base, std::string_view token);
std::string InjectAudioGroups(std::string_view playlist, const std::vector<AudioGroupRef>& tracks,
                              std::string_view audio_base, std::string_view token);
std::string SanitizeAttr(std::string_view s);

}  // namespace vostrel::edge
