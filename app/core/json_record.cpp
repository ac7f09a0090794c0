// Binding of records to JSON: the decoding of an object into record fields
// under the reader rules of core/json.h, and the compact writer that puts
// records out with their members in the order given.
#include "core/json_record.h"

#include <charconv>

#include "text/hex.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace kestrova::json {
namespace {

// Decoding starts from bindings: each call on the reader stores a key and a callback that writes
// into the caller's variable, and decode then walks the parsed object and runs the callback
// matching each member. A callback raises its error with an empty path, and every decode or list
// level it leaves puts its own key or index in front. Writing goes the other way: the writer
// appends members to one string as they are given, and the closing brace exists only in what str()
// returns.
const char* kindName(value::kind k) {
  switch (k) {
    case value::kind::null: return "null";
    case value::kind::boolean: return "boolean";
    case value::kind::number: return "number";
    case value::kind::string: return "string";
    case value::kind::array: return "array";
    case value::kind::object: return "object";
  }
  return "value";
}

// An error of the record layer with the member path it happened at; the
// path grows as the error passes outwards through nested records.
class decodeError final : public errorValue {
 public:
  decodeError(std::string path, std::string detail) : path_(std::move(path)), detail_(std::move(detail)) {}
  std::string message() const override {
    if (path_.empty()) return "JSON value: " + detail_;
    return "JSON member " + path_ + ": " + detail_;
  }
  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string path_;
  std::string detail_;
};

// Errors of other types pass through unchanged. An index joins without a dot: a bad "size" in the
// third element of "files" goes from "size" to "[2].size" to "files[2].size".
error withPath(const error& e, const std::string& prefix) {
  const auto* d = dynamic_cast<const decodeError*>(e.get());
  if (d == nullptr) return e;
  std::string path = prefix;
  if (!d->path().empty()) path += d->path().front() == '[' ? d->path() : "." + d->path();
  return error(std::make_shared<decodeError>(std::move(path), d->detail()));
}

}  // namespace

error elementError(const error& e, std::size_t index) {
  std::string prefix = std::to_string(index);
  prefix.insert(prefix.begin(), '[');
  prefix.push_back(']');
  return withPath(e, prefix);
}

// The callback keeps a reference to `out`, so the variable must outlive the reader. Null leaves it
// untouched.
objectReader& objectReader::text(std::string key, std::string& out) {
  return custom(std::move(key), [&out](const value& v) -> error {
    if (v.isNull()) return {};
    if (v.type() != value::kind::string) return typeError("string", v);
    out = v.stringValue();
    return {};
  });
}

objectReader& objectReader::integer(std::string key, std::int64_t& out) {
  return custom(std::move(key), [&out](const value& v) -> error {
    if (v.isNull()) return {};
    if (v.type() != value::kind::number) return typeError("integer", v);
    const std::string& t = v.numberText();
    std::int64_t n = 0;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // Parsing stops at the first character that isn't part of an integer, so "1.5" and "1e3" leave
    // `ptr` short of `last` and are refused below. The result goes to `n` first, so a failed parse
    // never changes `out`.
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec == std::errc::result_out_of_range) {
      return error(std::make_shared<decodeError>("", "number " + t + " is out of range for an integer"));
    }
    if (ec != std::errc{} || ptr != last) {
      return error(std::make_shared<decodeError>("", "number " + t + " is not an integer"));
    }
    out = n;
    return {};
  });
}

objectReader& objectReader::custom(std::string key, std::function<error(const value&)> apply) {
  fields_.push_back({std::move(key), std::move(apply)});
  return *this;
}

error objectReader::decode(const value& v) const {
  if (v.isNull()) return {};
  if (v.type() != value::kind::object) return typeError("object", v);
  for (const auto& [name, member] : v.members()) {
    const field* match = nullptr;
    // An exact key wins over one differing only in case, whatever the binding order; among
    // case-folded matches the first bound wins.
    for (const field& f : fields_) {
      if (f.key == name) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const field& f : fields_) {
        if (equalFold(f.key, name)) {
          match = &f;
          break;
        }
      }
    }
    // Unknown members are skipped, and a bound field with no member keeps its value without an
    // error.
    if (match == nullptr) continue;
    // The first failure ends decoding, but fields already applied keep their new values. The path
    // shows the bound key, not the document's spelling.
    if (error e = match->apply(member)) return withPath(e, match->key);
  }
  return {};
}

error objectReader::decodeDocument(std::string_view document) const {
  result<value> parsed = parse(document);
  if (parsed.err) return parsed.err;
  return decode(parsed.value);
}

error objectReader::typeError(const char* want, const value& got) {
  return error(std::make_shared<decodeError>("", std::string("expected ") + want + ", found " + kindName(got.type())));
}

std::string quoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      utf8::decoded d = utf8::decode(s, i);
      if (d.valid) {
        out.append(s.substr(i, d.length));
      } else {
        out += "\\ufffd";
      }
      // Valid and invalid input both advance by the decoder's length, which must therefore never
      // be 0, or the loop would not end.
      i += d.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

objectWriter& objectWriter::text(std::string_view key, std::string_view value) {
  name(key);
  out_ += quoteString(value);
  return *this;
}

objectWriter& objectWriter::integer(std::string_view key, std::int64_t value) {
  name(key);
  out_ += std::to_string(value);
  return *this;
}

objectWriter& objectWriter::record(std::string_view key, const objectWriter& inner) {
  name(key);
  // Takes a finished copy, so members added to `inner` later do not appear here.
  out_ += inner.str();
  return *this;
}

void objectWriter::name(std::string_view key) {
  // The first member opens the object and later ones are preceded by a comma, giving
  // {"a":"x","b":2}. Repeated keys are not detected.
  out_ += first_ ? '{' : ',';
  first_ = false;
  out_ += quoteString(key);
  out_ += ':';
}

// The brace goes on a copy, so more members can be added after a call.
std::string objectWriter::str() const { return first_ ? std::string("{}") : out_ + '}'; }

}  // namespace kestrova::json
