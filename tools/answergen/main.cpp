// answergen: the console's answer types (webui/src/lib/generated/answers.ts),
// written from the API's answer records.
//   answergen --write FILE   writes the file
//   answergen --check FILE   fails, showing the first difference, when FILE is not what --write writes
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "api/answers/common.h"
#include "api/answers/platform_a.h"
#include "api/answers/platform_b.h"
#include "api/answers/public.h"
#include "api/answers/tenant.h"
#include "ts.h"

namespace {

std::string Generate() {
  using namespace vostrel::api::answers;
  vostrel::answergen::Writer w;
  w.Section<CommonAnswers>("Answers many routes give");
  w.Section<PublicAnswers>("Public pages and sign-up");
  w.Section<TenantAnswers>("The tenant's routes");
  w.Section<PlatformAAnswers>("The operator's session, audit, nodes, system, users and tenants");
  w.Section<PlatformBAnswers>("The operator's routes");
  std::string out, error;
  if (!w.Render(out, error)) {
    std::cerr << "answergen: " << error << "\n";
    std::exit(1);
  }
  return out;
}

int Check(const std::string& path, const std::string& want) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "answergen: cannot read " << path << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string have = ss.str();
  if (have == want) return 0;
  // The first differing line, so that a failing test says which field moved.
  std::istringstream a(have), b(want);
  std::string la, lb;
  for (int n = 1;; ++n) {
    bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
    if (ea && eb) break;
    if (ea || eb || la != lb) {
      std::cerr << path << ":" << n << ": the console's answer types differ from the API's records\n"
                << "  file:    " << (ea ? "(end)" : la) << "\n"
                << "  records: " << (eb ? "(end)" : lb) << "\n"
                << "regenerate with: ninja -C build/test answers_ts\n";
      break;
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "--write" && mode != "--check") {
    std::cerr << "usage: answergen --write|--check FILE\n";
    return 2;
  }
  std::string want = Generate();
  if (mode == "--check") return Check(argv[2], want);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << want;
  return out ? 0 : 1;
}
