/*
 * Turns a log record into one line of JSON or key=value text and hands it to an output. Log drops
 * a record below the logger's level, renders the rest without a lock, then writes the line under
 * the lock of the sink, which copies of a logger share. New builds a logger from configuration
 * words; Default and SetDefault keep a process-wide one behind a separate mutex.
 */
#include "logging/logging.h"

#include <cstring>

#include "wire/json.h"
#include "wire/text.h"
#include "wire/times.h"

namespace vostrel::logging {
namespace {

class File : public Output {
 public:
  explicit File(std::FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), f_);
    // Flushing here keeps a finished line from being lost in the stdio buffer if the process dies.
    std::fflush(f_);
  }

 private:
  // Not closed here, so the stream must stay open while a logger still uses this output.
  std::FILE* f_;
};

// The text form quotes a value that is empty or holds spaces, quotes, '=',
// control or other unprintable characters, or bytes that are not UTF-8.
bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '"' || b == '=' || b == 0x7F) return true;
      ++i;
      continue;
    }
    std::size_t n;
    char32_t r = wire::DecodeRune(s, i, n);
    // U+FFFD decoded from a single byte marks invalid UTF-8; a genuine one takes three bytes and
    // passes this test. The listed code points are Unicode spaces and line separators.
    if ((r == 0xFFFD && n == 1) || !wire::IsPrint(r) || r == 0x85 || r == 0xA0 || r == 0x1680 ||
        (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000)
      return true;
    i += n;
  }
  return false;
}

void TextString(std::string& out, std::string_view s) {
  if (NeedsQuote(s)) out += wire::Quote(s);
  else out.append(s);
}

// Flooring keeps the milliseconds within 0 to 999 even for times before 1970. With millis,
// 12:00:05.0421 gives the base "12:00:05Z", loses its 'Z', and becomes "12:00:05.042Z".
std::string TimeText(Time t, bool millis) {
  if (!millis) return wire::FormatRFC3339Nano(t);
  // Fixed three fraction digits in the text form.
  auto base = wire::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
  base.pop_back();  // 'Z'
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::floor<std::chrono::seconds>(t)).count();
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", int(ms));
  return base + buf + "Z";
}

// A duration becomes a bare integer, its count in Duration's own unit, whereas TextValue writes it
// formatted. Integers, flags and floats fall through to wire::Append.
void JsonValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) wire::detail::AppendString(out, x, false);
        else if constexpr (std::is_same_v<T, Duration>) out += std::to_string(x.count());
        else if constexpr (std::is_same_v<T, Time>) wire::detail::AppendString(out, TimeText(x, false), false);
        else wire::Append(out, x);
      },
      v.get());
}

void TextValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) TextString(out, x);
        else if constexpr (std::is_same_v<T, Duration>) out += wire::FormatDuration(x);
        else if constexpr (std::is_same_v<T, Time>) out += TimeText(x, true);
        else wire::Append(out, x);
      },
      v.get());
}

// Function-local statics are built on first use, so logging also works from another file's static
// initialisers.
std::mutex& DefaultMu() {
  static std::mutex m;
  return m;
}
Logger& DefaultLogger() {
  static Logger l;
  return l;
}
}  // namespace

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::shared_ptr<Output> FileOutput(std::FILE* f) { return std::make_shared<File>(f); }

void StringOutput::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  buf_.append(line);
}
std::string StringOutput::Text() const {
  std::lock_guard lk(mu_);
  return buf_;
}
// Splits a copy, so the lock is not held meanwhile. "a\n\nb" gives "a", "" and "b"; a final
// newline adds no empty entry.
std::vector<std::string> StringOutput::Lines() const {
  std::vector<std::string> out;
  std::string t = Text();
  std::size_t p = 0;
  while (p < t.size()) {
    auto q = t.find('\n', p);
    if (q == std::string::npos) q = t.size();
    out.push_back(t.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

Logger::Logger() : Logger(Level::kInfo, Format::kJson, nullptr) {}

Logger::Logger(Level level, Format format, std::shared_ptr<Output> out)
    : level_(level), format_(format), sink_(std::make_shared<Sink>()) {
  sink_->out = out ? std::move(out) : FileOutput(stdout);
}

// The copy shares the sink but has its own attribute list, so this logger stays unchanged.
// Repeated keys are not merged: Render writes both.
Logger Logger::With(const Attrs& attrs) const {
  Logger l = *this;
  l.with_.insert(l.with_.end(), attrs.begin(), attrs.end());
  return l;
}

std::string Logger::Render(Time at, Level level, std::string_view msg, const Attrs& attrs) const {
  std::string line;
  line.reserve(96 + msg.size());
  if (format_ == Format::kJson) {
    line += "{\"time\":";
    wire::detail::AppendString(line, TimeText(at, false), false);
    line += ",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    wire::detail::AppendString(line, msg, false);
    auto one = [&](const Attr& a) {
      line.push_back(',');
      wire::detail::AppendString(line, a.key, false);
      line.push_back(':');
      JsonValue(line, a.value);
    };
    for (const auto& a : with_) one(a);
    for (const auto& a : attrs) one(a);
    line.push_back('}');
  } else {
    line += "time=";
    line += TimeText(at, true);
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    TextString(line, msg);
    auto one = [&](const Attr& a) {
      line.push_back(' ');
      TextString(line, a.key);
      line.push_back('=');
      TextValue(line, a.value);
    };
    for (const auto& a : with_) one(a);
    for (const auto& a : attrs) one(a);
  }
  return line;
}

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) const {
  // Tested first, so a dropped record costs no clock reading or rendering.
  if (!Enabled(level)) return;
  std::string line = Render(Now(), level, msg, attrs);
  // The newline goes out in the same Write as the text, so lines from threads sharing the sink
  // cannot interleave.
  line.push_back('\n');
  std::lock_guard lk(sink_->mu);
  sink_->out->Write(line);
}

// Words must match exactly, in lower case. An empty format means JSON, but an empty level is an
// error.
Result<Logger> New(std::string_view level, std::string_view format, std::shared_ptr<Output> out) {
  Level l;
  if (level == "debug") l = Level::kDebug;
  else if (level == "info") l = Level::kInfo;
  else if (level == "warn") l = Level::kWarn;
  else if (level == "error") l = Level::kError;
  else return Fail("invalid log level " + wire::Quote(level));
  Format f;
  if (format == "json" || format.empty()) f = Format::kJson;
  else if (format == "text") f = Format::kText;
  else return Fail("invalid log format " + wire::Quote(format));
  return Logger(l, f, std::move(out));
}

std::shared_ptr<Logger> Discard() {
  struct Null : Output {
    void Write(std::string_view) override {}
  };
  // A null output would fall back to standard output, hence the Null one. The level alone would
  // still let errors through, so discard_ makes Enabled refuse them before rendering.
  auto l = std::make_shared<Logger>(Level::kError, Format::kJson, std::make_shared<Null>());
  l->discard_ = true;
  return l;
}

Logger Default() {
  std::lock_guard lk(DefaultMu());
  // Returns a copy made under the lock; a later SetDefault does not affect loggers already handed
  // out.
  return DefaultLogger();
}

void SetDefault(Logger l) {
  std::lock_guard lk(DefaultMu());
  DefaultLogger() = std::move(l);
}

}  // namespace vostrel::logging
