#pragma once
// The public landing page of a shared file and its error page. The page is
// rendered from the "store_landing" template through the context-escaping
// renderer, so file names, types, notices and links (outside input) are
// escaped for the HTML text, attribute, URL or script spot they land in.
// Free of base/error.h (the fuzz target compiles this directly).
#include <cstdint>
#include <string>
#include <string_view>

namespace vostrel::filestore {

struct LandingData {
  std::string file_id;  // 36-character UUID text, also when reached by slug
  std::string name;     // "download" when the file has none
  std::string size_human;
  std::string content_type;  // "application/octet-stream" when empty
  bool is_image = false;
  bool has_password = false;  // a password and no password token on the page
  bool needs_challenge = false;
  int64_t difficulty = 0;
  std::string download_url;  // with its tokens
  std::string preview_url;   // the image preview: the download link marked as a preview
  std::string error;         // a notice, or empty
  // Why the file can no longer be downloaded (its download limit), said in
  // place of the download, the unlock form and the preview; empty while it can.
  std::string closed;
  int64_t views = 0;
  int64_t downloads = 0;
  bool show_counts = true;
};

// The page; the template is parsed on first use (Init parses it at start-up).
std::string RenderLanding(const LandingData& d);
// Parses the template now; false with the reason when it does not parse.
bool InitLanding(std::string* err);
// A small self-contained page: the title as heading, the message below.
std::string LandingErrorPage(std::string_view title, std::string_view message);

// The content security policy of the public pages; preview_origin (the
// edge's origin, "scheme://host[:port]") may also serve images, when not empty.
std::string LandingCSP(std::string_view preview_origin);
// "scheme://host[:port]" of an absolute http(s) URL, else empty.
std::string OriginOf(std::string_view url);

// 0 B, 999 B, 1.0 KB, 1.5 KB … in units of 1000 up to PB.
std::string HumanBytes(int64_t n);

}  // namespace vostrel::filestore
