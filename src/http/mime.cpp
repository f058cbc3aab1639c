/*
 * Picks a content type in two independent ways: by looking an extension up in a sorted constant
 * table, or by comparing leading bytes with known signatures. For the first, ExtensionOf cuts the
 * extension out of a path and TypeByExtension searches the table for it. For the second,
 * DetectContentType runs its tests in a fixed order and the first hit wins, with a scan for
 * control bytes as the last resort. There is no mutable state, so calls do not depend on one
 * another.
 */
#include "http/mime.h"

#include <algorithm>
#include <cstring>

namespace vostrel::http {
namespace {
using namespace std::literals;

// A row's extension is lower case and starts with its dot, because TypeByExtension lowers the
// query and compares it whole.
struct Ext {
  const char* ext;
  const char* type;
};
// Kept sorted by extension.
constexpr Ext kTypes[] = {
    {".aac", "audio/aac"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".flac", "audio/flac"},
    {".flv", "video/x-flv"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".m4a", "audio/mp4"},
    {".m4s", "video/iso.segment"},
    {".m4v", "video/mp4"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpd", "application/dash+xml"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".srt", "application/x-subrip"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ts", "video/mp2t"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// substr clamps the length, so input shorter than the prefix compares unequal instead of being
// read past its end.
bool StartsWith(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// "<!DOCTYPE HTML" style signatures: case-insensitive, then a tag-terminating byte.
bool HtmlSig(std::string_view d, std::string_view sig) {
  // The extra byte is the terminator: "<HTML" at the very end of the data does not match.
  if (d.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = d[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the signature has
    // a letter, since it would turn '!' (0x21) into 0x01.
    if (sig[i] >= 'A' && sig[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(sig[i])) return false;
  }
  // Without this test "<B" would also match "<base>"; for the same reason "<BODY" and "<BR" need
  // entries of their own.
  unsigned char t = d[sig.size()];
  return t == ' ' || t == '>';
}

// Tab, LF, FF, CR and ESC (0x1B) pass as text, and so does every byte from 0x20 up, which lets
// UTF-8 through.
bool Binary(unsigned char c) { return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c += 32;
  // lower_bound gives the first row not less than the key, which need not be equal: ".mp" lands on
  // ".mp3". The comparison after it rejects such near misses.
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), lower,
                             [](const Ext& e, const std::string& k) { return std::strcmp(e.ext, k.c_str()) < 0; });
  if (it != std::end(kTypes) && lower == it->ext) return it->type;
  return {};
}

// The result is a view into path, so it must not outlive it. "/a.b/c" gives "" because only the
// last segment is searched, and "x.tar.gz" gives ".gz".
std::string_view ExtensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return last.substr(dot);
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  std::string_view d = data;
  // Leading whitespace is skipped for the HTML and XML tests alone; the binary signatures below
  // must sit at offset 0, so they use d and not t.
  size_t ws = 0;
  while (ws < d.size() && IsWS(d[ws])) ++ws;
  std::string_view t = d.substr(ws);
  for (std::string_view sig : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"})
    if (HtmlSig(t, sig)) return "text/html; charset=utf-8";
  if (StartsWith(t, "<?xml")) return "text/xml; charset=utf-8";
  if (StartsWith(d, "%PDF-")) return "application/pdf";
  if (StartsWith(d, "%!PS-Adobe-")) return "application/postscript";
  if (StartsWith(d, "\xFE\xFF") || StartsWith(d, "\xFF\xFE")) return "text/plain; charset=utf-16";
  if (StartsWith(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The lengths are explicit because these literals begin with NUL. Converted as plain C strings
  // they would be empty, and an empty prefix matches any input.
  if (StartsWith(d, std::string_view("\x00\x00\x01\x00", 4)) || StartsWith(d, std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (StartsWith(d, "BM")) return "image/bmp";
  if (StartsWith(d, "GIF87a") || StartsWith(d, "GIF89a")) return "image/gif";
  // The size test comes first because substr throws when its start lies past the end of the data.
  if (d.size() >= 14 && StartsWith(d, "RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  if (StartsWith(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (StartsWith(d, "\xFF\xD8\xFF")) return "image/jpeg";
  if (d.size() >= 12 && StartsWith(d, "RIFF") && d.substr(8, 4) == "WAVE") return "audio/wave";
  if (d.size() >= 12 && StartsWith(d, "RIFF") && d.substr(8, 4) == "AVI ") return "video/avi";
  if (StartsWith(d, "ID3")) return "audio/mpeg";
  if (StartsWith(d, "OggS\x00"sv)) return "application/ogg";
  // This is the EBML magic number, which Matroska files share, so they are reported as WebM too.
  if (StartsWith(d, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (d.size() >= 12) {
    // ISO BMFF: box size, then "ftyp"; a brand starting "mp4" or "iso"/"avc"/"dash".
    uint32_t box = (static_cast<unsigned char>(d[0]) << 24) | (static_cast<unsigned char>(d[1]) << 16) |
                   (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
    if (d.substr(4, 4) == "ftyp" && box % 4 == 0 && box <= d.size() + 0x10000) {
      if (d.substr(8, 3) == "mp4") return "video/mp4";
      // Offset 12 holds the minor version and is skipped; compatible brands follow from 16, four
      // bytes each. A box of 24 bytes has them at 16 and 20. The bound is the smaller of the box
      // and the sniffed data.
      for (size_t off = 16; off + 3 <= std::min<size_t>(box, d.size()); off += 4)
        if (d.substr(off, 3) == "mp4") return "video/mp4";
    }
  }
  if (StartsWith(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (StartsWith(d, "PK\x03\x04")) return "application/zip";
  if (StartsWith(d, "Rar!\x1A\x07\x00"sv) || StartsWith(d, "Rar!\x1A\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  if (StartsWith(d, "\x00\x61\x73\x6D"sv)) return "application/wasm";
  if (StartsWith(d, "wOFF")) return "font/woff";
  if (StartsWith(d, "wOF2")) return "font/woff2";
  // One control byte is enough to call the data binary. Empty input matches no signature and has
  // no such byte, so it ends up as plain text.
  for (unsigned char c : d)
    if (Binary(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace vostrel::http
