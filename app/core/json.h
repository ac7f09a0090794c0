// The one set of JSON reader rules every document is read with:
// - a member name matches a field by its key exactly, else under Unicode case
//   folding ("_" and "-" significant); unmatched members are ignored;
// - a repeated name: the later value wins;
// - invalid UTF-8 and lone surrogate escapes in strings become U+FFFD;
// - null leaves the field at its zero value;
// - a value of the wrong JSON type, or a number that is not an integer in
//   range for an integer field, fails;
// - exactly one JSON value, only white space after it (a BOM is not white space).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "language/error.h"

namespace kestrova::json {

// A parsed JSON value with its members kept in document order.
class value {
 public:
  enum class kind { null, boolean, number, string, array, object };
  kind type() const { return type_; }
  bool isNull() const { return type_ == kind::null; }
  // For numbers: the literal text as written in the document.
  const std::string& numberText() const { return text_; }
  const std::string& stringValue() const { return text_; }
  bool boolValue() const { return bool_; }
  const std::vector<value>& items() const { return items_; }
  const std::vector<std::pair<std::string, value>>& members() const { return members_; }

  // Builders, used by the parser.
  static value makeNull();
  static value makeBool(bool b);
  static value makeNumber(std::string literal);
  static value makeString(std::string s);
  static value makeArray(std::vector<value> items);
  static value makeObject(std::vector<std::pair<std::string, value>> members);

 private:
  kind type_ = kind::null;
  bool bool_ = false;
  std::string text_;
  std::vector<value> items_;
  std::vector<std::pair<std::string, value>> members_;
};

// Parses exactly one JSON value under the rules above. Errors are the
// reader's own.
result<value> parse(std::string_view text);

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

// Compact JSON writing with members in the order given (for the journal).
std::string quoteString(std::string_view s);

}  // namespace kestrova::json
