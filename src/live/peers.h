#pragma once
// Connections per peer address, so that one address cannot take every slot
// of an ingest listener. IPv4 peers (IPv4-mapped IPv6 included) count per
// address, IPv6 peers per /64, the share one host usually holds.
//
// Not thread-safe: the listener that owns a PeerCount guards it with its own
// mutex.
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <unordered_map>

namespace vostrel::live {

// The address a peer counts under; empty for a family we do not know.
std::string PeerBucket(const sockaddr* sa);

class PeerCount {
 public:
  explicit PeerCount(size_t limit) : limit_(limit) {}
  // Takes a place for the bucket; false when it already holds limit.
  bool Add(const std::string& bucket);
  void Remove(const std::string& bucket);
  size_t Of(const std::string& bucket) const;

 private:
  size_t limit_;
  std::unordered_map<std::string, size_t> n_;
};

}  // namespace vostrel::live
