/*
 * Builds the public download page by joining two fixed HTML halves around the browser solver
 * script, parsing the result once as a template and filling it from a LandingData on each render.
 * InitLanding is meant to run before the first RenderLanding: it reports a bad template as an
 * error, whereas a first render that meets one ends the process. The parsed template is the only
 * shared state and is not written after its one-time set-up. The error page does not use the
 * template and escapes its two texts itself. The remaining functions build the security policy
 * header, cut an origin out of a URL and format sizes.
 */
#include "filestore/landing.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/embed.h"
#include "filestore/template.h"

namespace vostrel::embed {
// The tree that holds pow.js, the solver text pasted into the page by LandingText.
const Tree& browser_scripts();  // NOLINT(readability-identifier-naming): defined by the build, after its tree
}

namespace vostrel::filestore {

namespace {

// The page. Texts, forms, links and the script's steps are fixed; the look is ours.
// The challenge script is the shared browser solver (browser/pow.js) between
// the head and the tail.
constexpr std::string_view kLandingHead = R"TPL(<!doctype html>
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
.closed{margin-top:18px}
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
{{if .Preview}}<img class="preview" src="{{.PreviewURL}}" alt="{{.Name}}">{{else}}<div class="glyph" aria-hidden="true">&#x25A6;</div>{{end}}
<h1>{{.Name}}</h1>
<p class="meta">{{.SizeHuman}} &middot; {{.ContentType}}</p>
{{if .ShowCounts}}<p class="counts">{{.Views}} &middot; {{.Downloads}}</p>{{end}}
{{if .NoticeOutside}}<p class="notice" role="status">{{.Error}}</p>{{end}}
{{if .Closed}}<p class="notice closed" role="status">{{.Closed}}</p>{{else}}{{if .HasPassword}}<form class="unlock" method="post" action="/v1/store/f/{{.FileID}}/unlock">
{{if .Error}}<p class="notice" role="alert">{{.Error}}</p>{{end}}
<input type="password" name="password" placeholder="Password" autocomplete="off" autofocus required>
<button class="btn" type="submit">Unlock</button>
</form>{{else}}{{if .NeedsChallenge}}<a id="dl" class="btn" role="button" aria-disabled="true" download="{{.Name}}">Preparing download...</a>
<p id="note" class="note">Verifying you are human...</p>
<noscript><p class="note">Enable JavaScript to download this file.</p></noscript>
<script type="module">
const fileID = {{.FileID}};
let link = {{.DownloadURL}};
)TPL";

// The rest of the challenge script, after the solver.
constexpr std::string_view kLandingTail = R"TPL(
window.vostrelSHA256 = sha256;
const btn = document.getElementById("dl");
const note = document.getElementById("note");
const safe = (u) => u.slice(0, 1) === "/" || u.slice(0, 8) === "https://" || u.slice(0, 7) === "http://";
const path = "/v1/store/f/" + encodeURIComponent(fileID) + "/challenge";
if (!canSolve()) {
  note.textContent = "Your browser does not support the security check.";
} else {
  fetch(path, { credentials: "same-origin" }).then((r) => {
    if (!r.ok) throw new Error("challenge");
    return r.json();
  }).then((c) => solveChallenge(c.nonce, c.difficulty).then((counter) =>
    fetch(path, { method: "POST", credentials: "same-origin", headers: { "Content-Type": "application/json" },
                  body: JSON.stringify({ nonce: c.nonce, counter: counter }) })
  )).then((r) => {
    if (!r.ok) throw new Error("verify");
    return r.json();
  }).then((v) => {
    if (!safe(link)) throw new Error("link");
    link += (link.indexOf("?") >= 0 ? "&" : "?") + "ct=" + encodeURIComponent(v.ct);
    btn.setAttribute("href", link);
    btn.setAttribute("aria-disabled", "false");
    btn.textContent = "Download";
    note.textContent = "";
  }).catch(() => { note.textContent = "Could not verify. Please reload the page."; });
}
</script>{{else}}<a id="dl" class="btn" href="{{.DownloadURL}}" download="{{.Name}}">Download</a>{{end}}{{end}}{{end}}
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
  // Only exactly 1 is singular, so 0 gives "0 views".
  if (n != 1) s += "s";
  return s;
}

// Joins head, solver and tail into the template source. The solver goes through the template
// parser like the rest, so a "{{" in pow.js would be read as an action, and a string or block
// comment it left open would make the parse fail at the closing script tag. A missing solver
// becomes empty text here; InitLanding is the place that reports it.
std::string LandingText() {
  auto solver = embed::browser_scripts().Read("pow.js");
  return std::string(kLandingHead) + std::string(solver.value_or("")) + std::string(kLandingTail);
}

// Parses on the first call and returns the same object afterwards. call_once makes concurrent
// first callers wait for the one parse, so the dereference at the end finds a template. There is
// no error to return from here, so a parse failure prints its reason and aborts.
const Template& Landing() {
  static std::once_flag once;
  static std::unique_ptr<Template> tpl;
  std::call_once(once, [] {
    std::string err;
    tpl = Template::Parse(LandingText(), &err);
    if (!tpl) {
      std::fprintf(stderr, "store_landing template: %s\n", err.c_str());
      std::abort();
    }
  });
  return *tpl;
}

}  // namespace

// Parses a throwaway copy first to get the error text back to the caller, and only then calls
// Landing, which would abort on the same failure. err must not be null, since a missing solver
// writes to it directly.
bool InitLanding(std::string* err) {
  // Checked apart from the parse because a page without the solver can still parse: the script
  // would merely call functions that are not there.
  if (!embed::browser_scripts().Has("pow.js")) {
    *err = "no browser solver";
    return false;
  }
  auto t = Template::Parse(LandingText(), err);
  // The reason is already in err, written by Parse.
  if (!t) return false;
  (void)Landing();
  return true;
}

// Maps the data to the names the template uses. The keys must match those names letter for letter:
// an unknown name is no error, it renders as empty text and counts as false in a condition.
// Booleans and numbers keep their type so that conditions test the value itself; the text "0" or
// "false" would count as true. NoticeOutside keeps the error from showing twice: with a password
// form on the page the form shows it, and without one, or when the file is closed, it goes above.
std::string RenderLanding(const LandingData& d) {
  Values v{{"FileID", d.file_id},
           {"Name", d.name},
           {"SizeHuman", d.size_human},
           {"ContentType", d.content_type},
           {"Preview", d.is_image && d.closed.empty()},
           {"Closed", d.closed},
           {"HasPassword", d.has_password},
           {"NeedsChallenge", d.needs_challenge},
           {"Difficulty", d.difficulty},
           {"DownloadURL", d.download_url},
           {"PreviewURL", d.preview_url},
           {"Error", d.error},
           {"NoticeOutside", !d.error.empty() && (!d.has_password || !d.closed.empty())},
           {"Views", Counted(d.views, "view")},
           {"Downloads", Counted(d.downloads, "download")},
           {"ShowCounts", d.show_counts}};
  // Values go in raw, because Execute escapes each one for its place in the page; escaping here as
  // well would show entities to the visitor.
  return Landing().Execute(v);
}

// Put together by hand, so nothing escapes for it: both texts must pass EscapeHTML before they are
// joined. The title is used twice, in the head and as the heading, and both are plain text spots
// that take the same escaped form.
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

// The sources mirror what the pages contain: the icon is a data: image, styles and the challenge
// script are inline, the script fetches from its own host, and the unlock and report forms post
// there. Moving a script, form target or fetch to another host needs a change here too, or the
// browser will block it.
std::string LandingCSP(std::string_view preview_origin) {
  std::string img = "img-src 'self' data:";
  // Appended as it stands, so it must be a bare origin such as OriginOf returns: a space would add
  // another source and a semicolon would start a new directive.
  if (!preview_origin.empty()) img += " " + std::string(preview_origin);
  return "default-src 'self'; " + img +
         "; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; "
         "form-action 'self'";
}

// The scheme is compared in lower case only, so "HTTPS" gives empty text. With https, skip is 8
// and the host runs from there to the first "/", "?" or "#", or to the end when there is none. The
// result keeps the scheme and any port but drops path and query.
std::string OriginOf(std::string_view url) {
  size_t skip = 0;
  if (url.substr(0, 7) == "http://") skip = 7;
  else if (url.substr(0, 8) == "https://") skip = 8;
  else return "";
  auto end = url.find_first_of("/?#", skip);
  auto host = url.substr(skip, end == std::string_view::npos ? std::string_view::npos : end - skip);
  // Only plain host[:port] texts: anything that could break out of the header is refused.
  if (host.empty()) return "";
  // Brackets and colons are allowed for IPv6 hosts and ports. An "@" is not, so a URL carrying a
  // user name gives empty text.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return "";
  }
  return std::string(url.substr(0, skip)) + std::string(host);
}

// Below 1024, negative numbers included, the count is printed whole in bytes. Above that it has
// one decimal: 1536 is divided once to 1.5 and gives "1.5 KiB", and 1048576 is divided twice and
// gives "1.0 MiB".
std::string HumanBytes(int64_t n) {
  // Powers of 1024 with their own units, as the console shows sizes.
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n);
  // The index of the current unit; -1 stands for bytes, which have no entry in kUnits.
  int u = -1;
  // The first round runs whatever the value, so u is at least 0 when it indexes kUnits. The bound
  // u < 4 stops at the last entry, so larger values grow in PiB: the greatest int64_t prints as
  // "8192.0 PiB".
  while (u < 4 && (u < 0 || v >= 1024)) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

}  // namespace vostrel::filestore
