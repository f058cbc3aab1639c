#pragma once
// Redis on hiredis: a small pool of connections for ordinary commands;
// blocking stream reads and subscriptions get connections of their own.
// Every wait ends when the Context does.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::redis {

struct Nil {};
struct ErrorReply {
  std::string message;  // "NOSCRIPT No matching script…"
};

struct Reply {
  std::variant<Nil, int64_t, std::string, std::vector<Reply>, ErrorReply> v;

  bool IsNil() const { return std::holds_alternative<Nil>(v); }
  bool IsError() const { return std::holds_alternative<ErrorReply>(v); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v); }
  const std::string* Str() const { return std::get_if<std::string>(&v); }  // bulk and status replies
  const std::vector<Reply>* Array() const { return std::get_if<std::vector<Reply>>(&v); }
  const ErrorReply* Err() const { return std::get_if<ErrorReply>(&v); }
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username;
  std::string password;
  int db = 0;
  int pool_size = 0;  // 0: max(8, 2 × hardware threads)
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};  // ordinary commands only
  // Put before every publish/subscribe channel and pattern, and taken off
  // the names of received messages. Pub/sub ignores the database number, so
  // programs that share a server but not a database (test binaries) keep
  // their messages apart with it. Empty: the names as given.
  std::string channel_prefix;
};

// redis://[[user]:password@]host[:port][/db][?pool_size=N&dial_timeout=5s&read_timeout=3s&channel_prefix=P]
Result<Options> ParseURL(std::string_view url);

struct XMessage {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;
};
struct XAutoClaimResult {
  std::string next;  // start id of the next call ("0-0" when done)
  std::vector<XMessage> messages;
};
struct Message {
  std::string channel;
  std::string payload;
  std::string pattern;  // the matching pattern, for PSubscribe
};

// A server-side script run by digest, falling back to its text once.
class Script {
 public:
  explicit Script(std::string src);
  const std::string& Source() const { return src_; }
  const std::string& Sha() const { return sha_; }

 private:
  std::string src_, sha_;
};

class Subscription;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(const Options& o);
  ~Client();

  // Transport failures are errors; server error replies come back as replies.
  Result<Reply> Do(const Context& ctx, std::initializer_list<std::string_view> args);
  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args);

  Status Ping(const Context& ctx);
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key);
  // ttl of zero: no expiry.
  Status Set(const Context& ctx, std::string_view key, std::string_view value,
             std::chrono::seconds ttl = std::chrono::seconds(0));
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys);
  Result<int64_t> Incr(const Context& ctx, std::string_view key);
  Result<int64_t> IncrBy(const Context& ctx, std::string_view key, int64_t n);
  Result<bool> Expire(const Context& ctx, std::string_view key, std::chrono::seconds ttl);
  Result<int64_t> Publish(const Context& ctx, std::string_view channel, std::string_view message);
  // EVALSHA, and EVAL when the server does not know the script yet.
  Result<Reply> Run(const Context& ctx, const Script& s, const std::vector<std::string>& keys,
                    const std::vector<std::string>& args);

  Result<std::string> XAdd(const Context& ctx, std::string_view stream,
                           const std::vector<std::pair<std::string, std::string>>& fields, std::string_view id = "*");
  // XGROUP CREATE … MKSTREAM; a group that exists already is not an error.
  Status XGroupCreate(const Context& ctx, std::string_view stream, std::string_view group,
                      std::string_view start = "$");
  // With block set, waits up to that long on a connection of its own; no
  // entries (or the wait ran out) gives an empty list.
  Result<std::vector<XMessage>> XReadGroup(const Context& ctx, std::string_view group, std::string_view consumer,
                                           std::string_view stream, int64_t count,
                                           std::optional<std::chrono::milliseconds> block, std::string_view id = ">");
  Result<int64_t> XAck(const Context& ctx, std::string_view stream, std::string_view group,
                       const std::vector<std::string>& ids);
  Result<XAutoClaimResult> XAutoClaim(const Context& ctx, std::string_view stream, std::string_view group,
                                      std::string_view consumer, std::chrono::milliseconds min_idle,
                                      std::string_view start, int64_t count);

  // A subscription on a connection of its own.
  Result<std::unique_ptr<Subscription>> Subscribe(const Context& ctx, const std::vector<std::string>& channels);
  // The same for glob patterns ("vostrel:progress:*").
  Result<std::unique_ptr<Subscription>> PSubscribe(const Context& ctx, const std::vector<std::string>& patterns);

  void Close();

  struct State;
  struct Conn;

 private:
  explicit Client(const Options& o);
  Result<std::unique_ptr<Subscription>> subscribe(const Context& ctx, std::string_view verb,
                                                  const std::vector<std::string>& names);
  friend class Subscription;
  std::unique_ptr<State> s_;
};

class Subscription {
 public:
  ~Subscription();
  // The next message; when ctx ends first, its error, and the subscription
  // stays usable.
  Result<Message> Receive(const Context& ctx);
  void Close();

 private:
  friend class Client;
  explicit Subscription(std::unique_ptr<Client::Conn> c);
  std::unique_ptr<Client::Conn> c_;
  std::string prefix_;  // the client's channel prefix, taken off received names
};

// Parses the URL, opens the client and PINGs; no client is left open on failure.
Result<std::shared_ptr<Client>> Connect(const Context& ctx, std::string_view url);

}  // namespace vostrel::redis
