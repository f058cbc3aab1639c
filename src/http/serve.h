#pragma once
// Static content: byte ranges (206, multipart/byteranges, 416), conditional
// requests (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
// If-Range) and a ServeContent helper that applies them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/date.h"
#include "http/parse.h"
#include "http/response.h"

namespace vostrel::http {

// "range: failed to overlap": every range starts past the end.
inline constexpr ErrorKind kRangeNoOverlap{"invalid range: failed to overlap"};

// Parses a Range header against a content size. An empty header gives no
// ranges; "invalid range" for a malformed one; kRangeNoOverlap when none of
// the ranges is satisfiable.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

// How a GET answers a Range header over content of a size (RFC 9110, 14.2):
// a header with another unit or a malformed one is ignored (the whole
// content, 200); a byte range set of which nothing is satisfiable is 416
// (not for empty content, which is sent whole); several ranges are merged and
// sent as multipart/byteranges, or ignored when too many remain or they ask
// more bytes than the content has.
struct RangePlan {
  int status = 200;               // 200, 206 or 416
  std::vector<ByteRange> ranges;  // empty: the whole content
  std::string boundary;           // set when ranges holds more than one part
  // The head of part i ("--boundary", Content-Range, Content-Type when given).
  std::string PartHead(size_t i, int64_t size, std::string_view ctype) const;
  // The closing delimiter of a multipart body.
  std::string Tail() const { return "\r\n--" + boundary + "--\r\n"; }
  // The Content-Length of the answer.
  int64_t BodyLength(int64_t size, std::string_view ctype) const;
};
RangePlan PlanRanges(std::string_view header, int64_t size);

// An ETag at the start of s ("\"x\"" or "W/\"x\""), and what follows it;
// an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s);

// The outcome of the preconditions: done when an answer (304 or 412) was
// written; otherwise the Range header that still applies ("" when If-Range
// failed or there was none). The ETag is read from the answer's header.
struct Preconditions {
  bool done = false;
  std::string range;
};
Preconditions CheckPreconditions(ResponseWriter& w, const Request& r, std::optional<SysTime> modtime);

// Content that can be read at any offset.
class Content {
 public:
  virtual ~Content() = default;
  virtual int64_t Size() const = 0;
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) const = 0;
  // A file descriptor for zero-copy sending, or -1.
  virtual int Fd() const { return -1; }
};

class StringContent : public Content {
 public:
  explicit StringContent(std::string s) : s_(std::move(s)) {}
  int64_t Size() const override { return static_cast<int64_t>(s_.size()); }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) const override;

 private:
  std::string s_;
};

// An open file; the caller keeps the descriptor open while serving.
class FileContent : public Content {
 public:
  FileContent(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) const override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  int64_t size_;
};

// Answers a GET or HEAD with the content: Last-Modified (when modtime is
// set), preconditions, Content-Type from the answer header, else from the
// name's extension, else sniffed; Accept-Ranges, Content-Length, one range
// as 206 with Content-Range, several as multipart/byteranges, 416 with
// "bytes */size" when nothing overlaps.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::optional<SysTime> modtime,
                  const Content& content);

}  // namespace vostrel::http
