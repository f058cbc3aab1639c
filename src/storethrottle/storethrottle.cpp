/*
 * Paces a byte stream by sleeping after writes: a chunk goes to the wrapped writer at once, then
 * the call blocks until the running total matches the average rate. The clock starts at the first
 * Write, so idle time before it earns no credit.
 */
#include "storethrottle/storethrottle.h"

#include <thread>

namespace vostrel::storethrottle {
namespace {

class ThrottledWriter : public Writer {
 public:
  ThrottledWriter(std::shared_ptr<Writer> w, int64_t rate) : w_(std::move(w)), bytes_per_sec_(rate) {}
  WriteResult Write(std::string_view p) override {
    if (!start_) start_ = std::chrono::steady_clock::now();
    WriteResult r = w_->Write(p);
    written_ += static_cast<int64_t>(r.n);
    // At 1000 bytes/s, 500 bytes written put due at 0.5 s; with 0.2 s elapsed the sleep is 0.3 s.
    auto due = std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<double>(written_) / static_cast<double>(bytes_per_sec_) * 1e9));
    auto wait = due - (std::chrono::steady_clock::now() - *start_);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    return r;
  }

 private:
  std::shared_ptr<Writer> w_;
  int64_t bytes_per_sec_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  int64_t written_ = 0;
};

}  // namespace

std::shared_ptr<Writer> NewWriter(std::shared_ptr<Writer> w, int64_t bytes_per_sec) {
  if (bytes_per_sec < 1) return w;
  return std::make_shared<ThrottledWriter>(std::move(w), bytes_per_sec);
}

}  // namespace vostrel::storethrottle
