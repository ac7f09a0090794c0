/*
 * Checks the JSON parser, the record reader on top of it and the writer. readerFor binds member
 * names to the fields of a record, and decodeDocument then parses a text and fills those fields;
 * other tests call json::parse directly to look at values, text repair and nesting depth. The last
 * tests write strings and records and read them back, so reader and writer have to agree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "core/json_record.h"

namespace kestrova {
namespace {

struct record {
  std::string Name;
  std::int64_t MinLevel = 0;
  std::vector<std::string> Tags;
};

// The reader is bound to the fields of r before any text is read and fills them during decoding,
// so r must outlive the reader.
json::objectReader readerFor(record& r) {
  json::objectReader rd;
  rd.text("name", r.Name).integer("min_level", r.MinLevel);
  rd.list<std::string>("tags", r.Tags, [](const json::value& v, std::string& out) -> error {
    // The element's kind is checked before its text is taken; an empty error means success.
    if (v.type() != json::value::kind::string) return json::objectReader::typeError("string", v);
    out = v.stringValue();
    return {};
  });
  return rd;
}

// Folding covers letter case only, so minlevel and min-level are ignored as unknown. The last
// match wins even if an earlier one was exact: name a followed by NAME b gives b. A null member,
// or a null document, leaves the defaults in place.
TEST(Json, MatchesMemberNamesExactlyThenByFolding) {
  struct row {
    const char* doc;
    const char* name;
    std::int64_t level;
  } rows[] = {
      {R"({"name":"a","min_level":3})", "a", 3},
      {R"({"NAME":"a","MIN_LEVEL":3})", "a", 3},
      {R"({"Name":"a","Min_Level":3,"extra":[1,{"x":null}]})", "a", 3},
      {R"({"minlevel":3,"min-level":4})", "", 0},
      {R"({"name":"a","name":"b"})", "b", 0},
      {R"({"name":"a","NAME":"b"})", "b", 0},
      {R"({"name":null,"min_level":null})", "", 0},
      {R"(null)", "", 0},
      {" \t\r\n{\"name\":\"x\"} \n", "x", 0},
  };
  for (const auto& r : rows) {
    record rec;
    error e = readerFor(rec).decodeDocument(r.doc);
    EXPECT_FALSE(e) << r.doc << ": " << e.message();
    EXPECT_EQ(rec.Name, r.name) << r.doc;
    EXPECT_EQ(rec.MinLevel, r.level) << r.doc;
  }
}

// An integer is judged by its spelling: 1.0 and 1e2 are refused although their values are whole.
// The two long numbers lie one step outside the 64-bit range on either side.
TEST(Json, RefusesWrongTypesAndNonIntegers) {
  const char* docs[] = {
      R"({"min_level":1.0})",
      R"({"min_level":1e2})",
      R"({"min_level":9223372036854775808})",
      R"({"min_level":-9223372036854775809})",
      R"({"min_level":"1"})",
      R"({"min_level":true})",
      R"({"name":5})",
      R"({"name":["a"]})",
      R"({"tags":"a"})",
      R"({"tags":["a",1]})",
      R"([])",
      R"("text")",
  };
  for (const char* doc : docs) {
    record rec;
    EXPECT_TRUE(readerFor(rec).decodeDocument(doc)) << doc;
  }
  record rec;
  EXPECT_FALSE(readerFor(rec).decodeDocument(R"({"min_level":-9223372036854775808})"));
  EXPECT_EQ(rec.MinLevel, INT64_MIN);
  // The record still holds INT64_MIN from the previous read, so a zero here proves that the field
  // was written.
  EXPECT_FALSE(readerFor(rec).decodeDocument(R"({"min_level":-0})"));
  EXPECT_EQ(rec.MinLevel, 0);
}

TEST(Json, ErrorNamesTheMemberPath) {
  record rec;
  error e = readerFor(rec).decodeDocument(R"({"tags":["a","b",7]})");
  ASSERT_TRUE(e);
  // Indexes start at zero, so the 7 after "a" and "b" is tags[2].
  EXPECT_NE(e.message().find("tags[2]"), std::string::npos) << e.message();
}

TEST(Json, RefusesAnythingButOneValue) {
  const char* docs[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",  // a byte-order mark is not white space
      "{} {}",
      "{}x",
      "{,}",
      R"({"a":1,})",
      "[1,]",
      "{\"a\" 1}",
      "{'a':1}",
      "01",
      "-",
      "1.",
      ".5",
      "+1",
      "1e",
      "tru",
      "nul",
      "\"unterminated",
      "\"tab\tinside\"",
      "\"bad \\x escape\"",
      "\"\\u12G4\"",
      "/*c*/{}",
  };
  for (const char* doc : docs) {
    EXPECT_TRUE(json::parse(doc).err) << doc;
  }
  // An embedded NUL after the value also ends it badly.
  EXPECT_TRUE(json::parse(std::string_view("{}\0", 3)).err);
}

TEST(Json, RepairsBadTextInsteadOfRefusingIt) {
  struct row {
    const char* doc;
    const char* want;
  } rows[] = {
      {"\"a\xFFz\"", "a\uFFFDz"},
      {"\"\xC0\xAF\"", "\uFFFD\uFFFD"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00x")", "\uFFFDx"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\u00e9\"\\\/\b\f\n\r\t")", "\u00e9\"\\/\b\f\n\r\t"},
      {"\"Привет\"", "Привет"},
  };
  for (const auto& r : rows) {
    result<json::value> v = json::parse(r.doc);
    ASSERT_FALSE(v.err) << r.doc << ": " << v.err.message();
    EXPECT_EQ(v.value.stringValue(), r.want) << r.doc;
  }
}

TEST(Json, KeepsNumberLiteralsAndMemberOrder) {
  result<json::value> v = json::parse(R"({"b":-1.50e+3,"a":[0,true,false,null]})");
  ASSERT_FALSE(v.err);
  ASSERT_EQ(v.value.members().size(), 2u);
  EXPECT_EQ(v.value.members()[0].first, "b");
  // The literal is kept as written, so no precision or spelling is lost to a conversion.
  EXPECT_EQ(v.value.members()[0].second.numberText(), "-1.50e+3");
  const auto& items = v.value.members()[1].second.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[1].boolValue());
  EXPECT_TRUE(items[3].isNull());
}

TEST(Json, RefusesHostileNesting) {
  // Parsed on a worker thread, whose stack is smaller than the main one's.
  std::thread worker([] {
    // Unclosed brackets would be an error anyway; what matters is that parsing returns instead of
    // using up the stack.
    EXPECT_TRUE(json::parse(std::string(100000, '[')).err);
    EXPECT_TRUE(json::parse(std::string(100000, '{')).err);
    std::string nested;
    // Each round opens an object and an array, 512 levels in all. Refusing them shows that both
    // kinds count towards one depth, whose limit of 256 is pinned below.
    for (int i = 0; i < 256; ++i) nested += "{\"a\":[";
    std::string closing;
    for (int i = 0; i < 256; ++i) closing += "]}";
    EXPECT_TRUE(json::parse(nested + closing).err);
    const std::string deepest = std::string(256, '[') + std::string(256, ']');
    EXPECT_FALSE(json::parse(deepest).err);
    EXPECT_TRUE(json::parse("[" + deepest + "]").err);
  });
  worker.join();
}

TEST(Json, QuotesStringsForWriting) {
  // Control characters without a short escape take the four-digit form, while valid non-ASCII text
  // stays unescaped.
  EXPECT_EQ(json::quoteString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(json::quoteString("Путь/x"), "\"Путь/x\"");
  EXPECT_EQ(json::quoteString("\xFF"), "\"\\ufffd\"");
  // What is written reads back unchanged.
  const std::string text = "tab\t \"q\" \\ Ё \x7f end";
  result<json::value> v = json::parse(json::quoteString(text));
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.value.stringValue(), text);
}

TEST(Json, WritesRecordsInMemberOrder) {
  struct item {
    std::string name;
    std::int64_t size;
  };
  const std::vector<item> items = {{"a\"b", -1}, {"Ё", 9223372036854775807}};
  auto element = [](json::objectWriter& w, const item& i) { w.text("name", i.name).integer("size", i.size); };
  EXPECT_EQ(json::objectWriter().str(), "{}");
  // An empty list is still written, as is the empty text of z below; the writer drops nothing.
  EXPECT_EQ(json::objectWriter().list("none", std::vector<item>{}, element).str(), "{\"none\":[]}");
  const std::string written =
      json::objectWriter().integer("version", 1).list("items", items, element).text("z", "").str();
  EXPECT_EQ(written,
            "{\"version\":1,\"items\":[{\"name\":\"a\\\"b\",\"size\":-1},"
            "{\"name\":\"Ё\",\"size\":9223372036854775807}],\"z\":\"\"}");
  // The written record reads back through the same reader rules.
  std::int64_t version = 0;
  std::vector<item> back;
  json::objectReader r;
  // Each element gets its own reader, which works on the parsed value and not on text. Returning
  // its error lets a bad element fail the whole document.
  r.integer("version", version).list<item>("items", back, [](const json::value& v, item& out) {
    json::objectReader e;
    e.text("name", out.name).integer("size", out.size);
    return e.decode(v);
  });
  ASSERT_FALSE(r.decodeDocument(written));
  EXPECT_EQ(version, 1);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].name, "Ё");
  EXPECT_EQ(back[1].size, 9223372036854775807);
}

}  // namespace
}  // namespace kestrova
