/*
 * Parses multipart/form-data bodies incrementally from a request, plus the header values that
 * describe them. MultipartForm::Read keeps a sliding buffer: it skips to the first delimiter, then
 * for each part reads the headers, picks memory or a temporary file as the destination, and copies
 * bytes until the next delimiter. ParseMediaType splits the part's disposition into the name and
 * file name that decide this. Finished parts go into the form, which closes its files when
 * destroyed.
 */
#include "http/multipart.h"

#include <cctype>

#include "base/strings.h"
#include "http/header.h"

namespace vostrel::http {

namespace {

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char may
// hold.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The last element of a "/" path.
std::string BaseName(std::string_view s) {
  auto at = s.find_last_of('/');
  return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
}

// BadForm attaches this kind to errors about the body's format; the temporary-file errors below
// are built without it.
constexpr ErrorKind kBadForm{"http: malformed multipart body"};
vostrel::Error BadForm(std::string why) { return vostrel::Error("multipart: " + why, &kBadForm); }

}  // namespace

// Splits at ";" and then at "=". For form-data; name="a;b" the type is form-data and the parameter
// name is a;b, since a quoted value is scanned by its quotes and not by ";".
MediaType ParseMediaType(std::string_view v) {
  MediaType m;
  size_t i = v.find(';');
  m.type = LowerAscii(TrimOws(v.substr(0, i)));
  while (i != std::string_view::npos && i < v.size()) {
    ++i;  // past ";"
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = LowerAscii(TrimOws(v.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
    std::string val;
    if (j < v.size() && v[j] == '"') {
      // A quoted string may hold ";" and escaped quotes.
      for (++j; j < v.size() && v[j] != '"'; ++j) {
        // A backslash makes the next byte literal, so "a\"b" yields a"b; as the last byte of the
        // input it is kept as itself.
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        val.push_back(v[j]);
      }
      // j is at the closing quote, or at the end if the quote never closes; in that case find
      // returns npos and the outer loop stops.
      i = v.find(';', j);
    } else {
      i = v.find(';', j);
      val = std::string(TrimOws(v.substr(j, i == std::string_view::npos ? std::string_view::npos : i - j)));
    }
    // The first occurrence of a parameter wins and later duplicates are ignored.
    if (!name.empty() && !m.params.contains(name)) m.params[name] = val;
  }
  return m;
}

MultipartForm::~MultipartForm() {
  for (auto& [k, f] : files_)
    if (f.file) std::fclose(f.file);
}

// A moved-from map is valid but its contents are unspecified. The clear makes sure the source's
// destructor cannot close a FILE that the new form now owns.
MultipartForm::MultipartForm(MultipartForm&& o) noexcept : values_(std::move(o.values_)), files_(std::move(o.files_)) {
  o.files_.clear();
}

std::string MultipartForm::Value(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

// The pointer refers into the form, whose destructor closes the file, so neither may be used after
// that.
const FormFile* MultipartForm::File(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

Result<MultipartForm> MultipartForm::Read(Request& r, std::string_view boundary, size_t field_cap) {
  if (boundary.empty() || boundary.size() > 70) return Fail(BadForm("bad boundary"));
  MultipartForm form;
  // Every delimiter, the first included, is matched as CRLF "--" boundary:
  // the body is read as if it began with a CRLF.
  const std::string delim = "\r\n--" + std::string(boundary);
  std::string buf = "\r\n";
  bool eof = false;
  // Appends at most one chunk, and does nothing once the end was seen. Each loop that calls it
  // must therefore test eof itself, or it would spin.
  auto fill = [&]() -> Status {
    if (eof) return Ok();
    char chunk[64 * 1024];
    VOSTREL_ASSIGN(size_t n, r.Read(chunk, sizeof chunk));
    if (n == 0) eof = true;
    buf.append(chunk, n);
    return Ok();
  };
  // The preamble: everything up to the first delimiter is skipped.
  for (;;) {
    auto at = buf.find(delim);
    if (at != std::string::npos) {
      buf.erase(0, at + delim.size());
      break;
    }
    if (eof) return Fail(BadForm("no boundary"));
    // A delimiter may be split across two chunks, so a tail of its length is kept while the rest
    // of the preamble is dropped.
    if (buf.size() > delim.size()) buf.erase(0, buf.size() - delim.size());
    VOSTREL_TRY(fill());
  }
  size_t field_bytes = 0;
  for (;;) {
    while (buf.size() < 2 && !eof) VOSTREL_TRY(fill());
    // Two bytes tell the closing "--" from an ordinary delimiter line; whatever follows the
    // closing one is not parsed.
    if (buf.compare(0, 2, "--") == 0) return form;  // the closing delimiter
    // Transport padding after a delimiter is allowed before its CRLF.
    size_t crlf;
    while ((crlf = buf.find("\r\n")) == std::string::npos) {
      if (eof || buf.size() > 1024) return Fail(BadForm("bad delimiter line"));
      VOSTREL_TRY(fill());
    }
    buf.erase(0, crlf + 2);
    // Part headers, up to the blank line.
    size_t end;
    // A part without headers starts directly with the blank line's CRLF, which a search for the
    // double CRLF would miss or find too late.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos && buf.compare(0, 2, "\r\n") != 0) {
      if (eof || buf.size() > 16 * 1024) return Fail(BadForm("bad part header"));
      VOSTREL_TRY(fill());
    }
    std::string_view head;
    if (buf.compare(0, 2, "\r\n") == 0) {
      end = 0;
    } else {
      // head is a view into buf, so it must be used up before the erase below; the values needed
      // later are copied into strings.
      head = std::string_view(buf).substr(0, end);
      // Leaves end so that end + 2 covers the blank line: "A: b" gives 4, then 6, and 8 bytes are
      // erased. Without headers 2 are.
      end += 2;
    }
    std::string name, filename, ctype;
    bool has_filename = false;
    for (size_t p = 0; p < head.size();) {
      auto nl = head.find("\r\n", p);
      auto line = head.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
      p = nl == std::string_view::npos ? head.size() : nl + 2;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = LowerAscii(TrimOws(line.substr(0, colon)));
      std::string_view val = TrimOws(line.substr(colon + 1));
      if (key == "content-disposition") {
        auto md = ParseMediaType(val);
        if (md.type != "form-data") continue;
        name = md.params["name"];
        if (auto it = md.params.find("filename"); it != md.params.end()) {
          // A flag of its own, because a part with an empty filename is still a file part.
          has_filename = true;
          filename = BaseName(it->second);
        }
      } else if (key == "content-type") {
        ctype = std::string(val);
      }
    }
    buf.erase(0, end + 2);
    // The part's body, up to the next delimiter.
    std::FILE* file = nullptr;
    std::string value;
    int64_t size = 0;
    if (has_filename) {
      file = std::tmpfile();
      if (!file) return Fail(vostrel::Error("multipart: temporary file: cannot create"));
    }
    auto emit = [&](std::string_view bytes) -> Status {
      size += static_cast<int64_t>(bytes.size());
      if (file) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
          return Fail(vostrel::Error("multipart: temporary file: write failed"));
        return Ok();
      }
      // The count runs across parts: with a cap of 10, fields of 6 and 5 bytes fail at the second.
      // The check precedes the append, so memory stays within the cap.
      field_bytes += bytes.size();
      if (field_bytes > field_cap) return Fail(BadForm("fields too large"));
      value.append(bytes);
      return Ok();
    };
    // Until the file is stored in the form nothing else would close it, so each failure in the
    // loop below calls this first.
    auto cleanup = [&] {
      if (file) std::fclose(file);
    };
    for (;;) {
      auto at = buf.find(delim);
      if (at != std::string::npos) {
        if (auto st = emit(std::string_view(buf).substr(0, at)); !st) {
          cleanup();
          return Fail(st.error());
        }
        buf.erase(0, at + delim.size());
        break;
      }
      if (eof) {
        cleanup();
        return Fail(BadForm("unexpected end"));
      }
      // Keep what could be the start of a delimiter.
      if (buf.size() > delim.size()) {
        // The tail may be the start of a delimiter. With a delimiter of 7 bytes and 100 bytes
        // buffered, 93 are emitted and 7 wait for the next chunk.
        size_t keep = delim.size();
        if (auto st = emit(std::string_view(buf).substr(0, buf.size() - keep)); !st) {
          cleanup();
          return Fail(st.error());
        }
        buf.erase(0, buf.size() - keep);
      }
      if (auto st = fill(); !st) {
        cleanup();
        return Fail(st.error());
      }
    }
    if (file) {
      std::fflush(file);
      // C requires repositioning between writing and reading a stream, and readers expect to start
      // at the first byte.
      std::rewind(file);
      // The form owns the file from here on. Being a multimap, it keeps repeated names.
      form.files_.emplace(name, FormFile{filename, ctype, size, file});
    } else {
      form.values_.emplace(name, std::move(value));
    }
  }
}

}  // namespace vostrel::http
