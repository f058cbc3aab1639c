#pragma once
// The schema-migration runner: numbered up files from an embedded tree, a
// one-row version table schema_migrations(version, dirty), and an advisory
// lock on the database for the whole run so concurrent runs queue up.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"

namespace vostrel::db {

inline constexpr ErrorKind kMigrateNoChange{"no change"};
inline constexpr ErrorKind kMigrateDirty{"dirty database"};

// The scheme under which the runner takes PostgreSQL URLs.
inline constexpr std::string_view kRunnerScheme = "pqmigrate://";

// "postgres://…" and "postgresql://…" (longer than the bare prefix) get the
// runner's scheme; anything else is returned unchanged.
std::string RunnerURL(std::string_view url);

struct Migration {
  int64_t version = 0;
  std::string name;  // file name of the up half
  std::string up;
  bool has_down = false;
  std::string down;
};

// Files NNNN_name.up.sql / NNNN_name.down.sql; other files are ignored.
Result<std::vector<Migration>> LoadMigrations(const embed::Tree& tree);

struct SchemaVersion {
  std::optional<int64_t> version;  // none: nothing recorded
  bool dirty = false;
};

class Migrator {
 public:
  // Connects (runner URL), takes the lock, makes sure the version table exists.
  static Result<Migrator> Open(std::vector<Migration> source, std::string_view runner_url);
  Migrator(Migrator&&) noexcept;
  Migrator& operator=(Migrator&&) noexcept;
  ~Migrator();

  // Applies every pending version; kMigrateNoChange when none is, and
  // kMigrateDirty (DirtyVersion() tells which) when the table says dirty.
  Status Up();
  // Runs the down files from the recorded version to just above target (none:
  // every one), newest first. A dirty version counts as not applied, since its
  // up file ran in one transaction that failed.
  Status DownTo(std::optional<int64_t> target);
  // Records v as clean without running anything.
  Status Force(int64_t v);
  Result<SchemaVersion> Version();
  int64_t DirtyVersion() const { return dirty_version_; }
  void Close();

  struct State;

 private:
  explicit Migrator(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  int64_t dirty_version_ = 0;
};

// Brings the database at url up to the latest embedded migration, repairing
// a dirty version once (force V-1, never below 0, and run again).
Status Migrate(std::string_view url);
Status Migrate(std::string_view url, const embed::Tree& tree);
// Puts the schema back to target (none: before the first migration).
Status MigrateDownTo(std::string_view url, std::optional<int64_t> target);
// The recorded version, without applying anything.
Result<SchemaVersion> CurrentSchemaVersion(std::string_view url);

}  // namespace vostrel::db
