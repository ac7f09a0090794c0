// Record fields bound to JSON members, both ways. Decoding follows the rules
// of core/json.h; writing is compact, with members in the order given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "language/error.h"

namespace kestrova::json {

// Adds the position of a list element to a decoding error of that element.
error elementError(const error& e, std::size_t index);

// Binds record fields to member names and decodes an object into them.
class objectReader {
 public:
  objectReader& text(std::string key, std::string& out);
  objectReader& integer(std::string key, std::int64_t& out);
  // A list whose elements are decoded by `element` (called with each item).
  template <class T>
  // NOLINTNEXTLINE(performance-unnecessary-value-param): key is moved into custom()
  objectReader& list(std::string key, std::vector<T>& out, std::function<error(const value&, T&)> element) {
    return custom(std::move(key), [&out, element](const value& v) -> error {
      out.clear();
      if (v.isNull()) return {};
      if (v.type() != value::kind::array) return typeError("array", v);
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        T t{};
        if (error e = element(v.items()[i], t)) return elementError(e, i);
        out.push_back(std::move(t));
      }
      return {};
    });
  }
  // Any other field: `apply` decodes the member's value (null included).
  objectReader& custom(std::string key, std::function<error(const value&)> apply);

  // Decodes `v`, which must be an object (null leaves every field as it is).
  error decode(const value& v) const;
  // Parses `document` and decodes it.
  error decodeDocument(std::string_view document) const;

  static error typeError(const char* want, const value& got);

 private:
  struct field {
    std::string key;
    std::function<error(const value&)> apply;
  };
  std::vector<field> fields_;
};

// A JSON string literal for `s`; bad UTF-8 is written as U+FFFD.
std::string quoteString(std::string_view s);

// Writes one record as compact JSON, its members in the order given: the
// form of the journal, the launcher release record and the published catalog.
class objectWriter {
 public:
  objectWriter& text(std::string_view key, std::string_view value);
  objectWriter& integer(std::string_view key, std::int64_t value);
  // A list of records, each written by `element` into a fresh writer.
  template <class T, class F>
  objectWriter& list(std::string_view key, const std::vector<T>& items, F element) {
    name(key);
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      objectWriter item;
      element(item, items[i]);
      out_ += item.str();
    }
    out_ += ']';
    return *this;
  }
  // A nested record, written beforehand by its own writer.
  objectWriter& record(std::string_view key, const objectWriter& inner);
  std::string str() const;

 private:
  void name(std::string_view key);
  std::string out_;
  bool first_ = true;
};


}  // namespace kestrova::json
