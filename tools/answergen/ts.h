#pragma once
// TypeScript declarations of answer records, from the same field lists the
// JSON writer walks: a field's key, its optionality and its type come from
// the record itself, so the console's copy cannot drift from the wire.
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <typeindex>
#include <vector>

#include "wire/json.h"

namespace vostrel::answergen {

template <class T>
inline constexpr bool kIsTuple = false;
template <class... T>
inline constexpr bool kIsTuple<std::tuple<T...>> = true;

// Collects interfaces in first-seen order; a record's nested records follow it.
class Writer {
 public:
  // A heading comment, then every record of the list (lists may nest).
  template <class List>
  void Section(const std::string& heading) {
    sections_.push_back({heading, {}});
    Walk<List>();
  }

  // The whole file; false when two different records share a name.
  bool Render(std::string& out, std::string& error) const {
    if (!error_.empty()) {
      error = error_;
      return false;
    }
    out =
        "// Written by tools/answergen from the API's answer records (src/api/answers);\n"
        "// do not edit. Regenerate with: ninja -C build/test answers_ts\n";
    if (uses_json_) out += "\ntype Json = null | boolean | number | string | Json[] | { [key: string]: Json };\n";
    for (const auto& s : sections_) {
      out += "\n// " + s.heading + "\n";
      for (const auto& body : s.bodies) out += body;
    }
    return true;
  }

 private:
  struct Sec {
    std::string heading;
    std::vector<std::string> bodies;
  };

  template <class List>
  void Walk() {
    if constexpr (kIsTuple<List>) {
      [this]<class... T>(std::tuple<T...>*) { (Walk<T>(), ...); }(static_cast<List*>(nullptr));
    } else {
      Record<List>();
    }
  }

  template <class R>
  std::string Record() {
    static_assert(fields::kHasFields<R>, "an answer is a VOSTREL_FIELDS record");
    static_assert(!wire::detail::HasAppendJSON<R>::value, "a record with its own writer has no field list to mirror");
    std::string name = wire::detail::ShortName(wire::detail::GoType<R>());
    auto [it, fresh] = names_.emplace(name, std::type_index(typeid(R)));
    if (!fresh) {
      if (it->second != std::type_index(typeid(R))) error_ = "two answer records are named " + name;
      return name;
    }
    std::size_t slot = sections_.back().bodies.size();
    sections_.back().bodies.emplace_back();
    std::string body = "export interface " + name + " {\n";
    const R sample{};
    constexpr auto keys = R::FieldNames();
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            using F = std::remove_cvref_t<decltype(field)>;
            std::string key(keys[i++]);
            if constexpr (wire::detail::kIsOmit<F>) body += "  " + key + "?: " + Omitted<decltype(F::value)>() + ";\n";
            else body += "  " + key + ": " + Type<F>() + ";\n";
          };
          (one(f), ...);
        },
        sample.Introspect());
    body += "}\n";
    sections_.back().bodies[slot] = std::move(body);
    return name;
  }

  template <class T>
  std::string Type() {
    using U = std::remove_cvref_t<T>;
    namespace d = wire::detail;
    if constexpr (std::is_same_v<U, bool>) return "boolean";
    else if constexpr (std::is_arithmetic_v<U> || d::kIsDuration<U>) return "number";
    else if constexpr (std::is_convertible_v<const U&, std::string_view> || std::is_same_v<U, Uuid> ||
                       std::is_same_v<U, Time> || d::kIsBytes<U>)
      return "string";
    else if constexpr (std::is_same_v<U, wire::Json> || std::is_same_v<U, wire::RawJSON>) {
      uses_json_ = true;
      return "Json";
    } else if constexpr (d::kIsOptional<U>) return Type<typename U::value_type>() + " | null";
    else if constexpr (d::kIsVector<U>) return Elem<typename U::value_type>() + "[]";
    else if constexpr (d::kIsArray<U>) return Elem<typename U::value_type>() + "[]";
    else if constexpr (d::kIsMap<U>) return "{ [key: string]: " + Type<typename U::mapped_type>() + " }";
    else return Record<U>();
  }

  // An omitted optional is never written as null.
  template <class T>
  std::string Omitted() {
    if constexpr (wire::detail::kIsOptional<T>) return Type<typename T::value_type>();
    else return Type<T>();
  }

  // An element type in T[] needs parentheses when it is a union.
  template <class T>
  std::string Elem() {
    std::string t = Type<T>();
    return t.find(' ') == std::string::npos ? t : "(" + t + ")";
  }

  std::vector<Sec> sections_;
  std::map<std::string, std::type_index> names_;
  std::string error_;
  bool uses_json_ = false;
};

}  // namespace vostrel::answergen
