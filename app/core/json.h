// The one set of JSON reader rules every document is read with (the syntax
// is kept by the parser here, members and fields by core/json_record.h):
// - a member name matches a field by its key exactly, else under Unicode case
//   folding ("_" and "-" significant); unmatched members are ignored;
// - a repeated name: the later value wins;
// - invalid UTF-8 and lone surrogate escapes in strings become U+FFFD;
// - null leaves the field at its zero value;
// - a value of the wrong JSON type, or a number that is not an integer in
//   range for an integer field, fails;
// - exactly one JSON value, only white space after it (a BOM is not white space).
#pragma once

#include <string>
#include <string_view>
#include <utility>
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

}  // namespace kestrova::json
