// The JSON reader: any document, decoded into a record of every field kind.
// Strings always come out as valid UTF-8, quoting a string and reading it
// back gives it unchanged, and integers are exactly the literal written.
#include <cstdlib>

#include "core/json_record.h"
#include "text/unicode.h"
#include "support.h"

using namespace kestrova;

namespace {

void checkStrings(const json::value& v, int depth) {
  if (depth > 64) return;
  if (v.type() == json::value::kind::string) {
    const std::string& s = v.stringValue();
    FUZZ_CHECK(sanitizeUtf8(s) == s);
    result<json::value> back = json::parse(json::quoteString(s));
    FUZZ_CHECK(!back.err && back.value.type() == json::value::kind::string && back.value.stringValue() == s);
  }
  for (const json::value& item : v.items()) checkStrings(item, depth + 1);
  for (const auto& [name, member] : v.members()) {
    FUZZ_CHECK(sanitizeUtf8(name) == name);
    checkStrings(member, depth + 1);
  }
}

struct entry {
  std::string name;
  std::int64_t size = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  result<json::value> doc = json::parse(input);
  if (!doc.err) checkStrings(doc.value, 0);

  std::string text;
  std::int64_t number = 0;
  std::vector<entry> entries;
  json::objectReader r;
  r.text("text", text).integer("number", number);
  r.list<entry>("entries", entries, [](const json::value& v, entry& e) -> error {
    json::objectReader inner;
    inner.text("name", e.name).integer("size", e.size);
    return inner.decode(v);
  });
  error e = r.decodeDocument(input);
  if (!e && doc.value.type() == json::value::kind::object) {
    // The integer that was read is the one written by the last member that
    // names the field (in any letter case).
    const json::value* last = nullptr;
    for (const auto& [name, member] : doc.value.members()) {
      if (equalFold(name, "number")) last = &member;
    }
    if (last != nullptr && last->type() == json::value::kind::number) {
      const std::string& t = last->numberText();
      FUZZ_CHECK(std::strtoll(t.c_str(), nullptr, 10) == number);
      FUZZ_CHECK(t.find_first_of(".eE") == std::string::npos);
    }
  }
  // Reader and decoder agree on what is a document.
  if (doc.err) FUZZ_CHECK(e);
  return 0;
}
