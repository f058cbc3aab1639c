/*
 * Rewrites HLS playlists, DASH manifests and thumbnail tracks so that the references players
 * follow carry the playback token and the key URL. Each function takes the text as a view and
 * returns a new string; nothing is shared between calls. The HLS functions work line by line and
 * the DASH one walks from tag to tag, and what they do not recognise is mostly copied through. For
 * media playlists, CMAFMediaSplice runs the rewrite once with a mark in place of the token, and
 * TokenSplice::With then fills in each viewer's token without parsing again.
 */
#include "edge/rewrite.h"

namespace vostrel::edge {

namespace {

constexpr std::string_view kEncKeyURI = "URI=\"enc.key\"";

// The views point into s, which must outlive them. A final line break gives a last empty line, so
// Join restores it: "a\n" splits into "a" and "".
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// The same split as SplitLines without the vector, for the larger texts.
template <class F>
void ForEachLine(std::string_view s, F&& f) {
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    f(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view TrimCR(std::string_view l) {
  while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

// substr cuts at the end of s, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// "a.ts" gains "?token=T" and "a.ts?x=1" gains "&token=T". The token goes in as it is, so it must
// already be fit for a URL.
void AppendTokenSuffix(std::string& out, std::string_view uri, std::string_view token) {
  out += uri.find('?') == std::string_view::npos ? '?' : '&';
  out += "token=";
  out += token;
}

template <class Lines>
std::string Join(const Lines& lines) {
  std::string out;
  size_t n = 0;
  // Counts a line break for every line, one more than is written, so the buffer need not grow.
  for (const auto& l : lines) n += l.size() + 1;
  out.reserve(n);
  bool first = true;
  for (const auto& l : lines) {
    if (!first) out += '\n';
    first = false;
    out += l;
  }
  return out;
}

std::string ReplaceEncKey(std::string_view s, std::string_view key_url) {
  std::string out;
  out.reserve(s.size() + key_url.size());
  size_t pos = 0;
  while (true) {
    size_t m = s.find(kEncKeyURI, pos);
    if (m == std::string_view::npos) break;
    out.append(s.substr(pos, m - pos));
    out += "URI=\"";
    out += key_url;
    out += '"';
    // Searching goes on after the match in the source, so a key URL is never itself searched.
    pos = m + kEncKeyURI.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Group injection shared by subtitles and audio: every variant line without
// the attribute gets it; the media lines go right after "#EXTM3U".
std::string InjectGroups(std::string_view playlist, const std::vector<std::string>& media, std::string_view attr,
                         std::string_view append) {
  std::vector<std::string_view> lines = SplitLines(playlist);
  std::vector<std::string> out;
  out.reserve(lines.size() + media.size());
  bool injected = false;
  for (std::string_view raw : lines) {
    std::string_view t = TrimCR(raw);
    // A variant that already names a group of this kind keeps it.
    if (StartsWith(t, "#EXT-X-STREAM-INF:") && t.find(attr) == std::string_view::npos) {
      std::string l(t);
      l += append;
      out.push_back(std::move(l));
    } else {
      out.emplace_back(t);
    }
    // Tested after the line itself was added, which puts the media lines just below the header and
    // only once.
    if (!injected && StartsWith(t, "#EXTM3U")) {
      injected = true;
      for (const auto& m : media) out.push_back(m);
    }
  }
  // Without a header line the media lines lead the playlist.
  if (!injected) out.insert(out.begin(), media.begin(), media.end());
  return Join(out);
}

}  // namespace

// Stamps the URI lines whose path ends in ext. The ending is tested before any query, so
// "v.m3u8?x=1" counts as ".m3u8". A stamped line loses its carriage return, since the token would
// otherwise follow it; other lines keep theirs.
std::string AppendTokenToUrIs(std::string_view playlist, std::string_view token, std::string_view ext) {
  if (token.empty()) return std::string(playlist);
  std::string out;
  out.reserve(playlist.size() + 64);
  bool first = true;
  ForEachLine(playlist, [&](std::string_view raw) {
    if (!first) out += '\n';
    first = false;
    std::string_view t = TrimCR(raw);
    if (t.empty() || t.front() == '#') {
      out += raw;
      return;
    }
    std::string_view path = t.substr(0, t.find('?'));
    if (EndsWith(path, ext)) {
      out += t;
      AppendTokenSuffix(out, t, token);
    } else {
      out += raw;
    }
  });
  return out;
}

std::string RewriteMediaPlaylist(std::string_view playlist, std::string_view key_url, std::string_view token) {
  // The two steps do not touch each other: the key URL sits in a "#" line, which the token step
  // passes over, so it must bring its own token.
  return AppendTokenToUrIs(ReplaceEncKey(playlist, key_url), token, ".ts");
}

// Puts the token inside the quotes: URI="init.mp4",X=1 becomes URI="init.mp4?token=T",X=1. The
// line comes back unchanged when URI is not the first attribute, the quote is not closed, or the
// value already has a token.
std::string StampExtxmap(std::string_view line, std::string_view token) {
  if (token.empty()) return std::string(line);
  constexpr std::string_view kMap = "#EXT-X-MAP:URI=\"";
  size_t at = line.find(kMap);
  if (at == std::string_view::npos) return std::string(line);
  size_t vstart = at + kMap.size();
  size_t close = line.find('"', vstart);
  if (close == std::string_view::npos) return std::string(line);
  std::string_view value = line.substr(vstart, close - vstart);
  if (value.find("token=") != std::string_view::npos) return std::string(line);
  std::string out(line.substr(0, close));
  AppendTokenSuffix(out, value, token);
  out.append(line.substr(close));
  return out;
}

// An absent format means identity; an unknown one gives none, so that the caller can refuse it.
std::optional<KeyFormat> ParseKeyFormat(std::string_view v) {
  if (v.empty() || v == "identity") return KeyFormat::kIdentity;
  if (v == kClearKeyFormat) return KeyFormat::kClearKey;
  return std::nullopt;
}

std::string RewriteCMAFMediaPlaylist(std::string_view playlist, std::string_view key_url, std::string_view token,
                                     KeyFormat format) {
  // A playlist that names enc.key already has its key line, so only its URL is replaced and format
  // plays no part.
  if (playlist.find(kEncKeyURI) != std::string_view::npos) return RewriteMediaPlaylist(playlist, key_url, token);
  std::string key_line =
      format == KeyFormat::kClearKey
          ? "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"org.w3.clearkey\",KEYFORMATVERSIONS=\"1\",URI=\""
          : "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"";
  key_line += key_url;
  key_line += '"';

  // A pass of its own, because where the key line goes depends on whether a map line appears
  // anywhere later.
  bool has_map = false, has_key = false;
  size_t lines = 0;
  ForEachLine(playlist, [&](std::string_view raw) {
    ++lines;
    if (!has_map && StartsWith(TrimCR(raw), "#EXT-X-MAP")) has_map = true;
    if (!has_key && StartsWith(TrimCR(raw), "#EXT-X-KEY")) has_key = true;
  });
  // Neither an init segment nor a key line: clear MPEG-TS (a live recording),
  // kept as it is but for the tokens. A key line would make players decrypt
  // what is not encrypted.
  const bool clear = !has_map && !has_key;
  // One pass into one buffer: playlists of long assets are large, and the
  // edge rewrites them on every fetch.
  std::string out;
  // Room for two key lines and, per line, the token with "?token=" (7 characters) and one to
  // spare.
  out.reserve(playlist.size() + 2 * key_line.size() + (token.empty() ? 0 : lines * (token.size() + 8)));
  bool first = true, key_written = false;
  auto emit = [&](std::string_view l) {
    if (!first) out += '\n';
    first = false;
    out += l;
  };
  ForEachLine(playlist, [&](std::string_view raw) {
    std::string_view t = TrimCR(raw);
    // Old key lines go because key_line takes their place. The test is by prefix, so
    // "#EXT-X-DISCONTINUITY-SEQUENCE" lines are removed as well.
    if (!clear && (StartsWith(t, "#EXT-X-KEY") || StartsWith(t, "#EXT-X-DISCONTINUITY"))) return;
    // A key line applies to what follows it, so it stands before the first map. It is written once
    // and stays in force for later maps, as the other key lines were removed.
    if (has_map && !key_written && StartsWith(t, "#EXT-X-MAP")) {
      emit(key_line);
      key_written = true;
    }
    if (StartsWith(t, "#EXT-X-MAP:")) {
      emit(StampExtxmap(t, token));
    } else {
      // emit leaves out at the end of this line, so the token can be appended to it directly
      // before the next line break.
      emit(t);
      // Segment URIs (.m4s, and .ts for older trees) carry the token.
      if (!token.empty() && !t.empty() && t.front() != '#') {
        std::string_view path = t.substr(0, t.find('?'));
        if (EndsWith(path, ".m4s") || EndsWith(path, ".ts")) AppendTokenSuffix(out, t, token);
      }
    }
    // With key lines but no map, the new key line goes right below the header, ahead of all
    // segments.
    if (!has_map && !clear && StartsWith(t, "#EXTM3U")) emit(key_line);
  });
  return out;
}

namespace {

// The text for an attribute value or element content: XML-escaped, and in a
// SegmentTemplate with "$" doubled so that it is no identifier.
std::string ManifestToken(std::string_view token, bool in_template) {
  std::string out;
  for (char c : token) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '$':
        out += in_template ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void AppendManifestToken(std::string& out, std::string_view url, std::string_view token, bool in_template) {
  // The "&" is written as an entity because the URL stands in XML text.
  out += url.find('?') == std::string_view::npos ? "?token=" : "&amp;token=";
  out += ManifestToken(token, in_template);
}

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The ">" that ends the markup opened at lt: quoted values may hold one, a
// comment ends with "-->".
size_t TagEnd(std::string_view s, size_t lt) {
  // The search starts after the opening, so its dashes cannot also serve as the end. In "<!--x-->"
  // the end is found at 5, and 5 + 2 is the index of the ">".
  if (s.substr(lt, 4) == "<!--") {
    size_t e = s.find("-->", lt + 4);
    return e == std::string_view::npos ? e : e + 2;
  }
  char quote = 0;
  for (size_t i = lt + 1; i < s.size(); ++i) {
    char c = s[i];
    // Inside quotes only the same quote character ends the value, so the ">" in a="x>y" is passed
    // over.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Copies the manifest from tag to tag and adds the token to URL attributes and to the text of URL
// elements. Markup that never closes ends the walk, and the rest is appended untouched.
std::string RewriteDASHManifest(std::string_view mpd, std::string_view token) {
  if (token.empty()) return std::string(mpd);
  static constexpr std::string_view kAttrs[] = {"media", "initialization", "index", "sourceURL"};
  static constexpr std::string_view kTexts[] = {"BaseURL", "Location"};
  std::string out;
  out.reserve(mpd.size() + 256);
  size_t pos = 0;
  while (pos < mpd.size()) {
    size_t lt = mpd.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t gt = TagEnd(mpd, lt);
    if (gt == std::string_view::npos) break;
    out.append(mpd.substr(pos, lt - pos));
    std::string_view tag = mpd.substr(lt, gt + 1 - lt);
    // For an end tag such as "</BaseURL>" the scan stops at once on the "/", leaving an empty
    // name, so it matches no element below.
    size_t name_end = 1;
    while (name_end < tag.size() && !IsXMLSpace(tag[name_end]) && tag[name_end] != '>' && tag[name_end] != '/')
      ++name_end;
    std::string_view name = tag.substr(1, name_end - 1);
    // A namespace prefix is dropped, so "x:BaseURL" is treated as "BaseURL".
    if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    bool in_template = name == "SegmentTemplate";
    // Attributes of a start tag (comments, declarations and end tags pass as they are).
    if (!name.empty() && name[0] != '!' && name[0] != '?' && name[0] != '/') {
      out.append(tag.substr(0, name_end));
      size_t i = name_end;
      while (i < tag.size()) {
        size_t eq = tag.find('=', i);
        if (eq == std::string_view::npos) break;
        size_t q = eq + 1;
        while (q < tag.size() && IsXMLSpace(tag[q])) ++q;
        if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) break;
        size_t close = tag.find(tag[q], q + 1);
        if (close == std::string_view::npos) break;
        // The attribute name is found by walking back from the "=" over spaces and then to the
        // space before the name, never past i.
        size_t an_end = eq;
        while (an_end > i && IsXMLSpace(tag[an_end - 1])) --an_end;
        size_t an = an_end;
        while (an > i && !IsXMLSpace(tag[an - 1])) --an;
        std::string_view attr = tag.substr(an, an_end - an);
        std::string_view value = tag.substr(q + 1, close - q - 1);
        // Copies up to the closing quote but not the quote, so that the token lands inside the
        // value. For media="s.m4s" this writes media="s.m4s, then ?token=T follows, and the quote
        // comes with the next copy because i is set to close.
        out.append(tag.substr(i, close - i));
        for (auto a : kAttrs)
          if (attr == a && !value.empty()) AppendManifestToken(out, value, token, in_template);
        i = close;
      }
      out.append(tag.substr(i));
    } else {
      out.append(tag);
    }
    pos = gt + 1;
    for (auto t : kTexts) {
      // Only an element with content has a URL to stamp; a self-closing tag has none.
      if (name != t || tag.ends_with("/>")) continue;
      size_t end = mpd.find('<', pos);
      if (end == std::string_view::npos) break;
      std::string_view text = mpd.substr(pos, end - pos);
      // White space after the URL is set aside and written back behind the token, so that the
      // token joins the URL itself.
      size_t last = text.size();
      while (last > 0 && IsXMLSpace(text[last - 1])) --last;
      out.append(text.substr(0, last));
      if (last > 0 && text.find_first_not_of(" \t\r\n") != std::string_view::npos)
        AppendManifestToken(out, text.substr(0, last), token, false);
      out.append(text.substr(last));
      // The text has been written, so the walk resumes at the next tag.
      pos = end;
    }
  }
  out.append(mpd.substr(pos));
  return out;
}

// Removes the marks and notes where each stood, as an offset into the text without marks: for
// "ab", mark, "c" the text is "abc" and the offset 2.
TokenSplice::TokenSplice(std::string_view marked) {
  text_.reserve(marked.size());
  for (char c : marked) {
    if (c == kMark) at_.push_back(text_.size());
    else text_ += c;
  }
}

std::string TokenSplice::With(std::string_view token) const {
  std::string out;
  // The exact final size, so the copy allocates once.
  out.reserve(text_.size() + at_.size() * token.size());
  size_t from = 0;
  // The offsets rise in the order they were noted, so each piece starts where the last one ended.
  for (size_t at : at_) {
    out.append(text_, from, at - from);
    out += token;
    from = at;
  }
  out.append(text_, from);
  return out;
}

// Refuses an empty token and one with control characters. The bytes are read as unsigned, so those
// from 0x80 up pass instead of comparing as negative.
bool SpliceableToken(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<TokenSplice> CMAFMediaSplice(std::string_view playlist, std::string_view key_url_base, bool stamp,
                                           KeyFormat format) {
  // A mark already in the input would become a place for the token, so such input gets no splice
  // and the caller has to rewrite it directly.
  if (playlist.find(TokenSplice::kMark) != std::string_view::npos ||
      key_url_base.find(TokenSplice::kMark) != std::string_view::npos)
    return std::nullopt;
  const std::string mark(1, TokenSplice::kMark);
  std::string key_url(key_url_base);
  // The token belongs at the very end of the key URL, so the base must already end in whatever
  // comes before it, such as "token=".
  key_url += mark;
  // Without stamp the token parameter is empty and only the key URL holds a mark; segments and
  // maps then stay without a token.
  return TokenSplice(
      RewriteCMAFMediaPlaylist(playlist, key_url, stamp ? std::string_view(mark) : std::string_view(), format));
}

std::string StampMediaUrIs(std::string_view playlist, std::string_view token) {
  if (token.empty()) return std::string(playlist);
  std::vector<std::string_view> lines = SplitLines(playlist);
  std::vector<std::string> out;
  out.reserve(lines.size());
  constexpr std::string_view kURI = "URI=\"";
  for (std::string_view raw : lines) {
    // The prefix also matches "#EXT-X-MEDIA-SEQUENCE", which holds no URI and so comes out
    // unchanged.
    if (!StartsWith(TrimCR(raw), "#EXT-X-MEDIA")) {
      out.emplace_back(raw);
      continue;
    }
    // Every URI="<one or more non-quotes>.m3u8" match, scanned left to right
    // as a regular-expression search would find them.
    std::string l;
    size_t pos = 0, copied = 0;
    while (true) {
      size_t m = raw.find(kURI, pos);
      if (m == std::string_view::npos) break;
      size_t vstart = m + kURI.size();
      size_t close = raw.find('"', vstart);
      if (close == std::string_view::npos) break;
      std::string_view value = raw.substr(vstart, close - vstart);
      // More than five characters means at least one before ".m3u8". A URI stamped earlier ends in
      // its token and is normally not matched again.
      if (value.size() > 5 && EndsWith(value, ".m3u8")) {
        l.append(raw.substr(copied, vstart - copied));
        l += value;
        if (value.find("token=") == std::string_view::npos) AppendTokenSuffix(l, value, token);
        l += '"';
        // copied marks how far raw has been written and pos where the search goes on. They move
        // together after a match; otherwise only pos moves, and the skipped text is written by a
        // later append.
        copied = pos = close + 1;
      } else {
        pos = m + 1;
      }
    }
    l.append(raw.substr(copied));
    out.push_back(std::move(l));
  }
  return Join(out);
}

std::string RewriteMasterPlaylist(std::string_view playlist, std::string_view token) {
  // The first step changes only lines without "#" and the second only media tags, so no line is
  // stamped by both.
  return StampMediaUrIs(AppendTokenToUrIs(playlist, token, ".m3u8"), token);
}

// Makes a text fit for a quoted playlist attribute: a quote would end the value and a line break
// the tag, so they are removed rather than escaped. The ends are trimmed afterwards, because
// removing a quote can expose spaces.
std::string SanitizeAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '"' && c != '\r' && c != '\n') out += c;
  }
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  size_t a = 0, b = out.size();
  while (a < b && ws(out[a])) ++a;
  while (b > a && ws(out[b - 1])) --b;
  return out.substr(a, b - a);
}

std::string InjectSubtitleGroups(std::string_view playlist, const std::vector<SubtitleRef>& subs,
                                 std::string_view subs_base, std::string_view token) {
  if (subs.empty()) return std::string(playlist);
  // One query serves all tracks, since the URIs built below have none of their own.
  std::string query = token.empty() ? std::string() : "?token=" + std::string(token);
  std::vector<std::string> media;
  media.reserve(subs.size());
  for (size_t i = 0; i < subs.size(); ++i) {
    std::string m = "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"";
    m += SanitizeAttr(subs[i].label);
    m += "\",LANGUAGE=\"";
    m += SanitizeAttr(subs[i].lang);
    m += "\",DEFAULT=NO,AUTOSELECT=";
    // Only the first subtitle track may be selected automatically.
    m += i == 0 ? "YES" : "NO";
    m += ",FORCED=NO,URI=\"";
    m += subs_base;
    m += '/';
    m += SanitizeAttr(subs[i].id);
    m += ".m3u8";
    m += query;
    m += '"';
    media.push_back(std::move(m));
  }
  // The group name here must equal the GROUP-ID written above, or the variants would point to a
  // group that does not exist.
  return InjectGroups(playlist, media, "SUBTITLES=", ",SUBTITLES=\"subs\"");
}

// Works like InjectSubtitleGroups, but every track may be selected automatically and its URI is a
// playlist in a folder named by the track's id. As new lines go right below the header, whichever
// of the two is applied last comes first in the playlist.
std::string InjectAudioGroups(std::string_view playlist, const std::vector<AudioGroupRef>& tracks,
                              std::string_view audio_base, std::string_view token) {
  if (tracks.empty()) return std::string(playlist);
  std::string query = token.empty() ? std::string() : "?token=" + std::string(token);
  std::vector<std::string> media;
  media.reserve(tracks.size());
  for (const auto& t : tracks) {
    std::string m = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"group_aud\",NAME=\"";
    m += SanitizeAttr(t.label);
    m += "\",LANGUAGE=\"";
    m += SanitizeAttr(t.lang);
    m += "\",DEFAULT=NO,AUTOSELECT=YES,URI=\"";
    m += audio_base;
    m += '/';
    m += SanitizeAttr(t.id);
    m += "/audio.m3u8";
    m += query;
    m += '"';
    media.push_back(std::move(m));
  }
  // "group_aud" ties the variants to the media lines above and has to change in both places.
  return InjectGroups(playlist, media, "AUDIO=", ",AUDIO=\"group_aud\"");
}

std::string RewriteThumbnailVTT(std::string_view vtt, std::string_view token) {
  if (token.empty()) return std::string(vtt);
  std::string out;
  out.reserve(vtt.size() + vtt.size() / 4);
  bool first = true;
  ForEachLine(vtt, [&](std::string_view raw) {
    if (!first) out += '\n';
    first = false;
    std::string_view t = TrimCR(raw);
    // The reference ends at the fragment, and the query must stand before it:
    // "t.jpg#xywh=0,0,160,90" becomes "t.jpg?token=T#xywh=0,0,160,90".
    std::string_view ref = t.substr(0, t.find('#'));
    // A cue's image: a relative reference to a picture beside the track, no
    // query of its own. Headers, timings and other text stay.
    bool image = !ref.empty() && ref.find("-->") == std::string_view::npos &&
                 ref.find("://") == std::string_view::npos && ref.front() != '/' &&
                 ref.find('?') == std::string_view::npos && ref.find(' ') == std::string_view::npos &&
                 (EndsWith(ref, ".jpg") || EndsWith(ref, ".jpeg"));
    if (!image) {
      out += raw;
      return;
    }
    out += ref;
    out += "?token=";
    out += token;
    out += t.substr(ref.size());
  });
  return out;
}

// Adds a clock source as the last child of the root element. A manifest that has one already, or
// has no plain "</MPD>", comes back unchanged.
std::string WithUTCTiming(std::string_view mpd, std::string_view url) {
  size_t end = mpd.rfind("</MPD>");
  if (end == std::string_view::npos || mpd.find("<UTCTiming") != std::string_view::npos) return std::string(mpd);
  std::string out(mpd.substr(0, end));
  out += "\t<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-xsdate:2014\" value=\"";
  // The URL goes into the attribute as it is, so the caller must pass it already escaped for XML.
  out += url;
  out += "\"/>\n";
  out.append(mpd.substr(end));
  return out;
}

}  // namespace vostrel::edge
