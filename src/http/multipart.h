#pragma once
// multipart/form-data bodies, read as a stream. Fields (parts without a file
// name) are held in memory within a cap; file parts go to anonymous
// temporary files that vanish when the form is destroyed, so a large upload
// never sits in memory.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace vostrel::http {

// The media type of a Content-Type value, lower-cased, and its parameters
// (names lower-cased, quoted values unquoted).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
MediaType ParseMediaType(std::string_view value);

struct FormFile {
  std::string filename;      // its last path element
  std::string content_type;  // the part's own header
  int64_t size = 0;
  std::FILE* file = nullptr;  // positioned at the start; owned by the form
};

class MultipartForm {
 public:
  ~MultipartForm();
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  MultipartForm(MultipartForm&&) noexcept;

  // Reads the whole body. field_cap bounds the bytes of all fields together.
  static Result<MultipartForm> Read(Request& r, std::string_view boundary, size_t field_cap = 1 << 20);

  // The first value of a field, "" when absent.
  std::string Value(std::string_view name) const;
  // The first file of a field, or null.
  const FormFile* File(std::string_view name) const;

 private:
  std::multimap<std::string, std::string, std::less<>> values_;
  std::multimap<std::string, FormFile, std::less<>> files_;
};

}  // namespace vostrel::http
