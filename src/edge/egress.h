#pragma once
// Direct mode's egress metering: bytes served are summed per (tenant, asset)
// in memory and written by one background thread every period and at Close,
// instead of one database write (and one thread) per answer.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/uuid.h"

namespace vostrel::edge {

class EgressBatcher {
 public:
  using Write = std::function<void(const Uuid& tenant, const std::string& asset, int64_t bytes)>;
  EgressBatcher(Write write, std::chrono::milliseconds period);
  ~EgressBatcher();
  EgressBatcher(const EgressBatcher&) = delete;
  EgressBatcher& operator=(const EgressBatcher&) = delete;

  void Add(const Uuid& tenant, const std::string& asset, int64_t bytes);
  // Writes what is gathered and stops the thread; later Adds are written at once.
  void Close();

 private:
  void Loop();
  void Flush();

  Write write_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  // (tenant, asset) -> bytes; looked up without building a key, as every answer adds.
  struct Key {
    Uuid tenant;
    std::string asset;
  };
  struct KeyLess {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the library looks for it
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.tenant != b.tenant) return a.tenant < b.tenant;
      return std::string_view(a.asset) < std::string_view(b.asset);
    }
  };
  using Sums = std::map<Key, int64_t, KeyLess>;
  Sums sums_;
  bool closed_ = false;
  std::mutex flush_mu_;  // one flush at a time, so writes keep their order
  std::thread thread_;
};

}  // namespace vostrel::edge
