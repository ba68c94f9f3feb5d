/*
 * Tests for the adapter protocol's JSON handling. Responses are read from text with reader
 * messages that end in a line and column, from nlohmann trees with messages that have no position,
 * and from a saved record's parsed text. The plain fast reader and the direct record read must
 * each agree with the tree read wherever they accept input. The record writer must match
 * nlohmann's dump byte for byte. Requests must round-trip through their compact text. Helpers
 * catch `Error`, so each case compares a message string, or "no error" when the read succeeds.
 */
#include "common/adapter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "common/json_text.hpp"

namespace tolvex::common {
namespace {

// Returns the joined message of the `Error` that `response_from_json_text` throws, or "no error"
// when the text reads. Only `Error` is caught, so any other exception still fails the test.
std::string response_error(std::string_view text) {
  try {
    response_from_json_text(text);
  } catch (const Error& e) {
    return e.joined();
  }
  return "no error";
}

// Does for requests what `response_error` does for responses: the joined `Error` message, or "no
// error".
std::string request_error(std::string_view text) {
  try {
    request_from_json_text(text);
  } catch (const Error& e) {
    return e.joined();
  }
  return "no error";
}

// The text goes through nlohmann's parser first, so each case must be valid JSON. A parse failure
// throws nlohmann's own exception, which is not caught here. Only `response_from_json` messages
// come back, and those carry no position.
std::string tree_error(std::string_view text) {
  try {
    response_from_json(nlohmann::json::parse(text));
  } catch (const Error& e) {
    return e.joined();
  }
  return "no error";
}

// The eleven request keys written without braces, so tests can wrap them in an object and append
// optional keys. "strict" is true, so a read that fell back to the default false would show up.
const std::string kRequired =
    R"("protocol":1,"project":"p","package":"k","phase":"unit","root":"/r","manifest":"/r/Cargo.toml","cwd":"/r","output":"/o","execution":"local","coverage":false,"strict":true)";

// An array nested `levels` deep; nested(2) is "[[]]".
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Each case pairs a text with the exact message, including its position. A missing field is
// reported at the end of the object: "{}" gives column 2, and {"success":true} gives column 16,
// its length.
TEST(AdapterResponseText, MessagesOfTheReader) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The head is 37 characters long, so in head + "null}" the null fills columns 38 to 41 and the
  // error lands at column 41.
  const std::string head = R"({"protocol":1,"success":true,"tests":)";
  const Case cases[] = {
      {R"({"success":true})", "missing field `protocol` at line 1 column 16"},
      {"{}", "missing field `protocol` at line 1 column 2"},
      {head + "null}", "invalid type: null, expected a sequence at line 1 column 41"},
      {head + R"([{"name":"a","name":"b","status":"passed"}]})",
       "duplicate field `name` at line 1 column 56"},
      // The repeated key fails before its (bad) value is looked at.
      {head + R"([{"name":"a","name":5,"status":"passed"}]})",
       "duplicate field `name` at line 1 column 56"},
      {head + R"([{"name":"a","status":"Passed"}]})",
       "unknown variant `Passed`, expected one of `passed`, `failed`, `skipped` at line 1 "
       "column 67"},
      {head + R"([{"name":"a","status":null}]})", "expected value at line 1 column 59"},
      {head + R"([{"name":"a","status":5}]})", "expected value at line 1 column 59"},
      {head + R"([{"name":"a","status":{"failed":1}}]})",
       "invalid type: integer `1`, expected unit at line 1 column 70"},
      {head + R"([{"name":"a","status":"passed","duration_ms":12.0}]})",
       "invalid type: floating point `12.0`, expected u64 at line 1 column 86"},
      {head + R"([{"name":"a","status":"passed","duration_ms":1e3}]})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 85"},
      {head + R"([{"name":"a","status":"passed","duration_ms":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 84"},
      {head + R"([{"name":"a","status":"passed","duration_ms":18446744073709551616}]})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column "
       "102"},
      {head + R"([{"name":"a","status":"passed","line":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 85"},
      {head + R"([{"name":"a","status":"passed","attachments":[{"name":"x","path":"p"}]}]})",
       "missing field `media_type` at line 1 column 106"},
      {head + R"([["a","passed",0,null,null,null,[],5]]})",
       "trailing characters at line 1 column 73"},
      {"[1]", "invalid length 1, expected struct AdapterResponse with 5 elements at line 1 column 3"},
      {"[1,true,]", "trailing comma at line 1 column 9"},
      {"[1,true,[],[],[],5]", "trailing characters at line 1 column 18"},
      {"\"x\"", "invalid type: string \"x\", expected struct AdapterResponse at line 1 column 3"},
      {R"({"protocol":1,"success":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 29"},
      {R"({"protocol":-1,"success":true})",
       "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"protocol":1,"success":true,"coverage":[1]})",
       "invalid type: integer `1`, expected path string at line 1 column 42"},
      {R"({"protocol":1,"success":true,"coverage":["a\u0000b"]})",
       "path contains a NUL byte at line 1 column 51"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {"building...\n{\"protocol\":1,\"success\":true}", "expected value at line 1 column 1"},
      {R"({"protocol":1,"success":true}{"protocol":1,"success":true})",
       "trailing characters at line 1 column 30"},
      {R"({"protocol":1,"success":true,})", "trailing comma at line 1 column 30"},
      {"{\"protocol\":1,\n\"success\":tru}", "expected ident at line 2 column 14"},
      {"{\"protocol\":1", "EOF while parsing an object at line 1 column 13"},
  };
  // Streaming the text on failure names the case that broke.
  for (const auto& c : cases) {
    EXPECT_EQ(response_error(c.text), c.message) << c.text;
  }
}

// Absent lists default to empty, unknown keys are skipped whatever their value, and a status may
// be written as a one-key map. A test may also be a short list whose missing elements take their
// defaults.
TEST(AdapterResponseText, ReadsDefaultsAndAlternativeForms) {
  // The trailing newline is accepted, and the unknown "extra" member with its nested value is
  // skipped.
  auto minimal = response_from_json_text("{\"protocol\":1,\"success\":false,\"extra\":[{}]}\n");
  EXPECT_EQ(minimal, (AdapterResponse{1, false, {}, {}, {}}));

  const std::string head = R"({"protocol":7,"success":true,"tests":)";
  auto r = response_from_json_text(
      head +
      R"([{"name":"a","status":{"failed":null},"unknown":{"deep":[1,2,{"x":null}]},"line":null,
          "duration_ms":18446744073709551615},["b","passed"]],"coverage":["c.lcov"]})");
  EXPECT_EQ(r.protocol, 7u);  // any u32 is read; checking the version is not the reader's job
  ASSERT_EQ(r.tests.size(), 2u);
  EXPECT_EQ(r.tests[0].status, TestStatus::Failed);
  EXPECT_EQ(r.tests[0].duration_ms, 18446744073709551615ull);
  EXPECT_EQ(r.tests[0].line, std::nullopt);
  // The list form stopped after name and status, so every later field has its default.
  EXPECT_EQ(r.tests[1], (TestResult{"b", TestStatus::Passed}));
  EXPECT_EQ(r.coverage, std::vector<std::filesystem::path>{"c.lcov"});
}

// The plain reader takes the texts adapters usually write, and must read each exactly as the
// document tree does; every other text it leaves to the tree, whose reading (or message) the
// response then has.
TEST(AdapterResponseText, PlainReaderReadsAsTheTreeOrLeavesTheText) {
  // `plain` says whether `read_plain_response` should take the text or leave it to the tree.
  struct Case {
    std::string name;
    std::string text;
    bool plain;
  };
  // Wraps one test object in a response with success true, so cases vary only that test.
  auto with_test = [](std::string test) {
    return R"({"protocol":1,"success":true,"tests":[)" + test + "]}";
  };
  // Accepted texts use known keys once each, simple escapes, plain non-negative integers in range
  // and empty attachment lists. Repeats, surrogate or NUL escapes, fractions, exponents, leading
  // zeros, -0, overflow, map or list forms, non-empty attachments, nulls for lists, invalid UTF-8
  // and every malformed text fall to the tree.
  const Case cases[] = {
      {"every field",
       R"({"protocol":1,"success":false,"tests":[{"attachments":[],"duration_ms":12,"line":7,
          "message":"boom","name":"a::b","source":"src/a.rs","status":"failed"},
          {"name":"c","status":"skipped"},{"name":"d","status":"passed","duration_ms":0}],
          "coverage":["out/lcov.info","b c.lcov"],"diagnostics":["one","two"]})",
       true},
      {"escapes",
       with_test(R"({"name":"q\"b\\s\/n\nt\tr\rb\bf\f","status":"failed",)"
                 R"("message":"\u001b[31mred\u001b[0m \u00e9\u4e2d"})"),
       true},
      {"raw UTF-8 and every kind of white space",
       " \r\n\t{ \"protocol\" :\t4294967295 ,\n\"success\" : true , \"tests\" : [ { \"name\" : "
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\" , \"status\" : \"passed\" } ] }\r\n",
       true},
      {"nulls and bounds",
       with_test(R"({"name":"a","status":"passed","message":null,"source":null,"line":null,)"
                 R"("duration_ms":18446744073709551615},{"name":"","status":"passed",)"
                 R"("line":4294967295,"attachments":[ ]})"),
       true},
      {"no lists", R"({"success":true,"protocol":0})", true},
      {"unknown key", R"({"protocol":1,"success":true,"extra":{"a":[1,{}]}})", false},
      {"repeated key", R"({"protocol":1,"success":true,"success":false})", false},
      {"repeated test key", with_test(R"({"name":"a","name":"b","status":"passed"})"), false},
      {"surrogate pair", with_test(R"({"name":"\ud83d\ude00","status":"passed"})"), false},
      {"NUL escape", with_test(R"({"name":"a\u0000b","status":"passed"})"), false},
      {"lone surrogate", with_test(R"({"name":"\udc00","status":"passed"})"), false},
      {"bad escape", with_test(R"({"name":"\q","status":"passed"})"), false},
      {"control character", with_test("{\"name\":\"a\tb\",\"status\":\"passed\"}"), false},
      {"fraction", R"({"protocol":1.0,"success":true})", false},
      {"exponent", with_test(R"({"name":"a","status":"passed","duration_ms":1e3})"), false},
      {"leading zero", R"({"protocol":01,"success":true})", false},
      {"negative zero", R"({"protocol":-0,"success":true})", false},
      {"beyond 64 bits",
       with_test(R"({"name":"a","status":"passed","duration_ms":18446744073709551616})"), false},
      {"beyond 32 bits", with_test(R"({"name":"a","status":"passed","line":4294967296})"),
       false},
      {"status as a map", with_test(R"({"name":"a","status":{"failed":null}})"), false},
      {"unknown status", with_test(R"({"name":"a","status":"Passed"})"), false},
      {"attachment", with_test(R"({"name":"a","status":"passed","attachments":[)"
                               R"({"name":"x","path":"p","media_type":"image/png"}]})"),
       false},
      {"test as a list", with_test(R"(["a","passed"])"), false},
      {"response as a list", R"([1,true,[],[],[]])", false},
      {"missing status", with_test(R"({"name":"a"})"), false},
      {"missing success", R"({"protocol":1})", false},
      {"null list", R"({"protocol":1,"success":true,"tests":null})", false},
      {"trailing text", R"({"protocol":1,"success":true} x)", false},
      {"truncated", R"({"protocol":1,"success":tr)", false},
      {"invalid UTF-8", with_test("{\"name\":\"\xc3\x28\",\"status\":\"passed\"}"), false},
      {"NUL in a path", R"({"protocol":1,"success":true,"coverage":["a\u0000b"]})", false},
      {"empty text", "", false},
  };
  for (const Case& c : cases) {
    // A plain read that wrongly declines only costs speed, but one that wrongly accepts would give
    // a result the tree might not. The checks below guard both ways.
    std::optional<AdapterResponse> plain = read_plain_response(c.text);
    EXPECT_EQ(plain.has_value(), c.plain) << c.name;
    std::optional<AdapterResponse> tree;
    std::string tree_message = "no error";
    try {
      tree = read_response_tree(c.text);
    } catch (const Error& e) {
      tree_message = e.joined();
    }
    // Whenever the plain reader answers, the tree must also succeed and give an equal response.
    if (plain) {
      ASSERT_TRUE(tree.has_value()) << c.name << ": " << tree_message;
      EXPECT_EQ(*plain, *tree) << c.name;
    }
    // The response read is the tree's, or fails with its message.
    if (tree) {
      EXPECT_EQ(response_from_json_text(c.text), *tree) << c.name;
    } else {
      EXPECT_EQ(response_error(c.text), tree_message) << c.name;
    }
  }
}

// The saved record is written without the JSON tree, and must be the tree's dump byte for
// byte; where a path is no UTF-8 both fail alike.
TEST(AdapterResponseTree, SavedRecordTextIsTheTreesDump) {
  // The reference record: an nlohmann object, so its keys come out sorted. It is dumped with an
  // indent of two, raw non-ASCII and invalid UTF-8 replaced, as `result_record_text` promises to
  // write it.
  auto dumped = [](std::string_view project, std::string_view package, std::string_view phase,
                   const AdapterResponse& response) {
    nlohmann::json record = {{"package", package},
                             {"phase", phase},
                             {"project", project},
                             {"result", response_to_json(response)}};
    return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // One test that exercises each escape path of the writer: quote, backslash, slash, low and DEL
  // control bytes, multi-byte UTF-8, the short escapes, maximum duration and line, and one
  // attachment with an empty media type.
  TestResult full{"a \"q\" \\ / \x01\x1f\x7f caf\xc3\xa9 \xf0\x9f\x98\x80\b\f\n\r\t",
                  TestStatus::Failed,
                  18446744073709551615ull,
                  "line 1\nline 2\t\x1b[31m",
                  std::filesystem::path("src/a b.rs"),
                  4294967295u,
                  {{"shot", "out/a.png", "image/png"}, {"trace \"t\"", "out/t.zip", ""}}};
  struct Case {
    std::string name;
    std::string project;
    AdapterResponse response;
  };
  // The last case puts bytes that are no UTF-8 into project, name, message and a diagnostic. The
  // dump replaces them, so the direct writer must replace them identically.
  const Case cases[] = {
      {"empty", "p", AdapterResponse{1, true, {}, {}, {}}},
      {"every field", "@scope/web",
       AdapterResponse{
           4294967295u,
           false,
           {full, TestResult{"b", TestStatus::Skipped}, TestResult{"", TestStatus::Passed, 3}},
           {"cov/lcov.info", "/abs/x \"y\".lcov"},
           {"first", "", "third \x02"}}},
      {"bytes that are no UTF-8", "p\xff",
       AdapterResponse{1, false, {TestResult{"n\xc3", TestStatus::Failed, 0, "m\xe2\x82"}},
                       {}, {"d\x80"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_record_text(c.project, "pkg", "unit", c.response),
              dumped(c.project, "pkg", "unit", c.response))
        << c.name;
  }
  // A coverage path holding byte 0xff is not replaced the way strings are; both writers must
  // throw.
  AdapterResponse bad_path{1, true, {}, {std::filesystem::path("a\xff.lcov")}, {}};
  // Runs a writer and returns its `Error` message, or "no error" when it completes.
  auto message = [&](auto write) {
    try {
      write();
    } catch (const Error& e) {
      return e.joined();
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { result_record_text("p", "k", "unit", bad_path); }),
            message([&] { dumped("p", "k", "unit", bad_path); }));
  EXPECT_EQ(message([&] { result_record_text("p", "k", "unit", bad_path); }),
            "path contains invalid UTF-8 characters");
}

// Because nlohmann's parser keeps the later duplicate, the tree reads name "b" where the text
// reader refuses the repeat.
TEST(AdapterResponseTree, ReadsLikeTextWithTreeMessages) {
  // The tree keeps the later of repeated keys.
  auto r = response_from_json(nlohmann::json::parse(
      R"({"protocol":1,"success":true,"tests":[{"name":"a","name":"b","status":"skipped"}]})"));
  ASSERT_EQ(r.tests.size(), 1u);
  EXPECT_EQ(r.tests[0].name, "b");

  struct Case {
    std::string text;
    std::string message;
  };
  const std::string head = R"({"protocol":1,"success":true,"tests":)";
  // Where the text reader reports trailing characters after a six-element list, the tree reports
  // the length instead.
  const Case cases[] = {
      {"[1,true,[],[],[],5]", "invalid length 6, expected fewer elements in array"},
      {"[1]", "invalid length 1, expected struct AdapterResponse with 5 elements"},
      {head + R"([{"name":"a","status":5}]})",
       "invalid type: integer `5`, expected string or map"},
      {head + R"([{"name":"a","status":{"failed":null,"passed":null}}]})",
       "invalid value: map, expected map with a single key"},
      {head + R"([{"name":"a","status":"Failed"}]})",
       "unknown variant `Failed`, expected one of `passed`, `failed`, `skipped`"},
      {head + R"([{"name":"a","status":"passed","duration_ms":2.5}]})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"success":true})", "missing field `protocol`"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_error(c.text), c.message) << c.text;
}

// Absent optional values are written as null and empty lists are still present, with every
// object's keys in ascending order. The round trip then reads back an equal response.
TEST(AdapterResponseTree, WritesEveryFieldWithSortedKeys) {
  AdapterResponse r;
  r.success = true;
  r.tests.push_back({"t", TestStatus::Skipped});
  r.tests.push_back({"u", TestStatus::Failed, 5, "boom", "src/a.rs", 3,
                     {{"shot", "/o/shot.png", "image/png"}}});
  EXPECT_EQ(response_to_json(r).dump(),
            R"({"coverage":[],"diagnostics":[],"protocol":1,"success":true,"tests":[)"
            R"({"attachments":[],"duration_ms":0,"line":null,"message":null,"name":"t","source":null,"status":"skipped"},)"
            R"({"attachments":[{"media_type":"image/png","name":"shot","path":"/o/shot.png"}],"duration_ms":5,"line":3,"message":"boom","name":"u","source":"src/a.rs","status":"failed"}]})");
  EXPECT_EQ(response_from_json(response_to_json(r)), r);

  AdapterResponse bad;
  // A path built from a byte 0xff string cannot be written as JSON text, so the tree conversion
  // itself throws.
  bad.coverage.push_back(std::string("\xff.lcov"));
  try {
    response_to_json(bad);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "path contains invalid UTF-8 characters");
  }
}

// A saved record is read from its parsed text where that gives what its JSON tree gives, and
// left to the tree everywhere else.
TEST(AdapterResponseTree, ReadDirectlyOnlyWhereTheTreeReadsTheSame) {
  // A response as the tool saves it, dumped compact, which serves as a record's "result" in the
  // first case.
  AdapterResponse saved;
  saved.success = true;
  saved.coverage.push_back("/o/coverage.lcov");
  saved.tests.push_back({"t", TestStatus::Skipped});
  saved.tests.push_back({"u", TestStatus::Failed, 5, "boom", "src/a.rs", 3,
                         {{"shot", "/o/shot.png", "image/png"}}});
  const std::string as_saved = response_to_json(saved).dump();
  const std::string test = R"({"protocol":1,"success":true,"tests":[{"name":"a","status":"passed")";
  struct Case {
    std::string result;
    bool direct;
  };
  // A repeated unknown key still reads directly, because neither read keeps its value. A repeated
  // known key does not, because the tree would keep the last. Failing reads are also left
  // undirect, so the tree's message is the one reported.
  const Case cases[] = {
      {as_saved, true},
      {test + R"(,"extra":[1,{"x":2}],"extra":3}]})", true},
      {R"([1,true,[{"name":"a","status":{"failed":null}}],["c.lcov"],["d"]])", true},
      // The tree keeps the last of repeated keys, and the text's read refuses them.
      {test + R"(,"name":"b"}]})", false},
      {test + R"(,"duration_ms":1,"duration_ms":2}]})", false},
      // Failures of either kind are the tree's to tell.
      {test + R"(,"duration_ms":-0}]})", false},
      {test + R"(,"duration_ms":18446744073709551616}]})", false},
      {test + R"(,"duration_ms":2.0}]})", false},
      {R"({"success":true})", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    // Every record has a single "result", so `record_members` must find it before the direct read
    // is tried.
    const std::string record = R"({"project":"p","result":)" + c.result + "}";
    const Value parsed = parse_json_text(record);
    std::optional<RecordMembers> members = record_members(parsed);
    ASSERT_TRUE(members && members->result) << record;
    std::optional<AdapterResponse> direct = response_read_directly(*members->result);
    EXPECT_EQ(direct.has_value(), c.direct) << record;
    if (!direct) continue;
    // Both trees the tool reads records through: its own parse and nlohmann's.
    EXPECT_EQ(*direct, response_from_json(value_to_json(parse_json_text(c.result)))) << record;
    EXPECT_EQ(*direct, response_from_json(nlohmann::json::parse(c.result))) << record;
  }
  // The saved text read directly gives back exactly the response that was saved.
  const Value record = parse_json_text(R"({"result":)" + as_saved + "}");
  EXPECT_EQ(response_read_directly(*record_members(record)->result), saved);

  // A record that repeats one of its own members is left to the tree, which keeps the last.
  EXPECT_FALSE(record_members(parse_json_text(R"({"result":null,"result":{}})")));
  EXPECT_FALSE(record_members(parse_json_text(R"({"phase":"a","phase":"b"})")));
  EXPECT_FALSE(record_members(parse_json_text("[]")));
  // An unknown member "x" is ignored, and the absent "result" gives a null pointer rather than a
  // failure.
  const Value named = parse_json_text(R"({"project":"p","package":"k","phase":"unit","x":1})");
  std::optional<RecordMembers> members = record_members(named);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->package->text, "k");
  EXPECT_EQ(members->result, nullptr);
}

TEST(AdapterRequestText, WritesCompactInDeclaredOrder) {
  AdapterRequest q;
  q.project = "shop";
  q.package = "@org/web";
  q.phase = "unit";
  q.root = "/repo";
  q.manifest = "/repo/web/package.json";
  q.cwd = "/repo/web";
  q.output = "/repo/out";
  q.execution = ExecutionMode::Container;
  q.coverage = true;
  q.args = {"--x", "quote\"back\\slash\ttab\x01"};
  q.env = {{"b", "1"}, {"a", "2"}, {"B", "3"}};
  q.options["image"] = "node:20";
  q.options["nested"] = nlohmann::json::parse(R"({"z":1,"a":[true,null,"é"]})");
  std::string text = request_to_json_text(q);
  EXPECT_EQ(text,
            R"({"protocol":1,"project":"shop","package":"@org/web","phase":"unit","root":"/repo",)"
            R"("manifest":"/repo/web/package.json","cwd":"/repo/web","output":"/repo/out",)"
            R"("execution":"container","coverage":true,"strict":false,)"
            R"("args":["--x","quote\"back\\slash\ttab\u0001"],"env":{"B":"3","a":"2","b":"1"},)"
            R"("options":{"image":"node:20","nested":{"a":[true,null,"é"],"z":1}}})");
  EXPECT_EQ(request_from_json_text(text), q);

  // The byte 0xfe makes the root no UTF-8, so writing the request must fail with the path message.
  q.root = std::string("/r\xfe");
  try {
    request_to_json_text(q);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "path contains invalid UTF-8 characters");
  }
}

TEST(AdapterRequestText, RequiredKeysArrayFormAndDepth) {
  // Only the required keys are present, so args, env and options fall back to empty.
  auto q = request_from_json_text("{" + kRequired + "}");
  EXPECT_TRUE(q.args.empty());
  EXPECT_TRUE(q.env.empty());
  EXPECT_TRUE(q.options.empty());
  EXPECT_TRUE(q.strict);

  // The array form may stop after "strict", the eleventh field; the rest take their defaults.
  const std::string eleven =
      R"(1,"p","k","unit","/r","/r/Cargo.toml","/r","/o","local",false,true)";
  EXPECT_EQ(request_from_json_text("[" + eleven + "]"), q);
  // Fourteen fields are the most the array form takes, so a fifteenth element is reported as
  // trailing characters.
  EXPECT_EQ(request_error("[" + eleven + ",[],{},{},5]"), "trailing characters at line 1 column 78");
  EXPECT_EQ(request_error("[1]"),
            "invalid length 1, expected struct AdapterRequest with 14 elements at line 1 column 3");

  // The request object, "options" and 125 levels inside an option value: 127 levels.
  std::string ok = "{" + kRequired + R"(,"options":{"deep":)" + nested(125) + "}}";
  EXPECT_EQ(request_from_json_text(ok).options.size(), 1u);
  // One more level makes 128, past the limit; only the message's prefix is checked.
  std::string deep = "{" + kRequired + R"(,"options":{"deep":)" + nested(126) + "}}";
  std::string message = request_error(deep);
  EXPECT_EQ(message.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << message;
  // Values of unknown keys are skipped without the limit, and without recursion.
  std::string skipped = "{" + kRequired + R"(,"junk":)" + nested(200000) + "}";
  // Two hundred thousand levels would exhaust the stack if they were skipped recursively.
  EXPECT_EQ(request_error(skipped), "no error");

  // Env values must be strings; a number fails at its own position.
  EXPECT_EQ(request_error("{" + kRequired + R"(,"env":{"A":1}})"),
            "invalid type: integer `1`, expected a string at line 1 column 184");
  // Variant words are case-sensitive, and the error is raised at the value itself. Column 33 is
  // the closing quote of "Local", before the end of the object where the missing fields would be
  // reported.
  EXPECT_EQ(request_error(R"({"protocol":1,"execution":"Local"})"),
            "unknown variant `Local`, expected `local` or `container` at line 1 column 33");
  // Unlike a response's test keys, a repeated env key is accepted, and the later value wins.
  auto repeated = request_from_json_text("{" + kRequired + R"(,"env":{"A":"1","A":"2"}})");
  EXPECT_EQ(repeated.env.at("A"), "2");
}

// Mode words must match exactly. `status_name` gives the capitalised display word, unlike the
// protocol's lowercase `to_string`.
TEST(ExecutionModeWords, ParseAndPrint) {
  EXPECT_EQ(parse_execution_mode("container"), ExecutionMode::Container);
  EXPECT_EQ(to_string(ExecutionMode::Local), "local");
  try {
    parse_execution_mode("Container");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "unknown variant `Container`, expected `local` or `container`");
  }
  EXPECT_EQ(status_name(TestStatus::Skipped), "Skipped");
}

}  // namespace
}  // namespace tolvex::common
