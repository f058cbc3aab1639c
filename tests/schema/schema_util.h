#pragma once
// Helpers for the schema tests: the embedded migration files by version,
// scripts on one connection, and a schema dump to compare states.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/embed.h"
#include "base/error.h"
#include "db/pool.h"

namespace vostrel::schematest {

const Context& bg();

struct Version {
  int64_t number = 0;
  std::string up_path, down_path;
  std::string up, down;
};
// Every version of the embedded tree, in order.
const std::vector<Version>& Versions();

// The embedded files of versions 1..last only, as a tree of their own.
const embed::Tree& TreeUpTo(int64_t last);

// Runs one file's text as a single batch on c.
Status RunScript(db::Connection& c, const std::string& sql);

// pg_dump --schema-only of the database at url, without the per-run
// \restrict lines, so two dumps of equal schemas compare equal.
Result<std::string> SchemaDump(const std::string& url);

// First column of the first row as text ("NULL" for null).
Result<std::string> Scalar(db::Querier& q, const std::string& sql);

}  // namespace vostrel::schematest
