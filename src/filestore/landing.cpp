#include "filestore/landing.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "filestore/template.h"

namespace vostrel::filestore {

namespace {

// The page. Texts, forms, links and the script's steps are fixed; the look is ours.
// The script finds a counter whose SHA-256 digest of nonce "|" counter has the
// answered number of leading zero bits; pages served over plain HTTP have no
// crypto.subtle, so a script SHA-256 stands in there.
constexpr std::string_view kLandingTemplate = R"TPL(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{.Name}}</title>
<meta name="description" content="{{.SizeHuman}} file - {{.ContentType}}">
<meta name="robots" content="index,follow">
<meta property="og:title" content="{{.Name}}">
<meta property="og:description" content="{{.SizeHuman}} file">
<meta property="og:type" content="website">
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'%3E%3Crect width='32' height='32' rx='7' fill='%236d5dfc'/%3E%3Cpath d='M8 9l8 15 8-15' fill='none' stroke='white' stroke-width='3.2' stroke-linecap='round' stroke-linejoin='round'/%3E%3C/svg%3E">
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1117;color:#e6e8ee;font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;padding:24px}
.panel{width:100%;max-width:440px;background:#181b24;border:1px solid #262a36;border-radius:16px;padding:28px;box-shadow:0 20px 50px rgba(0,0,0,.35);text-align:center}
.preview{display:block;max-width:100%;max-height:260px;margin:0 auto 18px;border-radius:10px;background:#0f1117}
.glyph{font-size:56px;line-height:1;color:#8b93a7;margin-bottom:12px}
h1{font-size:19px;margin:0 0 4px;word-break:break-word}
.meta,.counts{color:#8b93a7;font-size:13px;margin:0 0 4px}
.notice{background:#2a2233;border:1px solid #4b3a5c;color:#f1d6ff;border-radius:10px;padding:10px 12px;margin:14px 0 0;font-size:14px}
.btn{display:inline-block;margin-top:18px;width:100%;padding:12px 16px;border:0;border-radius:10px;background:#6d5dfc;color:#fff;font-weight:600;font-size:15px;text-decoration:none;cursor:pointer}
.btn[aria-disabled=true]{background:#3a3f52;color:#a8aec0;cursor:default}
.note{color:#8b93a7;font-size:13px;margin:8px 0 0}
input,textarea{width:100%;margin-top:10px;padding:10px 12px;border-radius:10px;border:1px solid #2f3442;background:#0f1117;color:#e6e8ee;font:inherit}
textarea{min-height:88px;resize:vertical}
details{margin-top:22px;text-align:left;color:#8b93a7;font-size:13px}
summary{cursor:pointer}
.report .btn{background:#2f3442;margin-top:10px}
.mark{margin-top:22px;opacity:.55}
</style>
</head>
<body>
<main class="panel">
{{if .IsImage}}<img class="preview" src="{{.PreviewURL}}" alt="{{.Name}}">{{else}}<div class="glyph" aria-hidden="true">&#x25A6;</div>{{end}}
<h1>{{.Name}}</h1>
<p class="meta">{{.SizeHuman}} &middot; {{.ContentType}}</p>
{{if .ShowCounts}}<p class="counts">{{.Views}} &middot; {{.Downloads}}</p>{{end}}
{{if .NoticeOutside}}<p class="notice" role="status">{{.Error}}</p>{{end}}
{{if .HasPassword}}<form class="unlock" method="post" action="/v1/store/f/{{.FileID}}/unlock">
{{if .Error}}<p class="notice" role="alert">{{.Error}}</p>{{end}}
<input type="password" name="password" placeholder="Password" autocomplete="off" autofocus required>
<button class="btn" type="submit">Unlock</button>
</form>{{else}}{{if .NeedsChallenge}}<a id="dl" class="btn" role="button" aria-disabled="true" download="{{.Name}}">Preparing download...</a>
<p id="note" class="note">Verifying you are human...</p>
<noscript><p class="note">Enable JavaScript to download this file.</p></noscript>
<script>
(function () {
  var fileID = {{.FileID}};
  var link = {{.DownloadURL}};
  var btn = document.getElementById("dl");
  var note = document.getElementById("note");
  function fail() { note.textContent = "Could not verify. Please reload the page."; }
  function safe(u) { return u.slice(0, 1) === "/" || u.slice(0, 8) === "https://" || u.slice(0, 7) === "http://"; }
  var K = [0x428a2f98,0x71374491,0xb5c0fbcf,0xe9b5dba5,0x3956c25b,0x59f111f1,0x923f82a4,0xab1c5ed5,0xd807aa98,0x12835b01,0x243185be,0x550c7dc3,0x72be5d74,0x80deb1fe,0x9bdc06a7,0xc19bf174,0xe49b69c1,0xefbe4786,0x0fc19dc6,0x240ca1cc,0x2de92c6f,0x4a7484aa,0x5cb0a9dc,0x76f988da,0x983e5152,0xa831c66d,0xb00327c8,0xbf597fc7,0xc6e00bf3,0xd5a79147,0x06ca6351,0x14292967,0x27b70a85,0x2e1b2138,0x4d2c6dfc,0x53380d13,0x650a7354,0x766a0abb,0x81c2c92e,0x92722c85,0xa2bfe8a1,0xa81a664b,0xc24b8b70,0xc76c51a3,0xd192e819,0xd6990624,0xf40e3585,0x106aa070,0x19a4c116,0x1e376c08,0x2748774c,0x34b0bcb5,0x391c0cb3,0x4ed8aa4a,0x5b9cca4f,0x682e6ff3,0x748f82ee,0x78a5636f,0x84c87814,0x8cc70208,0x90befffa,0xa4506ceb,0xbef9a3f7,0xc67178f2];
  var W = new Int32Array(64);
  function sha256(m0) {
    var l = m0.length, n = ((l + 72) >> 6) << 6, m = new Uint8Array(n), bits = l * 8, i, t;
    m.set(m0); m[l] = 0x80;
    m[n - 4] = bits >>> 24; m[n - 3] = (bits >>> 16) & 255; m[n - 2] = (bits >>> 8) & 255; m[n - 1] = bits & 255;
    var H = [0x6a09e667,0xbb67ae85,0x3c6ef372,0xa54ff53a,0x510e527f,0x9b05688c,0x1f83d9ab,0x5be0cd19];
    for (i = 0; i < n; i += 64) {
      for (t = 0; t < 16; t++) W[t] = (m[i + 4 * t] << 24) | (m[i + 4 * t + 1] << 16) | (m[i + 4 * t + 2] << 8) | m[i + 4 * t + 3];
      for (t = 16; t < 64; t++) {
        var x = W[t - 15], y = W[t - 2];
        var s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        var s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        W[t] = (W[t - 16] + s0 + W[t - 7] + s1) | 0;
      }
      var a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
      for (t = 0; t < 64; t++) {
        var S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        var t1 = (h + S1 + ((e & f) ^ (~e & g)) + K[t] + W[t]) | 0;
        var S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        var t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        h = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      H[0] = (H[0] + a) | 0; H[1] = (H[1] + b) | 0; H[2] = (H[2] + c) | 0; H[3] = (H[3] + d) | 0;
      H[4] = (H[4] + e) | 0; H[5] = (H[5] + f) | 0; H[6] = (H[6] + g) | 0; H[7] = (H[7] + h) | 0;
    }
    var out = new Uint8Array(32);
    for (i = 0; i < 8; i++) { out[4 * i] = H[i] >>> 24; out[4 * i + 1] = (H[i] >>> 16) & 255; out[4 * i + 2] = (H[i] >>> 8) & 255; out[4 * i + 3] = H[i] & 255; }
    return out;
  }
  window.vostrelSHA256 = sha256;
  if (typeof TextEncoder === "undefined" || typeof Uint8Array === "undefined") {
    note.textContent = "Your browser does not support the security check.";
    return;
  }
  var subtle = window.crypto && window.crypto.subtle && typeof window.crypto.subtle.digest === "function" ? window.crypto.subtle : null;
  var enc = new TextEncoder();
  function zeros(d) {
    var z = 0;
    for (var i = 0; i < d.length; i++) {
      if (d[i] === 0) { z += 8; continue; }
      var v = d[i];
      while (!(v & 0x80)) { z++; v <<= 1; }
      break;
    }
    return z;
  }
  function digest(text) {
    if (subtle) return subtle.digest("SHA-256", enc.encode(text)).then(function (b) { return new Uint8Array(b); });
    return Promise.resolve(sha256(enc.encode(text)));
  }
  function search(nonce, bits, from) {
    var batch = [], i;
    for (i = 0; i < 256; i++) batch.push(digest(nonce + "|" + (from + i)));
    return Promise.all(batch).then(function (ds) {
      for (var k = 0; k < ds.length; k++) if (zeros(ds[k]) >= bits) return from + k;
      return search(nonce, bits, from + 256);
    });
  }
  var path = "/v1/store/f/" + encodeURIComponent(fileID) + "/challenge";
  fetch(path, { credentials: "same-origin" }).then(function (r) {
    if (!r.ok) throw new Error("challenge");
    return r.json();
  }).then(function (c) {
    return search(c.nonce, c.difficulty, 0).then(function (counter) {
      return fetch(path, { method: "POST", credentials: "same-origin", headers: { "Content-Type": "application/json" },
                           body: JSON.stringify({ nonce: c.nonce, counter: counter }) });
    });
  }).then(function (r) {
    if (!r.ok) throw new Error("verify");
    return r.json();
  }).then(function (v) {
    if (!safe(link)) throw new Error("link");
    link += (link.indexOf("?") >= 0 ? "&" : "?") + "ct=" + encodeURIComponent(v.ct);
    btn.setAttribute("href", link);
    btn.setAttribute("aria-disabled", "false");
    btn.textContent = "Download";
    note.textContent = "";
  }).catch(fail);
})();
</script>{{else}}<a id="dl" class="btn" href="{{.DownloadURL}}" download="{{.Name}}">Download</a>{{end}}{{end}}
<details class="report">
<summary>Report this file</summary>
<form method="post" action="/v1/store/f/{{.FileID}}/report">
<input type="email" name="reporter" placeholder="Your email (optional)">
<textarea name="reason" required placeholder="Why are you reporting this file? (copyright, abuse, etc.)"></textarea>
<button class="btn" type="submit">Submit report</button>
</form>
</details>
<div class="mark"><svg role="img" aria-label="Vostrel" width="96" height="20" viewBox="0 0 96 20" xmlns="http://www.w3.org/2000/svg"><path d="M2 3l6 14 6-14" fill="none" stroke="#6d5dfc" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/><text x="20" y="15" fill="#c9cdd9" font-family="system-ui,sans-serif" font-size="14" font-weight="600" letter-spacing=".5">Vostrel</text></svg></div>
</main>
</body>
</html>
)TPL";

// "1 view", "3 views".
std::string Counted(int64_t n, std::string_view noun) {
  std::string s = std::to_string(n) + " " + std::string(noun);
  if (n != 1) s += "s";
  return s;
}

const Template& Landing() {
  static std::once_flag once;
  static std::unique_ptr<Template> tpl;
  std::call_once(once, [] {
    std::string err;
    tpl = Template::Parse(kLandingTemplate, &err);
    if (!tpl) {
      std::fprintf(stderr, "store_landing template: %s\n", err.c_str());
      std::abort();
    }
  });
  return *tpl;
}

}  // namespace

bool InitLanding(std::string* err) {
  auto t = Template::Parse(kLandingTemplate, err);
  if (!t) return false;
  (void)Landing();
  return true;
}

std::string RenderLanding(const LandingData& d) {
  Values v{{"FileID", d.file_id},
           {"Name", d.name},
           {"SizeHuman", d.size_human},
           {"ContentType", d.content_type},
           {"IsImage", d.is_image},
           {"HasPassword", d.has_password},
           {"NeedsChallenge", d.needs_challenge},
           {"Difficulty", d.difficulty},
           {"DownloadURL", d.download_url},
           {"PreviewURL", d.preview_url},
           {"Error", d.error},
           {"NoticeOutside", !d.error.empty() && !d.has_password},
           {"Views", Counted(d.views, "view")},
           {"Downloads", Counted(d.downloads, "download")},
           {"ShowCounts", d.show_counts}};
  return Landing().Execute(v);
}

std::string LandingErrorPage(std::string_view title, std::string_view message) {
  std::string t = EscapeHTML(title), m = EscapeHTML(message);
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
         t +
         "</title></head>"
         "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:#0f1117;color:#e6e8ee;font:15px/1.5 system-ui,sans-serif\">"
         "<div style=\"max-width:420px;margin:24px;padding:28px;background:#181b24;border:1px solid #262a36;"
         "border-radius:16px;text-align:center\"><h1 style=\"font-size:20px;margin:0 0 8px\">" +
         t + "</h1><p style=\"margin:0;color:#8b93a7\">" + m + "</p></div></body></html>\n";
}

std::string LandingCSP(std::string_view preview_origin) {
  std::string img = "img-src 'self' data:";
  if (!preview_origin.empty()) img += " " + std::string(preview_origin);
  return "default-src 'self'; " + img +
         "; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; "
         "form-action 'self'";
}

std::string OriginOf(std::string_view url) {
  size_t skip = 0;
  if (url.substr(0, 7) == "http://") skip = 7;
  else if (url.substr(0, 8) == "https://") skip = 8;
  else return "";
  auto end = url.find_first_of("/?#", skip);
  auto host = url.substr(skip, end == std::string_view::npos ? std::string_view::npos : end - skip);
  // Only plain host[:port] texts: anything that could break out of the header is refused.
  if (host.empty()) return "";
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return "";
  }
  return std::string(url.substr(0, skip)) + std::string(host);
}

std::string HumanBytes(int64_t n) {
  // Powers of 1024 with their own units, as the console shows sizes.
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n);
  int u = -1;
  while (u < 4 && (u < 0 || v >= 1024)) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

}  // namespace vostrel::filestore
