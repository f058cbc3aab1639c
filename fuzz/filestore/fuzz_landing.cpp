// The landing page over hostile file names, types, notices and links: the
// page must stay well-formed (every markup character in it is the
// template's own, the text is valid UTF-8) whatever the values hold. Inputs
// starting with an odd byte fuzz the template parser instead.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "filestore/landing.h"
#include "filestore/template.h"

using namespace vostrel::filestore;

namespace {

struct Counts {
  size_t lt = 0, gt = 0, dq = 0, sq = 0;
  bool operator==(const Counts&) const = default;
};
Counts Markup(const std::string& s) {
  Counts c;
  for (char ch : s) {
    c.lt += ch == '<';
    c.gt += ch == '>';
    c.dq += ch == '"';
    c.sq += ch == '\'';
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    std::string tpl = in.ConsumeRandomLengthString(4096);
    std::string err;
    auto t = Template::Parse(tpl, &err);
    if (t) {
      std::string v = in.ConsumeRemainingBytesAsString();
      std::string out = t->Execute({{"V", v}, {"B", !v.empty()}});
      if (ValidUTF8(out).size() < out.size() / 2) std::abort();  // stays text
    }
    return 0;
  }
  LandingData d;
  d.is_image = in.ConsumeBool();
  d.has_password = in.ConsumeBool();
  d.needs_challenge = in.ConsumeBool();
  d.show_counts = in.ConsumeBool();
  d.views = in.ConsumeIntegral<int64_t>();
  d.downloads = in.ConsumeIntegral<int64_t>();
  bool notice = in.ConsumeBool();
  LandingData plain = d;
  plain.file_id = plain.name = plain.size_human = plain.content_type = plain.download_url = plain.preview_url = "x";
  plain.error = notice ? "x" : "";
  d.file_id = in.ConsumeRandomLengthString(256);
  d.name = in.ConsumeRandomLengthString(1024);
  d.size_human = in.ConsumeRandomLengthString(64);
  d.content_type = in.ConsumeRandomLengthString(256);
  d.download_url = in.ConsumeRandomLengthString(512);
  d.preview_url = in.ConsumeRandomLengthString(512);
  d.error = in.ConsumeRemainingBytesAsString();
  if (notice && d.error.empty()) d.error = "x";
  if (!notice) d.error.clear();

  std::string page = RenderLanding(d);
  // No value adds a markup character: each one in the page is the template's.
  if (!(Markup(page) == Markup(RenderLanding(plain)))) std::abort();
  if (ValidUTF8(page) != page) std::abort();
  return 0;
}
