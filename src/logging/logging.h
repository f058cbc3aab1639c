#pragma once
// Structured logging: one line per record with time, level, message and the
// caller's attributes in order, as JSON or as key=value text.
//
//   auto log = logging::New("info", "json").value();
//   log.Info("http server listening", {{"addr", addr}});
//   log.Error("database connect failed", {{"err", err}});
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
const char* LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

// An attribute value: text, integer, flag, float, duration, error, UUID or time.
class Value {
 public:
  using Storage = std::variant<std::string, int64_t, uint64_t, bool, double, Duration, Time>;
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Value(T v) : v_(int64_t(v)) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_signed_v<T>, int> = 0>
  Value(T v) : v_(uint64_t(v)) {}
  Value(double d) : v_(d) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(const Error& e) : v_(e.message()) {}
  Value(const Uuid& u) : v_(u.String()) {}
  Value(Time t) : v_(t) {}
  const Storage& get() const { return v_; }

 private:
  Storage v_;
};

struct Attr {
  std::string key;
  Value value;
  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}
};
using Attrs = std::vector<Attr>;

// Where records go; each record arrives as one complete line.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
};
std::shared_ptr<Output> FileOutput(std::FILE* f);  // not owned; flushed per line
// Collects lines in memory (tests).
class StringOutput : public Output {
 public:
  void Write(std::string_view line) override;
  std::string Text() const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

enum class Format { kJson, kText };

// Copies share one output; writes are serialised.
class Logger {
 public:
  Logger();  // info, JSON, standard output
  Logger(Level level, Format format, std::shared_ptr<Output> out);

  void Debug(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kError, msg, attrs); }
  void Log(Level level, std::string_view msg, const Attrs& attrs = {}) const;
  bool Enabled(Level level) const { return !discard_ && level >= level_; }
  // A logger that adds these attributes before each record's own.
  Logger With(const Attrs& attrs) const;

  Level level() const { return level_; }
  Format format() const { return format_; }
  // The line a record would produce, without the trailing newline (tests).
  std::string Render(Time at, Level level, std::string_view msg, const Attrs& attrs) const;

 private:
  struct Sink {
    std::mutex mu;
    std::shared_ptr<Output> out;
  };
  friend std::shared_ptr<Logger> Discard();
  bool discard_ = false;
  Level level_ = Level::kInfo;
  Format format_ = Format::kJson;
  std::shared_ptr<Sink> sink_;
  Attrs with_;
};

// Level "debug", "info", "warn" or "error"; format "json" (or empty) or "text";
// no output means standard output. Fails with "invalid log level %q" or
// "invalid log format %q".
Result<Logger> New(std::string_view level, std::string_view format, std::shared_ptr<Output> out = nullptr);

// A logger that drops every record.
std::shared_ptr<Logger> Discard();

// The process-wide logger, which each program sets at start.
Logger Default();
void SetDefault(Logger l);

}  // namespace vostrel::logging
