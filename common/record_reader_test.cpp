/*
 * Checks the record reader against hand-built trees in YAML and TOML, plus the message helpers and
 * the adapter readers built on top of it. The `Sample` field table uses one reader or combinator
 * per field. The builders give every node a known position, so the " at line L column C" endings
 * of YAML messages can be predicted. `yaml` and `toml` run `read_document` with that dialect, and
 * `error_of` captures the thrown message so it can be compared as text.
 */
#include "common/record_reader.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/adapter.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"

namespace tolvex::common {
namespace {

using testing::error_of;

// Two variants, read through `enum_of` under the exact names "rust" and "node", so "Node" fails.
enum class Runtime { Rust, Node };

// The member initialisers are what fields left out keep, because `read_record` starts from
// `Sample{}`; for example `text` stays "dflt" when no "text" key is given.
struct Sample {
  std::string text = "dflt";
  std::optional<std::string> maybe;
  bool flag = false;
  uint16_t port = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::unordered_map<std::string, std::vector<std::string>> hash;
  Runtime runtime = Runtime::Rust;
  nlohmann::json options;
};

// A function-local static, as `record_of` requires. The declared order is also the array form's
// order: `port`, the only required field, is index 3, and there are 9 fields in all.
const Record<Sample>& sample_record() {
  static const Record<Sample> rec{
      "Sample",
      {
          field("text", Presence::Default, &Sample::text, read_string),
          field("maybe", Presence::Default, &Sample::maybe, optional_of(read_string)),
          field("flag", Presence::Default, &Sample::flag, read_bool),
          field("port", Presence::Required, &Sample::port, read_u16),
          field("list", Presence::Default, &Sample::list, list_of(read_string)),
          field("map", Presence::Default, &Sample::map,
                map_of<std::map<std::string, std::string>>(read_string)),
          field("hash", Presence::Default, &Sample::hash,
                map_of<std::unordered_map<std::string, std::vector<std::string>>>(
                    list_of(read_string))),
          field("runtime", Presence::Default, &Sample::runtime,
                enum_of<Runtime>({{"rust", Runtime::Rust}, {"node", Runtime::Node}})),
          field("options", Presence::Default, &Sample::options, read_json),
      }};
  return rec;
}

// Builders for YAML trees: plain and quoted scalars at a given line.
Value plain(std::string text, size_t line = 1) {
  // `true` marks a plain (unquoted) scalar and `false` a quoted one, as the tests show: plain "~"
  // reads as absent, quoted "null" as the text "null". Column 7 is why failures located at a
  // scalar end in "column 7".
  Value v = make_scalar(std::move(text), true);
  v.pos = {line, 7};
  return v;
}
Value quoted(std::string text, size_t line = 1) {
  Value v = make_scalar(std::move(text), false);
  v.pos = {line, 7};
  return v;
}
Value mapping(std::vector<std::pair<std::string, Value>> members, size_t line = 1) {
  Value v(ValueKind::Mapping);
  v.pos = {line, 1};
  size_t k = line;
  for (auto& [key, value] : members) {
    Value kv = make_scalar(key, true);
    kv.pos = {k++, 1};
    v.members.push_back({std::move(kv), std::move(value)});
  }
  return v;
}
Value sequence(std::vector<Value> items) {
  Value v(ValueKind::Sequence);
  v.pos = {1, 1};
  v.items = std::move(items);
  return v;
}

// Each call starts a fresh `Reader` at depth 0.
Sample yaml(const Value& v) { return read_document(v, Dialect::Yaml, sample_record()); }
Sample toml(const Value& v) { return read_document(v, Dialect::Toml, sample_record()); }

TEST(RecordReaderYaml, ScalarsAreUntyped) {
  // All scalars are plain except one. "8080" is read as text, "~" is absent for the optional
  // field, "TRUE" is one of the six boolean words, and the empty value reads as an empty list and
  // an empty map. Under `options`, `read_json` types scalars by the core schema: "yes" is no
  // boolean there, so it stays a string, and the quoted "5" stays a string.
  Sample s = yaml(mapping({{"text", plain("8080")},
                           {"maybe", plain("~")},
                           {"flag", plain("TRUE")},
                           {"port", plain("443")},
                           {"list", plain("")},
                           {"map", plain("")},
                           {"options", mapping({{"n", plain("5")},
                                                {"q", quoted("5")},
                                                {"b", plain("yes")},
                                                {"z", plain("null")},
                                                {"f", plain("1.5")}})}}));
  EXPECT_EQ(s.text, "8080");
  EXPECT_EQ(s.maybe, std::nullopt);
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.port, 443);
  EXPECT_TRUE(s.list.empty());
  EXPECT_EQ(s.options, nlohmann::json::parse(R"({"n":5,"q":"5","b":"yes","z":null,"f":1.5})"));

  // Null words are texts for a text key, and the empty value is the empty text.
  EXPECT_EQ(yaml(mapping({{"text", plain("~")}, {"port", plain("1")}})).text, "~");
  // The empty value is the empty text, while leaving the key out keeps the default "dflt".
  EXPECT_EQ(yaml(mapping({{"text", plain("")}, {"port", plain("1")}})).text, "");
  EXPECT_EQ(yaml(mapping({{"port", plain("1")}})).text, "dflt");
  // A quoted null word is not absent, so the optional field holds the text.
  EXPECT_EQ(yaml(mapping({{"maybe", quoted("null")}, {"port", plain("1")}})).maybe, "null");
  // A repeated map key keeps the later entry.
  Sample m = yaml(mapping({{"port", plain("1")},
                           {"map", mapping({{"a", plain("1")}, {"a", plain("2")}})},
                           {"hash", mapping({{"x", sequence({plain("s")})}})}}));
  // `read_map` uses `insert_or_assign`, so the second "a" overwrites the first.
  EXPECT_EQ(m.map.at("a"), "2");
  EXPECT_EQ(m.hash.at("x"), std::vector<std::string>{"s"});
}

TEST(RecordReaderYaml, Rejections) {
  struct Case {
    Value tree;
    std::string message;
  };
  Case cases[] = {
      {mapping({{"port", plain("1")}, {"flag", quoted("true")}}, 3),
       "invalid type: string \"true\", expected a boolean at line 1 column 7"},
      {mapping({{"port", plain("1")}, {"flag", plain("yes")}}),
       "invalid type: string \"yes\", expected a boolean at line 1 column 7"},
      {mapping({{"port", plain("")}}), "invalid type: null, expected u16 at line 1 column 7"},
      {mapping({{"port", quoted("80")}}),
       "invalid type: string \"80\", expected u16 at line 1 column 7"},
      {mapping({{"port", plain("70000")}}),
       "invalid value: integer `70000`, expected u16 at line 1 column 7"},
      {mapping({{"port", plain("-1")}}),
       "invalid value: integer `-1`, expected u16 at line 1 column 7"},
      {mapping({{"port", plain("1.5")}}),
       "invalid type: floating point `1.5`, expected u16 at line 1 column 7"},
      {mapping({{"text", plain("x")}}), "missing field `port` at line 1 column 1"},
      {mapping({{"port", plain("1")}, {"port", plain("2")}}, 2),
       "duplicate field `port` at line 3 column 1"},
      {mapping({{"port", plain("1")}, {"list", plain("~")}}),
       "invalid type: null, expected a sequence at line 1 column 7"},
      {mapping({{"port", plain("1")}, {"text", sequence({})}}),
       "invalid type: sequence, expected a string at line 1 column 1"},
      {mapping({{"port", plain("1")}, {"runtime", plain("Node")}}),
       "unknown variant `Node`, expected `rust` or `node` at line 1 column 7"},
      {mapping({{"port", plain("1")}, {"runtime", plain("")}}),
       "unknown variant ``, expected `rust` or `node` at line 1 column 7"},
      {mapping({{"port", plain("1")}, {"runtime", mapping({})}}),
       "invalid type: map, expected variant identifier at line 1 column 1"},
      {plain("~"), "invalid type: null, expected struct Sample at line 1 column 7"},
      {sequence({plain("1")}), "invalid type: sequence, expected struct Sample at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { yaml(c.tree); }), c.message);
  }
  // A key that is a sequence or mapping is not a field identifier.
  Value bad = mapping({{"port", plain("1")}});
  bad.members.push_back({sequence({}), plain("x")});
  EXPECT_EQ(error_of([&] { yaml(bad); }),
            "invalid type: sequence, expected field identifier at line 1 column 1");
  // An empty value reads as a record with no keys, so only required fields fail.
  EXPECT_EQ(error_of([&] { yaml(plain("")); }), "missing field `port` at line 1 column 7");
  // Tagged enumeration values name the variant.
  Value tagged = plain("");
  // The tag alone picks the variant; the scalar's empty text does not stand in the way.
  tagged.tag = "!node";
  EXPECT_EQ(yaml(mapping({{"port", plain("1")}, {"runtime", tagged}})).runtime, Runtime::Node);
}

TEST(RecordReaderToml, StrictTypesArrayFormAndPositions) {
  auto table = [](std::vector<std::pair<std::string, Value>> members) {
    Value v(ValueKind::Mapping);
    v.pos = {2, 1};
    for (auto& [k, value] : members) v.members.push_back({make_string(k), std::move(value)});
    return v;
  };
  Value text_number = make_uint(5);
  text_number.pos = {3, 8};
  // TOML messages carry no location suffix; the reader records the failing node's position in
  // `failed_at` instead.
  Reader r{Dialect::Toml};
  EXPECT_EQ(error_of([&] {
              read_record(r, table({{"port", make_uint(1)}, {"text", text_number}}),
                          sample_record());
            }),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(r.failed_at, (Position{3, 8}));  // for the TOML framing of the message

  // A negative TOML integer is a value error for u16, while a string holding digits is a type
  // error.
  EXPECT_EQ(error_of([&] { toml(table({{"port", make_int(-3)}})); }),
            "invalid value: integer `-3`, expected u16");
  EXPECT_EQ(error_of([&] { toml(table({{"port", make_string("1")}})); }),
            "invalid type: string \"1\", expected u16");

  // Array form: the first required field is at index 3; extra elements are ignored.
  Value arr(ValueKind::Sequence);
  // These three elements fill `text`, `maybe` and `flag`. The array ends before index 3 (`port`,
  // required), giving "invalid length 3".
  arr.items = {make_string("t"), make_string("m"), make_bool(true)};
  EXPECT_EQ(error_of([&] { toml(arr); }),
            "invalid length 3, expected struct Sample with 9 elements");
  arr.items.push_back(make_uint(9));
  // This makes 11 elements. Index 4 (`list`) accepts the empty sequence, but index 5 (`map`)
  // fails, before the trailing extras could be ignored.
  for (int i = 0; i < 7; ++i) arr.items.push_back(Value(ValueKind::Sequence));
  EXPECT_EQ(error_of([&] { toml(arr); }), "invalid type: sequence, expected a map");
  // With four elements every required field is given. The plain string "m" fills the optional
  // `maybe`.
  arr.items.resize(4);
  Sample s = toml(arr);
  EXPECT_EQ(s.maybe, "m");
  EXPECT_EQ(s.port, 9);

  // Enumerations: a string, or a table with one key whose value is empty.
  Value one(ValueKind::Mapping);
  // A one-key table whose value is an empty table names the variant "node".
  one.members.push_back({make_string("node"), Value(ValueKind::Mapping)});
  EXPECT_EQ(toml(table({{"port", make_uint(1)}, {"runtime", one}})).runtime, Runtime::Node);
  EXPECT_EQ(error_of([&] { toml(table({{"port", make_uint(1)}, {"runtime", make_uint(1)}})); }),
            "invalid type: integer `1`, expected variant identifier");
}

TEST(RecordReaderJson, FoundWordsAndFloatTexts) {
  EXPECT_EQ(float_text(12.0), "12.0");
  EXPECT_EQ(float_text(-0.0), "-0.0");
  EXPECT_EQ(float_text(0.0001), "0.0001");
  EXPECT_EQ(float_text(1.5e-7), "0.00000015");
  EXPECT_EQ(float_text(1e20), "100000000000000000000.0");
  EXPECT_EQ(float_text(18446744073709551616.0), "18446744073709552000.0");
  EXPECT_EQ(quoted_text("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
  EXPECT_EQ(one_of(std::vector<std::string_view>{"a"}), "`a`");
}

TEST(AdapterConfigValues, YamlAndTomlForms) {
  Reader y{Dialect::Yaml};
  // "Command" differs in case from "command", so it is an unknown key and is skipped. The two
  // fields not given keep their defaults, `{}` and 1800.
  EXPECT_EQ(read_adapter_config(y, mapping({{"command", plain("bin/adapter")},
                                            {"Command", plain("ignored")}})),
            (AdapterConfig{"bin/adapter", {}, 1800}));
  // The empty value reads as a mapping with no keys, so the missing field is located at the
  // scalar's column 7.
  EXPECT_EQ(error_of([&] { read_adapter_config(y, plain("")); }),
            "missing field `command` at line 1 column 7");
  EXPECT_EQ(error_of([&] { read_adapter_config(y, plain("x")); }),
            "invalid type: string \"x\", expected struct AdapterConfig at line 1 column 7");
  EXPECT_EQ(error_of([&] {
              read_adapter_config(y, mapping({{"command", plain("a")}, {"command", plain("b")}}));
            }),
            "duplicate field `command` at line 2 column 1");

  Reader t{Dialect::Toml};
  Value arr(ValueKind::Sequence);
  // An empty TOML array is missing the required first field; "3 elements" is the number of
  // AdapterConfig fields.
  EXPECT_EQ(error_of([&] { read_adapter_config(t, arr); }),
            "invalid length 0, expected struct AdapterConfig with 3 elements");
  arr.items = {make_string("cmd")};
  EXPECT_EQ(read_adapter_config(t, arr), (AdapterConfig{"cmd", {}, 1800}));
  // TOML ignores the fourth, extra element; the third element, 5, replaces the default 1800.
  arr.items = {make_string("cmd"), Value(ValueKind::Sequence), make_uint(5), make_bool(true)};
  EXPECT_EQ(read_adapter_config(t, arr), (AdapterConfig{"cmd", {}, 5}));

  EXPECT_EQ(error_of([&] { read_execution_mode(y, plain("Local")); }),
            "unknown variant `Local`, expected `local` or `container` at line 1 column 7");
  EXPECT_EQ(read_execution_mode(t, make_string("container")), ExecutionMode::Container);

  // The written mapping lists all three fields in declared order, including the empty `args`
  // sequence.
  Value written = adapter_config_to_value({"c", {}, 1800});
  ASSERT_EQ(written.members.size(), 3u);
  EXPECT_EQ(written.members[1].key.text, "args");
  EXPECT_TRUE(written.members[1].value.is_sequence());
  EXPECT_EQ(written.members[2].value.uint, 1800u);
}

}  // namespace
}  // namespace tolvex::common
