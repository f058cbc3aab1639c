/*
 * Turns the embedded migrations into versions the schema tests can step through, and runs and
 * inspects SQL on a database. The version list is built once from the embedded tree; partial trees
 * are cut from that list and cached by their last version. Scripts and single-value queries share
 * one background context, while the dump comes from a pg_dump process.
 */
#include "schema_util.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>

namespace vostrel::embed {
const Tree& migrations();
}

namespace vostrel::schematest {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

const std::vector<Version>& Versions() {
  static const std::vector<Version> all = [] {
    std::map<int64_t, Version> by;
    const embed::Tree& t = embed::migrations();
    for (const std::string& p : t.List()) {
      // The length test keeps p[4] in range; 0007_x.up.sql passes and becomes version 7.
      if (p.size() < 6 || p[4] != '_') continue;
      int64_t n = std::stoll(p.substr(0, 4));
      // Up and down files of one number share this entry, whatever their listing order.
      Version& v = by[n];
      v.number = n;
      std::string text(*t.Read(p));
      if (p.ends_with(".up.sql")) {
        v.up_path = p;
        v.up = std::move(text);
      } else if (p.ends_with(".down.sql")) {
        v.down_path = p;
        v.down = std::move(text);
      }
    }
    std::vector<Version> out;
    for (auto& [_, v] : by) out.push_back(std::move(v));
    return out;
  }();
  return all;
}

const embed::Tree& TreeUpTo(int64_t last) {
  // Trees keep pointers to their paths: keep every made tree and its names alive.
  static std::mutex mu;
  static std::map<int64_t, std::unique_ptr<embed::Tree>> trees;
  static std::deque<std::string> names;
  std::lock_guard lock(mu);
  auto& slot = trees[last];
  if (!slot) {
    std::vector<embed::File> files;
    const embed::Tree& all = embed::migrations();
    for (const Version& v : Versions()) {
      // Stopping here relies on the list being in ascending order.
      if (v.number > last) break;
      for (const std::string* p : {&v.up_path, &v.down_path}) {
        // A deque leaves its elements in place as it grows, so c_str() pointers taken earlier stay
        // valid.
        names.push_back(*p);
        std::string_view data = *all.Read(*p);
        files.push_back({names.back().c_str(), reinterpret_cast<const unsigned char*>(data.data()), data.size()});
      }
    }
    slot = std::make_unique<embed::Tree>(files.data(), files.size());
  }
  return *slot;
}

Status RunScript(db::Connection& c, const std::string& sql) { return c.ExecScript(bg(), sql); }

Result<std::string> SchemaDump(const std::string& url) {
  // The url sits between single quotes in the shell command; a quote inside would end the argument
  // early.
  if (url.find('\'') != std::string::npos) return Fail("url with a quote");
  // Joining stderr to the output lets the failure message below carry pg_dump's own words.
  std::string cmd = "pg_dump --schema-only '" + url + "' 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return Fail("pg_dump: cannot start");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (rc != 0) return Fail("pg_dump failed: " + out.substr(0, 500));
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.starts_with("\\restrict") || line.starts_with("\\unrestrict")) continue;
    kept += line;
    kept += '\n';
  }
  return kept;
}

Result<std::string> Scalar(db::Querier& q, const std::string& sql) {
  db::Row r = q.QueryRow(bg(), sql);
  if (!r.Err()) return Fail(r.Err().error());
  return r.rows().Null(0) ? std::string("NULL") : std::string(r.rows().Text(0));
}

}  // namespace vostrel::schematest
