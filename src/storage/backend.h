#pragma once
// One interface over every object store: a local directory, an S3 bucket, a
// storage node over mutual TLS, and a node's scoped API. Bodies stream
// through Reader in both directions; nothing holds a whole object.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vostrel::storage {

// The identity of "storage: object not found"; compare with IsNotFound or err.is(kErrNotFound).
inline constexpr ErrorKind kErrNotFound{"storage: object not found"};
// The shared not-found error, returned as itself by every backend.
Error ErrNotFound();
inline bool IsNotFound(const Error& e) { return e.is(kErrNotFound); }

// A byte stream the caller reads to the end (Read gives 0) and closes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() { return Ok(); }
  // Seekable readers (local files) let servers answer byte ranges directly.
  virtual bool CanSeek() const { return false; }
  virtual Status Seek(int64_t offset) {
    (void)offset;
    return Fail("storage: reader cannot seek");
  }
  // The whole length of a seekable object, -1 when unknown.
  virtual int64_t Size() const { return -1; }
  // An open file descriptor behind a seekable reader (for zero-copy sends), -1 when none.
  virtual int Fd() const { return -1; }
};
using ReaderPtr = std::unique_ptr<Reader>;

// A reader over bytes held in memory (small bodies and tests).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  bool CanSeek() const override { return true; }
  Status Seek(int64_t offset) override;
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads a reader to its end into memory (tests and small answers).
Result<std::string> ReadAll(Reader& r, size_t limit = SIZE_MAX);

struct ObjectInfo {
  std::string key;
  int64_t size = 0;
  std::string content_type;
  Time last_modified{};  // the zero value (epoch) when unknown
  std::string e_tag;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
  virtual Result<ReaderPtr> Get(const Context& ctx, std::string_view key) = 0;
  // length < 0 reads to the end.
  virtual Result<ReaderPtr> GetRange(const Context& ctx, std::string_view key, int64_t offset, int64_t length) = 0;
  virtual Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix) = 0;
  virtual Result<std::string> PresignGet(const Context& ctx, std::string_view key, std::chrono::seconds lifetime) = 0;
  // size is -1 when unknown; content_type may be empty.
  virtual Status Put(const Context& ctx, std::string_view key, Reader& body, int64_t size,
                     std::string_view content_type) = 0;
  virtual Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) = 0;
  // The objects under prefix with their sizes (other fields may be empty),
  // in List's order; an object deleted between listing and asking is left
  // out. Backends whose listing carries sizes answer in one listing; the
  // others List and Stat each key.
  virtual Result<std::vector<ObjectInfo>> ListObjects(const Context& ctx, std::string_view prefix);
  // True when Get, GetRange and Stat of key read this machine's disk and wait
  // on nothing else (no peer, no database): servers may then answer on the
  // thread that read the request.
  virtual bool AnswersLocally(std::string_view key) const {
    (void)key;
    return false;
  }
};
using BackendPtr = std::shared_ptr<Backend>;

// The local file-system backend over root (made absolute and created).
Result<BackendPtr> NewLocal(std::string_view root);

// Splits a key at "/" dropping empty segments (leading, trailing, doubled slashes).
std::vector<std::string> SplitKey(std::string_view key);

// The error text of errno n, as the platform words it.
Error ErrnoError(int n);

}  // namespace vostrel::storage
