/*
 * Checks the JSON reader and writer. Parsing keeps each value's kind and exact source text,
 * malformed input fails with reader-style messages, and deep nesting fails without a crash.
 * Members and Elements give an object's or array's parts in document order with raw text.
 * ObjectReader matches keys without regard to case, and the last duplicate wins. The writer's
 * quoting, number format, raw embedding and Indent are compared with exact strings.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace pelmisto::core::json {
namespace {

TEST(JsonParse, AcceptsValuesAndKeepsTheirExactText) {
  struct Case {
    std::string text;
    Kind kind;
    std::string raw;
  };
  // Raw text drops the whitespace around a value but keeps inner spacing and number spelling, e.g.
  // 2.50 and -0e+3 stay as written.
  const Case cases[] = {
      {" {\"a\" : [1, 2.50, -0e+3]}\n", Kind::kObject, "{\"a\" : [1, 2.50, -0e+3]}"},
      {"\"\\u00e9\\n\"", Kind::kString, "\"\\u00e9\\n\""},
      {"null", Kind::kNull, "null"},
      {"\ttrue ", Kind::kBool, "true"},
      {"-12.5E-3", Kind::kNumber, "-12.5E-3"},
      {"[]", Kind::kArray, "[]"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Text();
    EXPECT_EQ(v->GetKind(), c.kind) << c.text;
    EXPECT_EQ(v->Text(), c.raw);
  }
}

TEST(JsonParse, RejectsMalformedTextWithReaderErrors) {
  // Each message names the offending character and where it was met. Input that stops short, such
  // as "tru" or "1.", reports end of input instead.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
  };
  for (const auto& [text, want] : cases) {
    auto v = Parse(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().Text(), want) << text;
  }
}

// Twenty thousand open brackets must end in the depth error rather than deep recursion.
TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
  std::string deep(20000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), "exceeded max depth");
}

TEST(JsonMembers, KeepDocumentOrderDuplicatesAndRawValues) {
  auto v = Parse(R"({"b": {"x" : 1}, "a":[ 1 ,2], "b":"s\"q", "\u0041":null})");
  ASSERT_TRUE(v.ok());
  auto members = Members(*v);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[0].value.Text(), "{\"x\" : 1}");
  EXPECT_EQ(members[1].value.Text(), "[ 1 ,2]");
  EXPECT_EQ(members[2].value.Text(), "\"s\\\"q\"");
  EXPECT_EQ(members[3].key, "A");
  EXPECT_TRUE(members[3].value.IsNull());
  auto elems = Elements(members[1].value);
  ASSERT_EQ(elems.size(), 2u);
  EXPECT_EQ(elems[1].Text(), "2");
}

// A surrogate pair joins into one character. A lone surrogate escape and an invalid byte each
// become the replacement character.
TEST(JsonUnquote, ResolvesEscapesSurrogatesAndBadUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\tb\/\\\"")", "a\tb/\\\""},
      {R"("\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {"\"\xff\"", "\xEF\xBF\xBD"},
  };
  for (const auto& [text, want] : cases) {
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(UnquoteString(*v), want) << text;
  }
}

// Keys match without regard to case, and of "Name" and "NAME" the later wins. Get returns no error
// on success.
TEST(ObjectReader, MatchesKeysWithoutCaseAndLastWins) {
  auto v = Parse(R"({"then": 1, "Name": "first", "NAME": "second", "other": true})");
  ASSERT_TRUE(v.ok());
  auto r = ObjectReader::From(*v, "Action");
  ASSERT_TRUE(r.ok());
  std::string name;
  EXPECT_FALSE(r->Get("name", name));
  EXPECT_EQ(name, "second");
  EXPECT_EQ(r->Raw("THEN").Text(), "1");
  EXPECT_TRUE(r->Raw("missing").Absent());
}

// A number into []string fails with a message naming Type.field. Null leaves a string as it was
// but empties a slice. 1.5 cannot become an int64. For a string into a bool, only the presence of
// an error is checked.
TEST(ObjectReader, WrongTypesAreErrorsNullLeavesValues) {
  auto v = Parse(R"({"suffix": 3, "id": null, "list": null, "n": 1.5, "flag": "yes"})");
  ASSERT_TRUE(v.ok());
  auto r = ObjectReader::From(*v, "FilterByFileSuffix");
  ASSERT_TRUE(r.ok());
  std::vector<std::string> suffix;
  auto err = r->Get("suffix", suffix);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number into field FilterByFileSuffix.suffix of type []string");
  std::string id = "kept";
  EXPECT_FALSE(r->Get("id", id));
  EXPECT_EQ(id, "kept");
  std::vector<std::string> list = {"x"};
  EXPECT_FALSE(r->Get("list", list));
  EXPECT_TRUE(list.empty());
  std::int64_t n = 0;
  EXPECT_EQ(r->Get("n", n).Text(), "json: cannot unmarshal number 1.5 into field FilterByFileSuffix.n of type int64");
  bool flag = false;
  EXPECT_TRUE(r->Get("flag", flag));
}

// A null document reads as an empty object, while an array fails with a message naming the target
// type.
TEST(ObjectReader, NullReadsAsEmptyObjectOtherKindsFail) {
  auto null_value = Parse("null");
  auto r = ObjectReader::From(*null_value, "T");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Find("type").Absent());
  auto arr = Parse("[1]");
  auto bad = ObjectReader::From(*arr, "T");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "json: cannot unmarshal array into value of type T");
}

TEST(JsonWriter, EscapesLikeTheSystemsFiles) {
  EXPECT_EQ(Quote("a<b>&\"\\\n\x01\xe2\x80\xa8\xff"), "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\\u2028\\ufffd\"");
  EXPECT_EQ(Quote("<&>", HtmlEscape::kOff), "\"<&>\"");
  EXPECT_EQ(Quote("\xC3\xA9"), "\"\xC3\xA9\"");
}

// Numbers are written in plain digits up to 1e20 and with an exponent from 1e21. Small values
// switch to an exponent below 1e-6, so 0.000001 stays plain and 1e-7 does not.
TEST(JsonWriter, NumbersReadBackExactly) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatNumber(d), want);
}

TEST(JsonWriter, BuildsCompactTextAndEmbedsRawValues) {
  Writer w;
  w.BeginObject().Key("a").Int(1).Key("b").BeginArray().String("x").Null().EndArray();
  // Raw text is compacted and its strings HTML-escaped, but number spelling like 1.50 is kept. An
  // empty Raw becomes null.
  w.Key("raw").Raw("{ \"k\" : \"<v>\" ,\n \"n\": 1.50 }").Key("empty").Raw("").Key("ok").Bool(true).EndObject();
  EXPECT_EQ(w.Text(), R"({"a":1,"b":["x",null],"raw":{"k":"\u003cv\u003e","n":1.50},"empty":null,"ok":true})");
}

TEST(JsonIndent, ReindentsWithoutTouchingLiterals) {
  std::string compact = R"({"a":[],"b":{},"c":[1,{"d":"x, y: {z}"}],"e":"\u00e9"})";
  EXPECT_EQ(Indent(compact, "", "  "),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"x, y: {z}\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"\\u00e9\"\n"
            "}");
  // The prefix starts every line after the first and "\t" adds one per level. The input's own
  // spaces and line breaks are discarded.
  EXPECT_EQ(Indent(" [ 1 ,\n 2 ] ", ">", "\t"), "[\n>\t1,\n>\t2\n>]");
}

}  // namespace
}  // namespace pelmisto::core::json
