// A small strict JSON reader. Number literals are kept as written so that
// integer fields can refuse fractions, exponents and out-of-range values
// exactly; strings are repaired (bad UTF-8 and lone surrogates become
// U+FFFD) instead of refused.
#include "core/json.h"

#include <cstdio>

#include "text/utf8.h"

namespace kestrova::json {

value value::makeNull() { return value{}; }

value value::makeBool(bool b) {
  value v;
  v.type_ = kind::boolean;
  v.bool_ = b;
  return v;
}

// The literal is stored unconverted, so 1.0 and 1 stay distinguishable.
value value::makeNumber(std::string literal) {
  value v;
  v.type_ = kind::number;
  v.text_ = std::move(literal);
  return v;
}

value value::makeString(std::string s) {
  value v;
  v.type_ = kind::string;
  v.text_ = std::move(s);
  return v;
}

value value::makeArray(std::vector<value> items) {
  value v;
  v.type_ = kind::array;
  v.items_ = std::move(items);
  return v;
}

// Members stay in the order given, and a repeated name is kept, not merged.
value value::makeObject(std::vector<std::pair<std::string, value>> members) {
  value v;
  v.type_ = kind::object;
  v.members_ = std::move(members);
  return v;
}

namespace {

// Deep enough for every document of the system, shallow enough that a
// hostile document cannot exhaust the stack.
constexpr int maxDepth = 256;

// Printable ASCII is shown as itself, anything else in hex: a line feed gives byte 0x0A. The
// single quote goes to hex as well, because it would otherwise sit between two others of its kind.
std::string describeByte(unsigned char c) {
  char buf[16];
  if (c >= 0x20 && c < 0x7F && c != '\'') {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
  }
  return buf;
}

// Recursive descent over one text. A parse method starts with pos_ on the first character of its
// construct and, on success, leaves it just past the end. A failure is recorded in err_, and the
// empty value returned with it looks the same as a parsed null, so callers test err_, not the
// value.
class parser {
 public:
  explicit parser(std::string_view text) : s_(text) {}

  // Whitespace is allowed on both sides of the single top-level value; anything else left over is
  // an error, as in "1 2", which fails at offset 2.
  result<value> document() {
    result<value> r;
    skipSpace();
    r.value = parseValue(0);
    if (err_) return {{}, err_};
    skipSpace();
    if (pos_ != s_.size()) return {{}, fail("after the top-level value")};
    r.err = {};
    return r;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  error err_;

  // Keeps the first error and ignores later calls, so the deepest cause survives the way back up.
  // The offset and byte come from pos_, which must therefore stand on the offending character when
  // this is called.
  error fail(const char* where) {
    if (!err_) {
      if (pos_ >= s_.size()) {
        err_ = newError("malformed JSON: unexpected end of input");
      } else {
        std::string text = "malformed JSON: unexpected " + describeByte(static_cast<unsigned char>(s_[pos_]));
        if (*where != '\0') text += std::string(" ") + where;
        err_ = newError(text + " at offset " + std::to_string(pos_));
      }
    }
    return err_;
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // On a mismatch pos_ stays at the first letter, so "trap" is reported as an unexpected 't'. What
  // follows the word is not checked here: in "truex" the caller trips over the x.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  value parseValue(int depth) {
    if (pos_ >= s_.size()) {
      fail("");
      return {};
    }
    switch (s_[pos_]) {
      case '{':
        return parseObject(depth + 1);
      case '[':
        return parseArray(depth + 1);
      case '"': {
        std::string str;
        if (!parseString(str)) return {};
        return value::makeString(std::move(str));
      }
      case 't':
        if (literal("true")) return value::makeBool(true);
        break;
      case 'f':
        if (literal("false")) return value::makeBool(false);
        break;
      case 'n':
        if (literal("null")) return value::makeNull();
        break;
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parseNumber();
        break;
    }
    fail("looking for the beginning of a value");
    return {};
  }

  value parseObject(int depth) {
    // The outermost container has depth 1, so 256 levels pass and the 257th is refused before it
    // recurses. err_ is set directly since no single byte is at fault.
    if (depth > maxDepth) {
      err_ = newError("malformed JSON: nested too deeply");
      return {};
    }
    ++pos_;
    std::vector<std::pair<std::string, value>> members;
    skipSpace();
    // The empty object is settled here because the loop insists on a name, which is what makes a
    // comma before the closing brace fail.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return value::makeObject(std::move(members));
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        fail("looking for the beginning of a member name");
        return {};
      }
      std::string name;
      if (!parseString(name)) return {};
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') {
        fail("after a member name");
        return {};
      }
      ++pos_;
      skipSpace();
      value v = parseValue(depth);
      if (err_) return {};
      members.emplace_back(std::move(name), std::move(v));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return value::makeObject(std::move(members));
      }
      fail("after an object member");
      return {};
    }
  }

  value parseArray(int depth) {
    // Objects and arrays share one depth count, so "[{" has reached level 2 at the brace.
    if (depth > maxDepth) {
      err_ = newError("malformed JSON: nested too deeply");
      return {};
    }
    ++pos_;
    std::vector<value> items;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return value::makeArray(std::move(items));
    }
    for (;;) {
      skipSpace();
      value v = parseValue(depth);
      if (err_) return {};
      items.push_back(std::move(v));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return value::makeArray(std::move(items));
      }
      fail("after an array element");
      return {};
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  value parseNumber() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // A leading zero ends the integer part. In "01" the number is just 0, and the caller then
    // rejects the 1 as a stray character.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      fail("in a number");
      return {};
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) {
        fail("after the decimal point of a number");
        return {};
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) {
        fail("in the exponent of a number");
        return {};
      }
    }
    return value::makeNumber(std::string(s_.substr(start, pos_ - start)));
  }

  // Four hexadecimal digits after "\u"; -1 when they are not there.
  long hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s_[pos_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        // Moves to the bad digit so that the caller's error names it: for the digits 12G4 that is
        // the G.
        pos_ += k;
        return -1;
      }
    }
    pos_ += 4;
    return v;
  }

  bool parseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) {
        fail("");
        return false;
      }
      // Unsigned, so that bytes from 0x80 up go to the UTF-8 step instead of comparing as negative
      // and failing the control character test.
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        fail("in a string literal");
        return false;
      }
      if (c == '\\') {
        if (!parseEscape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // The return value is how far the input was consumed, and the loop relies on it to move on.
      pos_ += utf8::appendValid(out, s_, pos_);
    }
  }

  bool parseEscape(std::string& out) {
    ++pos_;  // backslash
    if (pos_ >= s_.size()) {
      fail("");
      return false;
    }
    const char e = s_[pos_];
    ++pos_;
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default:
        // Steps back onto the escape letter, which fail then reports.
        --pos_;
        fail("in a string escape");
        return false;
    }
    const long first = hex4();
    if (first < 0) {
      fail("in a \\u escape");
      return false;
    }
    if (first >= 0xD800 && first <= 0xDBFF) {
      // A high surrogate counts only together with a following low one;
      // otherwise it is replaced and whatever follows is read on its own.
      if (s_.substr(pos_, 2) == "\\u") {
        const std::size_t save = pos_;
        pos_ += 2;
        const long second = hex4();
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, appended as one
        // character.
        if (second >= 0xDC00 && second <= 0xDFFF) {
          utf8::append(out, static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)));
          return true;
        }
        // Rewinds to the second escape, also undoing any move hex4 made. It is then parsed afresh:
        // a valid one such as 0041 yields its own character after the replacement, a malformed one
        // its own error.
        pos_ = save;
      }
      utf8::append(out, utf8::replacement);
      return true;
    }
    if (first >= 0xDC00 && first <= 0xDFFF) {
      utf8::append(out, utf8::replacement);
      return true;
    }
    utf8::append(out, static_cast<char32_t>(first));
    return true;
  }
};

}  // namespace

// Strings and number literals are copied out, so the result does not depend on `text` afterwards.
result<value> parse(std::string_view text) {
  parser p(text);
  return p.document();
}

}  // namespace kestrova::json
