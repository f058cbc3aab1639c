#include "jobs/messages.h"

namespace vostrel::jobs {

void AppendJSON(std::string& out, const Rungs& r) {
  // Through the reader, so the text is written like every other value.
  auto j = wire::Parse(transcode::RenditionsJSON(r.items));
  out += j ? j->Dump() : "[]";
}

Status AssignJSON(Rungs& r, std::string_view json) {
  VOSTREL_ASSIGN(r.items, transcode::ParseRenditions(json));
  return Ok();
}

}  // namespace vostrel::jobs
