// The parser of the .sql files: shared by the library and querygen, the
// build step that turns the files into the constants of store/query_names.h.
#include "base/strings.h"
#include "store/query.h"

namespace vostrel::store {

// The spellings are those ParseQueries accepts in a header, so a new kind needs a case in both.
// "?" is reached only by a value outside the enum.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kOne:
      return ":one";
    case Kind::kMany:
      return ":many";
    case Kind::kExec:
      return ":exec";
    case Kind::kExecRows:
      return ":execrows";
  }
  return "?";
}

namespace {

constexpr std::string_view kHeader = "-- name:";

constexpr std::string_view kSpace = " \t\r\n";

}  // namespace

// Works in two passes: the first notes where each header line starts, the second cuts the text
// from one header to the next. The first bad query ends the parse with an error and no partial
// list. Repeated names pass here.
Result<std::vector<Query>> ParseQueries(std::string_view text, std::string_view file) {
  std::vector<Query> out;
  size_t pos = 0;
  auto bad = [&](std::string why) { return Fail("store: " + std::string(file) + ": " + why); };
  // Text before the first header (comments, blank lines) belongs to no query.
  std::vector<size_t> starts;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    // Tested only at a line start, so the same characters further along a line do not open a
    // query.
    if (text.substr(pos, kHeader.size()) == kHeader) starts.push_back(pos);
    pos = eol + 1;
  }
  if (starts.empty()) return bad("no \"-- name:\" header");
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : text.size();
    std::string_view chunk = text.substr(b, e - b);
    size_t eol = chunk.find('\n');
    // For "-- name: GetAsset :one" the trimmed head is "GetAsset :one"; the first blank is at 8,
    // giving the name "GetAsset" and the kind ":one". Trimming also drops the '\r' of a CRLF line.
    std::string_view head = Trim(
        chunk.substr(kHeader.size(), eol == std::string_view::npos ? std::string_view::npos : eol - kHeader.size()),
        kSpace);
    size_t sp = head.find_first_of(" \t");
    if (sp == std::string_view::npos) return bad("header without kind: " + std::string(head));
    Query q;
    q.name = std::string(head.substr(0, sp));
    // The whole rest of the line is compared, so a word after the kind makes it unknown.
    std::string_view kind = Trim(head.substr(sp), kSpace);
    if (kind == ":one") {
      q.kind = Kind::kOne;
    } else if (kind == ":many") {
      q.kind = Kind::kMany;
    } else if (kind == ":exec") {
      q.kind = Kind::kExec;
    } else if (kind == ":execrows") {
      q.kind = Kind::kExecRows;
    } else {
      return bad("query " + q.name + ": unknown kind " + std::string(kind));
    }
    if (eol == std::string_view::npos || Trim(chunk.substr(eol), kSpace).empty())
      return bad("query " + q.name + " has no statement");
    // Only the end is trimmed: the blank lines before the next header go, the query's own header
    // stays.
    std::string_view body = chunk;
    while (!body.empty() && (body.back() == '\n' || body.back() == ' ' || body.back() == '\r' || body.back() == '\t'))
      body.remove_suffix(1);
    q.sql = std::string(body);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace vostrel::store
