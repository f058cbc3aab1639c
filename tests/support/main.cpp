// The main of every test binary. A binary holds one or more groups (CTest
// tests, see groups.h):
//   VOSTREL_TEST_GROUP=<name> (or --group=<name>)  runs that group's tests only;
//   with neither, a binary of several groups runs each group in a child
//   process of its own, one after the other, so that no group meets another's
//   database, singletons, signal handlers or environment.
// Every test must belong to a group's sources; one that does not would never
// run under CTest, so the binary refuses to start.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/groups.h"

namespace vostrel::testsupport {

namespace {
std::string g_group;

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// __FILE__ of a test, as the compiler saw it (absolute, or relative to the
// build folder), against a source path relative to the tree.
bool sameFile(std::string_view file, std::string_view rel) {
  if (file.size() < rel.size() || file.substr(file.size() - rel.size()) != rel) return false;
  return file.size() == rel.size() || file[file.size() - rel.size() - 1] == '/';
}

const TestGroup* groupOf(const char* file) {
  const TestGroup* found = nullptr;
  size_t best = 0;
  for (const TestGroup* g = kTestGroups; g->name; ++g)
    for (const std::string& s : split(g->sources, ':'))
      if (sameFile(file, s) && s.size() > best) {
        found = g;
        best = s.size();
      }
  return found;
}

const TestGroup* groupNamed(std::string_view name) {
  for (const TestGroup* g = kTestGroups; g->name; ++g)
    if (name == g->name) return g;
  return nullptr;
}

size_t groupCount() {
  size_t n = 0;
  for (const TestGroup* g = kTestGroups; g->name; ++g) ++n;
  return n;
}

template <class F>
void eachTest(F f) {
  auto* u = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < u->total_test_suite_count(); ++i) {
    const ::testing::TestSuite* s = u->GetTestSuite(i);
    for (int j = 0; j < s->total_test_count(); ++j) f(*s->GetTestInfo(j));
  }
}

// The user's filter narrowed to the group: without one, the group's tests;
// with one, its positive patterns, and its negative ones plus every test of
// the other groups.
std::string narrowedFilter(const TestGroup* group) {
  std::string user = GTEST_FLAG_GET(filter);
  if (user == "*") {
    std::string own;
    eachTest([&](const ::testing::TestInfo& t) {
      if (groupOf(t.file()) != group) return;
      if (!own.empty()) own += ':';
      own += std::string(t.test_suite_name()) + "." + t.name();
    });
    // A group without tests runs none ("-*" leaves nothing).
    return own.empty() ? "-*" : own;
  }
  std::string pos = user, neg;
  if (auto dash = user.find('-'); dash != std::string::npos) {
    pos = user.substr(0, dash);
    neg = user.substr(dash + 1);
  }
  if (pos.empty()) pos = "*";
  eachTest([&](const ::testing::TestInfo& t) {
    if (groupOf(t.file()) == group) return;
    if (!neg.empty()) neg += ':';
    neg += std::string(t.test_suite_name()) + "." + t.name();
  });
  return neg.empty() ? pos : pos + "-" + neg;
}

// Each group in a child process of this binary, with the same arguments.
int runEachGroup(char** argv) {
  int failed = 0;
  for (const TestGroup* g = kTestGroups; g->name; ++g) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      ::setenv("VOSTREL_TEST_GROUP", g->name, 1);
      ::execv("/proc/self/exe", argv);
      std::perror("exec /proc/self/exe");
      ::_exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    std::printf("[ group    ] %s: %s\n", g->name, ok ? "passed" : "FAILED");
    if (!ok) ++failed;
  }
  std::printf("[ groups   ] %zu run, %d failed\n", groupCount(), failed);
  return failed ? 1 : 0;
}

// A temporary folder of this process's own for ::testing::TempDir(), removed
// at exit, unless the caller chose one.
std::string g_tmp;
pid_t g_tmp_owner = 0;
void removeTmp() {
  std::error_code ec;
  // A forked child that exits must not take the folder from its parent.
  if (!g_tmp.empty() && ::getpid() == g_tmp_owner) std::filesystem::remove_all(g_tmp, ec);
}
void ownTempDir(const std::string& group) {
  if (std::getenv("TEST_TMPDIR")) return;
  std::string base = std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/vostrel-" + (group.empty() ? "test" : group) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return;
  g_tmp = tmpl;
  g_tmp_owner = ::getpid();
  ::setenv("TEST_TMPDIR", (g_tmp + "/").c_str(), 1);
  std::atexit(removeTmp);
}

}  // namespace

const char* CurrentGroup() { return g_group.c_str(); }

}  // namespace vostrel::testsupport

int main(int argc, char** argv) {
  using namespace vostrel::testsupport;
  std::vector<char*> original(argv, argv + argc);
  original.push_back(nullptr);
  ::testing::InitGoogleTest(&argc, argv);

  std::string group;
  if (const char* e = std::getenv("VOSTREL_TEST_GROUP")) group = e;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--group=", 8) == 0) group = argv[i] + 8;

  int orphans = 0;
  eachTest([&](const ::testing::TestInfo& t) {
    if (groupOf(t.file())) return;
    std::fprintf(stderr, "%s.%s (%s) is in no group of this binary\n", t.test_suite_name(), t.name(), t.file());
    ++orphans;
  });
  if (orphans) return 2;

  const TestGroup* only = nullptr;
  if (!group.empty()) {
    only = groupNamed(group);
    if (!only) {
      std::fprintf(stderr, "no group %s in this binary; its groups:", group.c_str());
      for (const TestGroup* g = kTestGroups; g->name; ++g) std::fprintf(stderr, " %s", g->name);
      std::fprintf(stderr, "\n");
      return 2;
    }
  } else if (groupCount() == 1) {
    only = kTestGroups;
  } else if (!GTEST_FLAG_GET(list_tests)) {
    return runEachGroup(original.data());
  }

  if (only) {
    g_group = only->name;
    ::setenv("VOSTREL_TEST_GROUP", only->name, 1);
    if (groupCount() > 1) GTEST_FLAG_SET(filter, narrowedFilter(only));
  }
  ownTempDir(g_group);
  return RUN_ALL_TESTS();
}
