#pragma once
// AMF0, the value encoding of RTMP commands and FLV script data. The decoder
// reads outside input from any publisher: every length is checked against
// what is left, nesting is bounded, and references and AMF3 are refused.
// Free of std::expected so that the fuzz target builds with clang.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::live::amf0 {

enum class Type : uint8_t {
  kNumber = 0x00,
  kBoolean = 0x01,
  kString = 0x02,
  kObject = 0x03,
  kNull = 0x05,
  kUndefined = 0x06,
  kEcmaArray = 0x08,
  kStrictArray = 0x0a,
  kDate = 0x0b,
  kLongString = 0x0c,
};

struct Property;

struct Value {
  Type type = Type::kNull;
  double number = 0;            // Number, Date
  bool boolean = false;         // Boolean
  std::string text;             // String, LongString
  std::vector<Property> props;  // Object, EcmaArray, in stream order
  std::vector<Value> items;     // StrictArray
  uint32_t ecma_count = 0;      // the count an ECMA array announced (kept so it encodes back unchanged)
  int16_t timezone = 0;         // Date

  static Value Num(double v);
  static Value Bool(bool v);
  static Value Str(std::string v);
  static Value Nil();
  static Value Undef();
  static Value Obj(std::vector<Property> p);
  static Value Ecma(std::vector<Property> p);

  bool IsString() const { return type == Type::kString || type == Type::kLongString; }
  // The property's value (first of that name), or null when absent or not an object.
  const Value* Get(std::string_view name) const;
};

struct Property {
  std::string name;
  Value value;
};

inline Value Value::Num(double v) {
  Value x;
  x.type = Type::kNumber;
  x.number = v;
  return x;
}
inline Value Value::Bool(bool v) {
  Value x;
  x.type = Type::kBoolean;
  x.boolean = v;
  return x;
}
inline Value Value::Str(std::string v) {
  Value x;
  x.type = Type::kString;
  x.text = std::move(v);
  return x;
}
inline Value Value::Nil() { return Value{}; }
inline Value Value::Undef() {
  Value x;
  x.type = Type::kUndefined;
  return x;
}
inline Value Value::Obj(std::vector<Property> p) {
  Value x;
  x.type = Type::kObject;
  x.props = std::move(p);
  return x;
}
inline Value Value::Ecma(std::vector<Property> p) {
  Value x;
  x.type = Type::kEcmaArray;
  x.ecma_count = uint32_t(p.size());
  x.props = std::move(p);
  return x;
}

// Reads values one after another from a byte string.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}
  // The next value; nothing (with Error() set) when the bytes do not hold one.
  std::optional<Value> Next();
  bool Done() const { return pos_ >= data_.size(); }
  size_t Offset() const { return pos_; }
  const std::string& Error() const { return err_; }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  static constexpr int kMaxDepth = 32;
  bool value(Value& out, int depth);
  bool props(std::vector<Property>& out, int depth);
  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool f64(double& v);
  bool bytes(size_t n, std::string& out);
  bool fail(std::string msg);

  std::string_view data_;
  size_t pos_ = 0;
  std::string err_;
};

// Every value of the byte string, or nothing when any does not decode.
std::optional<std::vector<Value>> DecodeAll(std::string_view data);

void Encode(std::string& out, const Value& v);
std::string Encode(const Value& v);
std::string EncodeAll(const std::vector<Value>& vs);

}  // namespace vostrel::live::amf0
