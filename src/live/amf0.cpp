/*
 * Reads and writes AMF0 values, the tagged binary format of RTMP commands. Decoder walks its input
 * with one position: value() reads a marker byte and then the payload, calling itself directly for
 * array items and through props() for named members. The small readers check the remaining length
 * before they move, and the first error is kept and stops later Next() calls. Encode mirrors this
 * by appending to a caller's string, recursing through PutProps for members.
 */
#include "live/amf0.h"

#include <cstring>

namespace vostrel::live::amf0 {

// Members are searched in order, so the first of two equal names wins. The pointer refers into
// props and lasts only until that vector changes.
const Value* Value::Get(std::string_view name) const {
  if (type != Type::kObject && type != Type::kEcmaArray) return nullptr;
  for (const auto& [k, v] : props)
    if (k == name) return &v;
  return nullptr;
}

// Keeps only the first message, and returns false so that a reader can report and leave in one
// statement.
bool Decoder::fail(std::string msg) {
  if (err_.empty()) err_ = "amf0: " + std::move(msg);
  return false;
}

bool Decoder::u8(uint8_t& v) {
  if (data_.size() - pos_ < 1) return fail("short value");
  v = uint8_t(data_[pos_++]);
  return true;
}

bool Decoder::u16(uint16_t& v) {
  if (data_.size() - pos_ < 2) return fail("short value");
  // Big-endian: the bytes 01 02 give 258.
  v = uint16_t(uint8_t(data_[pos_]) << 8 | uint8_t(data_[pos_ + 1]));
  pos_ += 2;
  return true;
}

bool Decoder::u32(uint32_t& v) {
  if (data_.size() - pos_ < 4) return fail("short value");
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data() + pos_);
  // Each byte is widened before its shift, since a top byte of 0x80 or more would overflow a
  // signed int at 24 bits.
  v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  pos_ += 4;
  return true;
}

bool Decoder::f64(double& v) {
  if (data_.size() - pos_ < 8) return fail("short value");
  uint64_t bits = 0;
  // Collects the big-endian bytes into an integer, whose bits are then copied as an IEEE double:
  // 3F F0 and six zero bytes give 1.0.
  for (int i = 0; i < 8; ++i) bits = bits << 8 | uint8_t(data_[pos_ + i]);
  std::memcpy(&v, &bits, 8);
  pos_ += 8;
  return true;
}

bool Decoder::bytes(size_t n, std::string& out) {
  // Compared with what is left, not as pos_ + n, so a huge length cannot wrap round the check.
  if (data_.size() - pos_ < n) return fail("string runs past the data");
  out.assign(data_.substr(pos_, n));
  pos_ += n;
  return true;
}

// Name-value pairs up to the object-end marker (an empty name and type 9).
bool Decoder::props(std::vector<Property>& out, int depth) {
  for (;;) {
    uint16_t n = 0;
    if (!u16(n)) return false;
    if (n == 0) {
      // The bytes 00 00 09 end the list, while 00 00 05 is a null stored under the empty name. At
      // the end of the data, the value read below reports the error.
      if (data_.size() - pos_ >= 1 && uint8_t(data_[pos_]) == 0x09) {
        ++pos_;
        return true;
      }
      // An empty name that is not the end marker still names a value.
    }
    std::string name;
    if (!bytes(n, name)) return false;
    Value v;
    if (!value(v, depth + 1)) return false;
    out.push_back(Property{std::move(name), std::move(v)});
  }
}

bool Decoder::value(Value& out, int depth) {
  // Bounds the recursion, since nested containers in the input would otherwise decide how much
  // stack is used.
  if (depth > kMaxDepth) return fail("nesting too deep");
  uint8_t marker = 0;
  if (!u8(marker)) return false;
  switch (marker) {
    case 0x00:
      out.type = Type::kNumber;
      return f64(out.number);
    case 0x01: {
      uint8_t b = 0;
      if (!u8(b)) return false;
      out.type = Type::kBoolean;
      out.boolean = b != 0;
      return true;
    }
    case 0x02: {
      uint16_t n = 0;
      if (!u16(n)) return false;
      out.type = Type::kString;
      return bytes(n, out.text);
    }
    case 0x0c: {
      uint32_t n = 0;
      if (!u32(n)) return false;
      out.type = Type::kLongString;
      return bytes(n, out.text);
    }
    case 0x03:
      out.type = Type::kObject;
      return props(out.props, depth);
    case 0x05:
      out.type = Type::kNull;
      return true;
    case 0x06:
      out.type = Type::kUndefined;
      return true;
    case 0x08:
      out.type = Type::kEcmaArray;
      // The count is kept but does not steer the reading; the end marker closes the array, as it
      // does for an object.
      if (!u32(out.ecma_count)) return false;
      return props(out.props, depth);
    case 0x0a: {
      uint32_t n = 0;
      if (!u32(n)) return false;
      // Each item takes at least one byte: a count beyond the data is a lie.
      if (n > data_.size() - pos_) return fail("array count runs past the data");
      out.type = Type::kStrictArray;
      out.items.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        Value item;
        if (!value(item, depth + 1)) return false;
        out.items.push_back(std::move(item));
      }
      return true;
    }
    case 0x0b: {
      out.type = Type::kDate;
      uint16_t tz = 0;
      if (!f64(out.number) || !u16(tz)) return false;
      // Reinterpreted as signed: FF C4 becomes -60.
      out.timezone = int16_t(tz);
      return true;
    }
    default:
      return fail("unsupported type marker " + std::to_string(marker));
  }
}

std::optional<Value> Decoder::Next() {
  // After an error the position may lie inside a value, so decoding does not resume.
  if (!err_.empty()) return std::nullopt;
  Value v;
  if (!value(v, 0)) return std::nullopt;
  return v;
}

// All or nothing: one malformed value discards those already decoded.
std::optional<std::vector<Value>> DecodeAll(std::string_view data) {
  Decoder d(data);
  std::vector<Value> out;
  while (!d.Done()) {
    auto v = d.Next();
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

namespace {
void Put16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}
void Put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s));
}
void Putf64(std::string& out, double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, 8);
  for (int s = 56; s >= 0; s -= 8) out.push_back(char(bits >> s));
}
void PutName(std::string& out, std::string_view name) {
  // The length field has 16 bits, so a name is cut at 65535 bytes to keep length and text in step.
  size_t n = name.size() > 0xffff ? 0xffff : name.size();
  Put16(out, uint16_t(n));
  out.append(name.substr(0, n));
}
void PutProps(std::string& out, const std::vector<Property>& props) {
  for (const auto& [k, v] : props) {
    PutName(out, k);
    Encode(out, v);
  }
  // The explicit length is needed because the marker starts with zero bytes, which would end a C
  // string.
  out.append("\x00\x00\x09", 3);
}
}  // namespace

void Encode(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::kNumber:
      out.push_back(0x00);
      Putf64(out, v.number);
      return;
    case Type::kBoolean:
      out.push_back(0x01);
      out.push_back(v.boolean ? 1 : 0);
      return;
    case Type::kString:
    case Type::kLongString:
      // A string of 65536 bytes no longer fits the short form and is written as a long string. A
      // value read as long stays long even when short, so its type survives a round trip.
      if (v.type == Type::kString && v.text.size() <= 0xffff) {
        out.push_back(0x02);
        Put16(out, uint16_t(v.text.size()));
      } else {
        out.push_back(0x0c);
        Put32(out, uint32_t(v.text.size()));
      }
      out.append(v.text);
      return;
    case Type::kObject:
      out.push_back(0x03);
      PutProps(out, v.props);
      return;
    case Type::kNull:
      out.push_back(0x05);
      return;
    case Type::kUndefined:
      out.push_back(0x06);
      return;
    case Type::kEcmaArray:
      out.push_back(0x08);
      // Writes the stored count, not props.size(), so a decoded array gives back the number it
      // came with.
      Put32(out, v.ecma_count);
      PutProps(out, v.props);
      return;
    case Type::kStrictArray:
      out.push_back(0x0a);
      Put32(out, uint32_t(v.items.size()));
      for (const auto& item : v.items) Encode(out, item);
      return;
    case Type::kDate:
      out.push_back(0x0b);
      Putf64(out, v.number);
      Put16(out, uint16_t(v.timezone));
      return;
  }
}

std::string Encode(const Value& v) {
  std::string out;
  Encode(out, v);
  return out;
}

std::string EncodeAll(const std::vector<Value>& vs) {
  std::string out;
  for (const auto& v : vs) Encode(out, v);
  return out;
}

}  // namespace vostrel::live::amf0
