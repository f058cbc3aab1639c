// Request-body decoding as every route does it: parse, decode into a record,
// and use the value the ways handlers do (copy, write, compare). Whatever is
// read writes back to text that reads the same; compacting agrees with
// parsing.
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "wire/json.h"

using namespace vostrel;

namespace {
struct Inner {
  int64_t n = 0;
  std::vector<std::string> tags;
  VOSTREL_FIELDS(n, tags)
};
struct Body {
  std::string email, password;
  std::optional<bool> flag;
  double ratio = 0;
  std::map<std::string, Inner> items;
  wire::Json extra;
  VOSTREL_FIELDS(email, password, flag, ratio, items, extra)
};

void One(std::string_view in) {
  auto parsed = wire::Parse(in);
  auto compact = wire::Compact(in);
  if (bool(parsed) != bool(compact)) abort();
  if (parsed) {
    wire::Json copy = *parsed;
    if (!(copy == *parsed)) abort();
    std::string text = copy.Dump();
    auto again = wire::Parse(text);
    if (!again || again->Dump() != text) abort();
    if (!wire::Parse(*compact)) abort();
  }
  Body b;
  (void)wire::DecodeBody(in, b);
  (void)wire::Marshal(b);
}

// Handlers run on threads with 256 KiB stacks: so does every input here, on
// one such thread kept for the whole run.
class HandlerThread {
 public:
  HandlerThread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    if (pthread_create(&t_, &attr, &HandlerThread::Main, this) != 0) abort();
    pthread_attr_destroy(&attr);
  }
  void Run(std::string_view in) {
    std::unique_lock lk(mu_);
    in_ = in;
    busy_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !busy_; });
  }

 private:
  static void* Main(void* p) {
    auto* self = static_cast<HandlerThread*>(p);
    std::unique_lock lk(self->mu_);
    for (;;) {
      self->cv_.wait(lk, [&] { return self->busy_; });
      One(self->in_);
      self->busy_ = false;
      self->cv_.notify_all();
    }
    return nullptr;
  }
  pthread_t t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view in_;
  bool busy_ = false;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HandlerThread* thread = new HandlerThread;
  thread->Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
