#pragma once
// A read-only file tree compiled into the program (migrations, the console).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::embed {

struct File {
  const char* path;  // relative, '/'-separated
  const unsigned char* data;
  std::size_t size;
};

class Tree {
 public:
  Tree(const File* files, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) index_.emplace(files[i].path, files[i]);
  }
  std::optional<std::string_view> Read(std::string_view path) const {
    auto it = index_.find(std::string(path));
    if (it == index_.end()) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(it->second.data), it->second.size);
  }
  bool Has(std::string_view path) const { return index_.count(std::string(path)) > 0; }
  // Paths directly or indirectly under dir ("" for all), sorted.
  std::vector<std::string> List(std::string_view dir = "") const {
    std::vector<std::string> out;
    std::string pre(dir);
    if (!pre.empty() && pre.back() != '/') pre += '/';
    for (auto& [p, _] : index_)
      if (p.compare(0, pre.size(), pre) == 0) out.push_back(p);
    return out;
  }

 private:
  std::map<std::string, File> index_;
};

}  // namespace vostrel::embed
