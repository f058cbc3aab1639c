#pragma once
// Shared pieces of the CLI tests: a recording service manager, an in-process
// run of the dispatcher, scratch folders and a hash listing of a tree.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "release/manifest.h"

namespace vostrel::clitest {

// Records every call as "op:arg"; an op listed in fail answers that error.
class FakeSystem : public cli::SystemManager {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> fail;  // "restart:vostrel-edge" -> message
  std::map<std::string, std::string> units;
  std::string state = "active";

  vostrel::Status EnableNow(const std::string& u) override { return rec("enable-now", u); }
  vostrel::Status InstallUnit(const std::string& u, const std::string& text) override {
    units[u] = text;
    return rec("install-unit", u);
  }
  vostrel::Status Logs(const std::string& s, int lines, std::string& text) override {
    text = "log of " + s + " (" + std::to_string(lines) + ")";
    return rec("logs", s);
  }
  vostrel::Status RemoveUnit(const std::string& u) override { return rec("remove-unit", u); }
  vostrel::Status Restart(const std::string& s) override { return rec("restart", s); }
  vostrel::Status Start(const std::string& s) override { return rec("start", s); }
  vostrel::Status Status(const std::string& s, std::string& st) override {
    st = state;
    return rec("status", s);
  }
  vostrel::Status Stop(const std::string& s) override { return rec("stop", s); }

 private:
  vostrel::Status rec(const std::string& op, const std::string& arg) {
    std::string key = op + ":" + arg;
    calls.push_back(key);
    if (auto it = fail.find(key); it != fail.end()) return Fail(it->second);
    return Ok();
  }
};

struct Run {
  int code = 0;
  std::string out, err;
};
inline Run RunCli(const std::vector<std::string>& args, cli::SystemManager& sys) {
  std::ostringstream out, err;
  int code = cli::Run(args, sys, out, err);
  return {code, out.str(), err.str()};
}

// A fresh folder removed with everything in it on destruction.
class Scratch {
 public:
  Scratch() {
    std::string t = ::testing::TempDir() + "vcli-XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back('\0');
    path_ = ::mkdtemp(b.data());
  }
  ~Scratch() { std::system(("/bin/rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::system(("/bin/mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
inline bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
inline int Mode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every entry below root (folders too) with its mode and, for files, its hash;
// paths under a skipped prefix are left out.
inline std::map<std::string, std::string> TreeState(const std::string& root, const std::set<std::string>& skip = {},
                                                    const std::string& rel = "") {
  std::map<std::string, std::string> out;
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    if (skip.count(r)) continue;
    struct stat st;
    ::lstat((root + "/" + r).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[r + "/"] = std::to_string(st.st_mode & 07777);
      auto sub = TreeState(root, skip, r);
      out.insert(sub.begin(), sub.end());
    } else {
      out[r] = std::to_string(st.st_mode & 07777) + " " + release::HexSHA256(ReadFile(root + "/" + r));
    }
  }
  return out;
}

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string k, const std::string& v) : k_(std::move(k)) {
    if (const char* o = std::getenv(k_.c_str())) old_ = o;
    ::setenv(k_.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(k_.c_str(), old_->c_str(), 1);
    else ::unsetenv(k_.c_str());
  }

 private:
  std::string k_;
  std::optional<std::string> old_;
};

}  // namespace vostrel::clitest
