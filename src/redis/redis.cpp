/*
 * Talks to Redis through hiredis: parses the URL, pools connections and offers typed commands,
 * scripts, streams and subscriptions. A command takes a Lease from Acquire, goes out and back in
 * Roundtrip and, when the Lease ends, the connection returns to the pool or is dropped if broken.
 * Blocking stream reads use a second, uncounted list, and a subscription owns a connection outside
 * both. Waits for a reply also end with the context, which wakes the poll through an eventfd.
 * Failure has two layers: a failed Result when no answer came, and an ErrorReply when Redis
 * refused.
 */
#include "redis/redis.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace vostrel::redis {

// ---- URL ----

namespace {

// Turns %XX into its byte: "p%40ss" gives "p@ss"; a '+' stays a '+'. ok is false for an escape cut
// short or not hex, and the text so far is returned.
std::string PctDecode(std::string_view s, bool& ok) {
  std::string out;
  ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int v = 0;
      if (i + 2 >= s.size()) {
        ok = false;
        return out;
      }
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec != std::errc() || p != s.data() + i + 3) {
        ok = false;
        return out;
      }
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ParseInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// "5s", "500ms", "1m", or a number of seconds.
bool ParseDuration(std::string_view s, std::chrono::milliseconds& out) {
  int64_t mult = 1000;
  // "ms" is tested before "s" and "m": "500ms" ends in "s" too and would be left as "500m", which
  // is no number.
  if (s.ends_with("ms")) {
    mult = 1;
    s.remove_suffix(2);
  } else if (s.ends_with("s")) {
    s.remove_suffix(1);
  } else if (s.ends_with("m")) {
    mult = 60000;
    s.remove_suffix(1);
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || n < 0) return false;
  out = std::chrono::milliseconds(n * mult);
  return true;
}

}  // namespace

Result<Options> ParseURL(std::string_view url) {
  Options o;
  auto sch = url.find("://");
  if (sch == std::string_view::npos) return Fail("invalid URL scheme: missing \"redis://\"");
  std::string_view scheme = url.substr(0, sch);
  if (scheme == "rediss") return Fail("rediss:// (TLS) is not supported by this build");
  if (scheme != "redis") return Fail("invalid URL scheme: \"" + std::string(scheme) + "\"");
  std::string_view rest = url.substr(sch + 3);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (auto sl = rest.find('/'); sl != std::string_view::npos) {
    path = rest.substr(sl + 1);
    rest = rest.substr(0, sl);
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    bool ok1 = true, ok2 = true;
    if (auto colon = cred.find(':'); colon != std::string_view::npos) {
      o.username = PctDecode(cred.substr(0, colon), ok1);
      o.password = PctDecode(cred.substr(colon + 1), ok2);
    } else {
      o.username = PctDecode(cred, ok1);
    }
    if (!ok1 || !ok2) return Fail("invalid escape in credentials");
  }
  std::string_view host = rest, port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:6380" gives ::1 and
  // 6380.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail("invalid host: \"" + std::string(rest) + "\"");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("invalid host: \"" + std::string(rest) + "\"");
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (!host.empty()) o.host = std::string(host);
  if (!port.empty() && (!ParseInt(port, o.port) || o.port < 1 || o.port > 65535))
    return Fail("invalid port: \"" + std::string(port) + "\"");
  path = TrimSlashes(path);
  if (!path.empty() && (!ParseInt(path, o.db) || o.db < 0))
    return Fail("invalid database number: \"" + std::string(path) + "\"");
  // Read after the path, so ?db=3 wins over /2; of a repeated option the last one counts. An
  // unknown name fails the whole URL.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    std::string_view k = kv.substr(0, eq), v = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    bool ok = true;
    if (k == "pool_size") {
      ok = ParseInt(v, o.pool_size) && o.pool_size >= 0;
    } else if (k == "dial_timeout") {
      ok = ParseDuration(v, o.dial_timeout);
    } else if (k == "read_timeout") {
      ok = ParseDuration(v, o.read_timeout);
    } else if (k == "db") {
      ok = ParseInt(v, o.db) && o.db >= 0;
    } else if (k == "channel_prefix") {
      // The prefix also goes before PSUBSCRIBE patterns, so characters with a meaning there, such
      // as '*', '?' and '[', are refused.
      o.channel_prefix = std::string(v);
      for (char c : v)
        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '-' || c == '_');
    } else {
      return Fail("unknown option \"" + std::string(k) + "\"");
    }
    if (!ok) return Fail("invalid value for " + std::string(k) + ": \"" + std::string(v) + "\"");
  }
  return o;
}

// ---- Script ----

Script::Script(std::string src) : src_(std::move(src)) {
  // EVALSHA names a script by the lowercase hex SHA-1 of its exact source, worked out once here.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(src_.data(), src_.size(), md, &n, EVP_sha1(), nullptr);
  sha_ = HexLower(std::string_view(reinterpret_cast<char*>(md), n));
}

// ---- connections ----

// Wakes a wait when its context ends; shared so a late callback never
// touches a closed descriptor.
struct Waker {
  // Nonblocking, since drain reads until nothing is left and would otherwise hang on the last
  // read.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~Waker() {
    if (fd >= 0) close(fd);
  }
  void drain() const {
    eventfd_t v;
    while (eventfd_read(fd, &v) == 0) {
    }
  }
};

// One socket with its wake descriptor. broken is set when the socket failed or replies can no
// longer be matched to commands, and is not cleared again; the pool then drops the connection.
struct Client::Conn {
  redisContext* c = nullptr;
  std::shared_ptr<Waker> wake = std::make_shared<Waker>();
  bool broken = false;
  ~Conn() {
    if (c) redisFree(c);
  }
};

namespace {

// Copies a hiredis reply into owned values, nested arrays included, so the original can be freed
// at once. Lengths are used, not terminators, so binary data survives. Status and bulk strings
// become the same type, and types not listed come out as Nil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.v = std::string(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.v = ErrorReply{std::string(r->str, r->len)};
      break;
    case REDIS_REPLY_INTEGER:
      out.v = static_cast<int64_t>(r->integer);
      break;
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> a;
      a.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) a.push_back(Convert(r->element[i]));
      out.v = std::move(a);
      break;
    }
    default:
      out.v = Nil{};
  }
  return out;
}

Error IoError(const redisContext* c) {
  std::string m = c->errstr[0] ? c->errstr : "connection error";
  return Error(m);
}

// The shorter of the context's time and cap, held between 0 and 2^30 ms (about 12 days) to fit
// poll's int: 3000 left with a cap of 500 gives 500, and -20 gives 0.
int MsLeft(const Context& ctx, std::optional<std::chrono::milliseconds> cap) {
  auto rem = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
  if (cap && *cap < rem) rem = *cap;
  if (rem.count() < 0) return 0;
  return static_cast<int>(std::min<int64_t>(rem.count(), 1 << 30));
}

// Waits for a whole reply. Returns nothing (and no error) when `timeout`
// ends the wait; the connection is then still in step only if nothing was
// sent that awaits an answer, which the callers track.
enum class WaitEnd { kReply, kDone, kTimeout };

Result<WaitEnd> AwaitReply(const Context& ctx, Client::Conn& k, std::optional<std::chrono::milliseconds> timeout,
                           Reply& out) {
  // When the context ends, the callback writes to the eventfd, which ends the poll below. The weak
  // pointer lets a callback that fires after the connection is gone do nothing.
  Context::Registration reg = ctx.OnDone([w = std::weak_ptr<Waker>(k.wake)] {
    if (auto x = w.lock()) eventfd_write(x->fd, 1);
  });
  auto until = timeout ? std::optional(Context::Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    void* raw = nullptr;
    // Looks in hiredis's buffer before polling: one read can bring several replies, and a poll
    // would wait for new bytes while a whole reply is already here. A null raw means the reply is
    // still incomplete.
    if (redisGetReplyFromReader(k.c, &raw) != REDIS_OK) {
      k.broken = true;
      return Fail(IoError(k.c));
    }
    if (raw) {
      out = Convert(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      return WaitEnd::kReply;
    }
    // Checked after the buffer, so a reply that has arrived is still handed out when the context
    // has ended.
    if (ctx.Done()) return WaitEnd::kDone;
    std::optional<std::chrono::milliseconds> cap;
    if (until) {
      cap = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Context::Clock::now());
      if (cap->count() <= 0) return WaitEnd::kTimeout;
    }
    // Without deadline or timeout poll gets -1 and waits with no limit, so a cancelled context can
    // end it only through the eventfd.
    int ms = ctx.Deadline() || cap ? MsLeft(ctx, cap) : -1;
    pollfd fds[2] = {{k.c->fd, POLLIN, 0}, {k.wake->fd, POLLIN, 0}};
    int n = poll(fds, 2, ms);
    // A signal (EINTR) is no failure; n is negative, so both checks below are skipped and the loop
    // starts over with the time left.
    if (n < 0 && errno != EINTR) {
      k.broken = true;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    // An undrained eventfd would stay readable and make later polls return at once. A leftover
    // wake from an earlier context costs one extra round.
    if (n > 0 && fds[1].revents) k.wake->drain();
    if (n > 0 && fds[0].revents) {
      if (redisBufferRead(k.c) != REDIS_OK) {
        k.broken = true;
        return Fail(IoError(k.c));
      }
    }
  }
}

// Writes the whole command before returning. Lengths go along with the pointers, so arguments may
// hold any bytes. A failure can leave half a command on the wire, hence broken.
Status Send(Client::Conn& k, const std::vector<std::string_view>& args) {
  std::vector<const char*> argv(args.size());
  std::vector<size_t> lens(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  if (redisAppendCommandArgv(k.c, static_cast<int>(args.size()), argv.data(), lens.data()) != REDIS_OK) {
    k.broken = true;
    return Fail(IoError(k.c));
  }
  int done = 0;
  while (!done) {
    if (redisBufferWrite(k.c, &done) != REDIS_OK) {
      k.broken = true;
      return Fail(IoError(k.c));
    }
  }
  return Ok();
}

// One command and its answer. timeout bounds the wait beside ctx; a wait that
// ends before the answer leaves the connection out of step, so it is dropped.
Result<Reply> Roundtrip(const Context& ctx, Client::Conn& k, const std::vector<std::string_view>& args,
                        std::optional<std::chrono::milliseconds> timeout) {
  if (k.broken) return Fail("connection is broken");
  // Nothing was sent yet, so the connection stays usable and can go back to the pool.
  if (ctx.Done()) return Fail(ctx.ErrOr());
  VOSTREL_TRY(Send(k, args));
  Reply r;
  VOSTREL_ASSIGN(WaitEnd end, AwaitReply(ctx, k, timeout, r));
  if (end == WaitEnd::kReply) return r;
  // The answer may still come and would be read as the reply to the next command.
  k.broken = true;
  if (end == WaitEnd::kDone) return Fail(ctx.ErrOr());
  return Fail("i/o timeout");
}

Result<std::unique_ptr<Client::Conn>> Dial(const Context& ctx, const Options& o) {
  if (ctx.Done()) return Fail(ctx.ErrOr());
  auto ms = MsLeft(ctx, o.dial_timeout);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  auto k = std::make_unique<Client::Conn>();
  k->c = redisConnectWithTimeout(o.host.c_str(), o.port, tv);
  if (!k->c) return Fail("out of memory");
  if (k->c->err) return Fail("dial " + o.host + ":" + std::to_string(o.port) + ": " + IoError(k->c).message());
  // Reads only follow a poll that saw data; the socket's timeout bounds writes.
  auto wt = static_cast<long>(o.read_timeout.count());
  timeval wtv{wt / 1000, (wt % 1000) * 1000};
  redisSetTimeout(k->c, wtv);
  auto expect_ok = [&](const std::vector<std::string_view>& args) -> Status {
    VOSTREL_ASSIGN(Reply r, Roundtrip(ctx, *k, args, o.read_timeout));
    if (r.IsError()) return Fail(r.Err()->message);
    return Ok();
  };
  // AUTH comes first, since a server that wants a password refuses SELECT before it. Without a
  // user name the one-argument form logs in the default user; without a password no AUTH is sent.
  if (!o.password.empty()) {
    if (o.username.empty()) {
      VOSTREL_TRY(expect_ok({"AUTH", o.password}));
    } else {
      VOSTREL_TRY(expect_ok({"AUTH", o.username, o.password}));
    }
  }
  // A new connection starts in database 0. The choice belongs to the connection, so it is made
  // once per dial.
  if (o.db != 0) {
    std::string n = std::to_string(o.db);
    VOSTREL_TRY(expect_ok({"SELECT", n}));
  }
  return k;
}

Status ReplyError(const Reply& r) {
  if (r.IsError()) return Fail(r.Err()->message);
  return Ok();
}

Result<int64_t> WantInt(Result<Reply> r) {
  if (!r) return Fail(std::move(r).error());
  VOSTREL_TRY(ReplyError(*r));
  if (!r->Int()) return Fail("unexpected reply type (want integer)");
  return *r->Int();
}

// Reads pairs of an id and a flat list of names and values. Nil counts as no entries; a malformed
// entry fails the whole batch instead of being left out.
Result<std::vector<XMessage>> ParseMessages(const Reply& r) {
  std::vector<XMessage> out;
  const auto* arr = r.Array();
  if (!arr) {
    if (r.IsNil()) return out;
    return Fail("unexpected reply type (want stream entries)");
  }
  for (const Reply& e : *arr) {
    const auto* pair = e.Array();
    if (!pair || pair->size() != 2 || !(*pair)[0].Str()) return Fail("unexpected stream entry");
    XMessage m;
    m.id = *(*pair)[0].Str();
    // A claimed entry deleted meanwhile has nil fields.
    if (const auto* f = (*pair)[1].Array()) {
      for (size_t i = 0; i + 1 < f->size(); i += 2) {
        const std::string* k = (*f)[i].Str();
        const std::string* v = (*f)[i + 1].Str();
        if (!k || !v) return Fail("unexpected stream field");
        m.fields.emplace_back(*k, *v);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// ---- Client ----

struct Client::State {
  // mu guards the two idle lists, total and closed; opts and max are set by the constructor and
  // then read without it. total counts the ordinary connections, idle, leased or being dialled,
  // and stays at or below max.
  Options opts;
  int max = 8;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  std::vector<std::unique_ptr<Conn>> idle_blocking;  // outside the bound
  int total = 0;
  bool closed = false;
};

Client::Client(const Options& o) : s_(std::make_unique<State>()) {
  s_->opts = o;
  // hardware_concurrency may be 0, so 8 is the floor: 2 cores give 8, 6 cores give 12.
  s_->max = o.pool_size > 0 ? o.pool_size : std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency()));
}
Client::~Client() { Close(); }

std::shared_ptr<Client> Client::New(const Options& o) { return std::shared_ptr<Client>(new Client(o)); }

// Drops the idle connections; leased ones are closed when their Lease ends and sees closed. drop
// and drop2 are declared before the lock, so they are destroyed after it is released and sockets
// close outside the mutex. Waiters in Acquire wake and fail. A second call finds empty lists.
void Client::Close() {
  std::vector<std::unique_ptr<Conn>> drop, drop2;
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  drop.swap(s_->idle);
  drop2.swap(s_->idle_blocking);
  s_->total -= static_cast<int>(drop.size());
  s_->cv.notify_all();
}

namespace {

// A pooled connection for one command; back to the pool unless broken.
struct Lease {
  Client::State* s = nullptr;
  std::unique_ptr<Client::Conn> k;
  bool blocking = false;
  Lease(Client::State* st, std::unique_ptr<Client::Conn> c, bool b) : s(st), k(std::move(c)), blocking(b) {}
  Lease(Lease&&) = default;
  ~Lease();
};

}  // namespace

Lease::~Lease() {
  // A moved-from lease owns nothing. Acquire destroys one while it holds the mutex, so going on to
  // lock here would deadlock.
  if (!k) return;
  std::unique_lock lk(s->mu);
  if (blocking) {
    if (!k->broken && !s->closed) s->idle_blocking.push_back(std::move(k));
  } else {
    // Either way an ordinary slot opens, as an idle connection or as room under max, so one waiter
    // is woken. Blocking acquires do not wait for a slot and need no wake.
    if (!k->broken && !s->closed) {
      s->idle.push_back(std::move(k));
    } else {
      --s->total;
    }
    s->cv.notify_one();
  }
  lk.unlock();
  k.reset();
}

// Takes the most recently returned idle connection, else dials a new one, else waits for a slot.
// Blocking reads skip the bound, since they can hold a connection for long and would starve
// ordinary commands.
static Result<Lease> Acquire(const std::shared_ptr<Client>& self, Client::State& s, const Context& ctx, bool blocking) {
  (void)self;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (s.closed) return Fail("redis: client is closed");
    if (ctx.Done()) return Fail(ctx.ErrOr());
    auto& list = blocking ? s.idle_blocking : s.idle;
    if (!list.empty()) {
      Lease l(&s, std::move(list.back()), blocking);
      list.pop_back();
      return l;
    }
    if (blocking || s.total < s.max) {
      // The slot is taken before the lock is let go for the slow dial; counted afterwards, two
      // threads at total 7 of 8 could both dial. A failed dial gives the slot back.
      if (!blocking) ++s.total;
      lk.unlock();
      auto k = Dial(ctx, s.opts);
      if (!k) {
        if (!blocking) {
          lk.lock();
          --s.total;
          s.cv.notify_one();
        }
        return Fail(std::move(k).error());
      }
      return Lease(&s, std::move(*k), blocking);
    }
    // Bounded wait slices: a finished context is noticed within 50 ms.
    s.cv.wait_for(lk, std::chrono::milliseconds(50));
  }
}

// Sends one command on a leased connection, which is given up when l ends. Nothing is retried
// here, and after a timeout Redis may still have run the command, so repeating one such as XADD
// can apply it twice.
Result<Reply> Client::Do(const Context& ctx, std::initializer_list<std::string_view> args) {
  VOSTREL_ASSIGN(Lease l, Acquire(shared_from_this(), *s_, ctx, false));
  return Roundtrip(ctx, *l.k, std::vector<std::string_view>(args), s_->opts.read_timeout);
}

Result<Reply> Client::Do(const Context& ctx, const std::vector<std::string>& args) {
  VOSTREL_ASSIGN(Lease l, Acquire(shared_from_this(), *s_, ctx, false));
  std::vector<std::string_view> v(args.begin(), args.end());
  return Roundtrip(ctx, *l.k, v, s_->opts.read_timeout);
}

Status Client::Ping(const Context& ctx) {
  VOSTREL_ASSIGN(Reply r, Do(ctx, {"PING"}));
  return ReplyError(r);
}

// An absent key gives an empty optional, a stored empty string an optional holding "".
Result<std::optional<std::string>> Client::Get(const Context& ctx, std::string_view key) {
  VOSTREL_ASSIGN(Reply r, Do(ctx, {"GET", key}));
  VOSTREL_TRY(ReplyError(r));
  if (r.IsNil()) return std::optional<std::string>();
  if (!r.Str()) return Fail("unexpected reply type (want string)");
  return std::optional<std::string>(*r.Str());
}

// A ttl of 0 or less sends a plain SET, which also removes an expiry the key had.
Status Client::Set(const Context& ctx, std::string_view key, std::string_view value, std::chrono::seconds ttl) {
  Result<Reply> r;
  if (ttl.count() > 0) {
    std::string n = std::to_string(ttl.count());
    r = Do(ctx, {"SET", key, value, "EX", n});
  } else {
    r = Do(ctx, {"SET", key, value});
  }
  if (!r) return Fail(std::move(r).error());
  return ReplyError(*r);
}

Result<int64_t> Client::Del(const Context& ctx, const std::vector<std::string>& keys) {
  std::vector<std::string> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  return WantInt(Do(ctx, args));
}

Result<int64_t> Client::Incr(const Context& ctx, std::string_view key) { return WantInt(Do(ctx, {"INCR", key})); }

Result<int64_t> Client::IncrBy(const Context& ctx, std::string_view key, int64_t n) {
  std::string v = std::to_string(n);
  return WantInt(Do(ctx, {"INCRBY", key, v}));
}

Result<bool> Client::Expire(const Context& ctx, std::string_view key, std::chrono::seconds ttl) {
  std::string v = std::to_string(ttl.count());
  VOSTREL_ASSIGN(int64_t n, WantInt(Do(ctx, {"EXPIRE", key, v})));
  return n == 1;
}

// Adds the same prefix as subscribe, so both sides meet: with prefix "dev:", channel "a" goes out
// as "dev:a". Returns how many subscribers Redis handed it to.
Result<int64_t> Client::Publish(const Context& ctx, std::string_view channel, std::string_view message) {
  if (s_->opts.channel_prefix.empty()) return WantInt(Do(ctx, {"PUBLISH", channel, message}));
  return WantInt(Do(ctx, {"PUBLISH", s_->opts.channel_prefix + std::string(channel), message}));
}

// Sends the short hash first and the full source only when Redis does not know the script.
// NOSCRIPT means nothing ran, so the second call cannot repeat an effect; EVAL also caches the
// script for later calls. The key count tells Redis where keys end and arguments begin.
Result<Reply> Client::Run(const Context& ctx, const Script& s, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) {
  auto call = [&](std::string_view verb, const std::string& body) {
    std::vector<std::string> a{std::string(verb), body, std::to_string(keys.size())};
    a.insert(a.end(), keys.begin(), keys.end());
    a.insert(a.end(), args.begin(), args.end());
    return Do(ctx, a);
  };
  VOSTREL_ASSIGN(Reply r, call("EVALSHA", s.Sha()));
  if (r.IsError() && r.Err()->message.starts_with("NOSCRIPT")) return call("EVAL", s.Source());
  return r;
}

Result<std::string> Client::XAdd(const Context& ctx, std::string_view stream,
                                 const std::vector<std::pair<std::string, std::string>>& fields, std::string_view id) {
  std::vector<std::string> a{"XADD", std::string(stream), std::string(id)};
  for (auto& [k, v] : fields) {
    a.push_back(k);
    a.push_back(v);
  }
  VOSTREL_ASSIGN(Reply r, Do(ctx, a));
  VOSTREL_TRY(ReplyError(r));
  if (!r.Str()) return Fail("unexpected reply type (want id)");
  return *r.Str();
}

Status Client::XGroupCreate(const Context& ctx, std::string_view stream, std::string_view group,
                            std::string_view start) {
  VOSTREL_ASSIGN(Reply r, Do(ctx, {"XGROUP", "CREATE", stream, group, start, "MKSTREAM"}));
  if (r.IsError() && r.Err()->message.starts_with("BUSYGROUP")) return Ok();
  return ReplyError(r);
}

// With block set, the wait happens in Redis on a connection of its own and may run past the read
// timeout, so the context is what ends it early. The connection is then dropped, since the reply
// may still come. A wait that runs out answers Nil and gives an empty list. The reply is one pair
// of name and entries per stream, flattened here.
Result<std::vector<XMessage>> Client::XReadGroup(const Context& ctx, std::string_view group, std::string_view consumer,
                                                 std::string_view stream, int64_t count,
                                                 std::optional<std::chrono::milliseconds> block, std::string_view id) {
  std::vector<std::string> a{"XREADGROUP", "GROUP", std::string(group), std::string(consumer)};
  if (count > 0) {
    a.push_back("COUNT");
    a.push_back(std::to_string(count));
  }
  if (block) {
    a.push_back("BLOCK");
    a.push_back(std::to_string(block->count()));
  }
  a.push_back("STREAMS");
  a.push_back(std::string(stream));
  a.push_back(std::string(id));
  Reply r;
  if (block) {
    // Its own connection, waited on without the read timeout.
    VOSTREL_ASSIGN(Lease l, Acquire(shared_from_this(), *s_, ctx, true));
    std::vector<std::string_view> v(a.begin(), a.end());
    VOSTREL_ASSIGN(r, Roundtrip(ctx, *l.k, v, std::nullopt));
  } else {
    VOSTREL_ASSIGN(r, Do(ctx, a));
  }
  VOSTREL_TRY(ReplyError(r));
  if (r.IsNil()) return std::vector<XMessage>();
  const auto* streams = r.Array();
  if (!streams) return Fail("unexpected reply type (want streams)");
  std::vector<XMessage> out;
  for (const Reply& s : *streams) {
    const auto* pair = s.Array();
    if (!pair || pair->size() != 2) return Fail("unexpected stream reply");
    VOSTREL_ASSIGN(auto msgs, ParseMessages((*pair)[1]));
    for (auto& m : msgs) out.push_back(std::move(m));
  }
  return out;
}

Result<int64_t> Client::XAck(const Context& ctx, std::string_view stream, std::string_view group,
                             const std::vector<std::string>& ids) {
  std::vector<std::string> a{"XACK", std::string(stream), std::string(group)};
  a.insert(a.end(), ids.begin(), ids.end());
  return WantInt(Do(ctx, a));
}

// next is the cursor to pass as start for the following call; "0-0" says the scan of the pending
// list is complete.
Result<XAutoClaimResult> Client::XAutoClaim(const Context& ctx, std::string_view stream, std::string_view group,
                                            std::string_view consumer, std::chrono::milliseconds min_idle,
                                            std::string_view start, int64_t count) {
  std::vector<std::string> a{"XAUTOCLAIM",
                             std::string(stream),
                             std::string(group),
                             std::string(consumer),
                             std::to_string(min_idle.count()),
                             std::string(start)};
  if (count > 0) {
    a.push_back("COUNT");
    a.push_back(std::to_string(count));
  }
  VOSTREL_ASSIGN(Reply r, Do(ctx, a));
  VOSTREL_TRY(ReplyError(r));
  const auto* arr = r.Array();
  if (!arr || arr->size() < 2 || !(*arr)[0].Str()) return Fail("unexpected reply type (want autoclaim)");
  XAutoClaimResult out;
  out.next = *(*arr)[0].Str();
  VOSTREL_ASSIGN(out.messages, ParseMessages((*arr)[1]));
  return out;
}

Result<std::unique_ptr<Subscription>> Client::Subscribe(const Context& ctx, const std::vector<std::string>& channels) {
  return subscribe(ctx, "SUBSCRIBE", channels);
}

Result<std::unique_ptr<Subscription>> Client::PSubscribe(const Context& ctx, const std::vector<std::string>& patterns) {
  return subscribe(ctx, "PSUBSCRIBE", patterns);
}

// Dials a connection outside the pool, since a subscribed one no longer takes ordinary commands.
// Returning only after the confirmations means Redis has the subscription in place for messages
// published from then on.
Result<std::unique_ptr<Subscription>> Client::subscribe(const Context& ctx, std::string_view verb,
                                                        const std::vector<std::string>& channels) {
  if (channels.empty()) return Fail("subscribe: no channel");
  VOSTREL_ASSIGN(auto k, Dial(ctx, s_->opts));
  const std::string& prefix = s_->opts.channel_prefix;
  std::vector<std::string> named;
  for (const auto& c : channels) named.push_back(prefix + c);
  std::vector<std::string_view> a{verb};
  a.insert(a.end(), named.begin(), named.end());
  VOSTREL_TRY(Send(*k, a));
  // One confirmation per channel.
  for (size_t i = 0; i < channels.size(); ++i) {
    Reply r;
    VOSTREL_ASSIGN(WaitEnd end, AwaitReply(ctx, *k, s_->opts.read_timeout, r));
    if (end == WaitEnd::kDone) return Fail(ctx.ErrOr());
    if (end == WaitEnd::kTimeout) return Fail("subscribe: i/o timeout");
    VOSTREL_TRY(ReplyError(r));
  }
  auto sub = std::unique_ptr<Subscription>(new Subscription(std::move(k)));
  sub->prefix_ = prefix;
  return sub;
}

// ---- Subscription ----

Subscription::Subscription(std::unique_ptr<Client::Conn> c) : c_(std::move(c)) {}
Subscription::~Subscription() = default;
// Frees the connection, so it must not run while another thread is in Receive; later calls to
// Receive fail.
void Subscription::Close() { c_.reset(); }

// Waits without a timeout, so the context is what ends a quiet wait. That does not mark the
// connection broken: no command awaits an answer, and a later Receive can go on from there.
Result<Message> Subscription::Receive(const Context& ctx) {
  if (!c_ || c_->broken) return Fail("subscription is closed");
  for (;;) {
    if (ctx.Done()) return Fail(ctx.ErrOr());
    Reply r;
    VOSTREL_ASSIGN(WaitEnd end, AwaitReply(ctx, *c_, std::nullopt, r));
    if (end != WaitEnd::kReply) return Fail(ctx.ErrOr());
    VOSTREL_TRY(ReplyError(r));
    const auto* a = r.Array();
    if (!a || a->empty() || !(*a)[0].Str()) continue;
    const std::string& kind = *(*a)[0].Str();
    // Callers get the names they subscribed with: under prefix "dev:", "dev:a" comes back as "a".
    auto unprefixed = [&](const std::string& name) {
      return name.starts_with(prefix_) ? name.substr(prefix_.size()) : name;
    };
    if (kind == "message" && a->size() == 3 && (*a)[1].Str() && (*a)[2].Str())
      return Message{unprefixed(*(*a)[1].Str()), *(*a)[2].Str(), ""};
    if (kind == "pmessage" && a->size() == 4 && (*a)[1].Str() && (*a)[2].Str() && (*a)[3].Str())
      return Message{unprefixed(*(*a)[2].Str()), *(*a)[3].Str(), unprefixed(*(*a)[1].Str())};
    // Confirmations and pongs are not messages.
  }
}

// ---- Connect ----

Result<std::shared_ptr<Client>> Connect(const Context& ctx, std::string_view url) {
  auto o = ParseURL(url);
  if (!o) return Wrap(o.error(), "redis: parse url");
  auto c = Client::New(*o);
  // New opens no connection; the ping dials the first one, so a wrong host, password or database
  // shows up here and not on a later command.
  if (auto p = c->Ping(ctx); !p) {
    c->Close();
    return Wrap(p.error(), "redis: ping");
  }
  return c;
}

}  // namespace vostrel::redis
