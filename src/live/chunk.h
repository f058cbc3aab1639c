#pragma once
// The RTMP chunk stream: messages cut into chunks on numbered chunk streams,
// each chunk opened by one of four header forms (0: full, 1: no stream id,
// 2: timestamp delta only, 3: nothing), timestamps beyond 24 bits carried in
// a 4-byte extension. The reader assembles messages and applies the two
// control messages that change the framing itself (set chunk size, abort);
// the writer cuts our own messages. Input comes from any publisher, so the
// reader bounds message size, chunk-stream count and buffered bytes.
// Free of std::expected so that the fuzz target builds with clang.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vostrel::live::rtmp {

// Message types.
enum : uint8_t {
  kSetChunkSize = 1,
  kAbort = 2,
  kAck = 3,
  kUserControl = 4,
  kWindowAckSize = 5,
  kSetPeerBandwidth = 6,
  kAudio = 8,
  kVideo = 9,
  kDataAMF3 = 15,
  kCommandAMF3 = 17,
  kDataAMF0 = 18,
  kCommandAMF0 = 20,
  kAggregate = 22,
};

struct Message {
  uint32_t csid = 0;
  uint8_t type = 0;
  uint32_t stream_id = 0;
  uint32_t timestamp = 0;  // milliseconds, wrapping at 2^32
  std::string payload;
};

// Where the reader's bytes come from: ReadFull fills all n bytes or fails
// (end of input, a deadline, a socket error) and says why in Error().
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool ReadFull(char* p, size_t n) = 0;
  virtual std::string Error() const = 0;
};

struct ReaderLimits {
  uint32_t max_message = 8u << 20;  // bytes of one message
  size_t max_buffered = 32u << 20;  // bytes held in unfinished messages
  size_t max_chunk_streams = 64;    // distinct chunk streams in use
};

class ChunkReader {
 public:
  explicit ChunkReader(ByteSource& in, ReaderLimits limits = {}) : in_(in), limits_(limits) {}
  // Reads chunks until one message is complete. False at the end of input or
  // on a protocol fault; Error() says which.
  bool Next(Message& out);
  const std::string& Error() const { return err_; }
  uint32_t ChunkSize() const { return chunk_size_; }
  // Every byte read from the source so far (acknowledgements count these).
  uint64_t BytesRead() const { return bytes_; }

 private:
  struct Stream {
    uint32_t timestamp = 0;
    uint32_t delta = 0;
    uint32_t length = 0;
    uint8_t type = 0;
    uint32_t stream_id = 0;
    bool extended = false;  // the last header carried an extended timestamp
    bool seen = false;      // a header of form 0 has set this stream up
    std::string partial;    // bytes of the message under way
    bool open = false;      // a message is under way
  };
  bool read(void* p, size_t n);
  bool fail(std::string msg);
  bool control(const Message& m);

  ByteSource& in_;
  ReaderLimits limits_;
  uint32_t chunk_size_ = 128;
  uint64_t bytes_ = 0;
  size_t buffered_ = 0;
  std::unordered_map<uint32_t, Stream> streams_;
  std::string err_;
};

// Cuts messages into chunks: form 0 for the first chunk, form 3 after it.
class ChunkWriter {
 public:
  // Appends the chunks of one message to out.
  void Write(std::string& out, uint32_t csid, uint8_t type, uint32_t stream_id, uint32_t timestamp,
             std::string_view payload) const;
  void SetChunkSize(uint32_t n) { chunk_size_ = n; }
  uint32_t ChunkSize() const { return chunk_size_; }

 private:
  uint32_t chunk_size_ = 128;
};

// The basic header of a chunk on csid with the header form fmt.
void PutBasicHeader(std::string& out, uint8_t fmt, uint32_t csid);
void Put24(std::string& out, uint32_t v);
void Put32(std::string& out, uint32_t v);
void Put32LE(std::string& out, uint32_t v);

}  // namespace vostrel::live::rtmp
