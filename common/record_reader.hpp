#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace tolvex::common {

/// The deepest nesting of arrays and objects that the JSON dialects accept on the paths
/// that the reader walks (the record's own object counted).
inline constexpr int kJsonDepthLimit = 127;

/// The state of one reading: the dialect of the tree, the nesting depth reached, and where
/// the last failure lies. Readers that frame their own messages (TOML) take the position
/// from `failed_at` after catching the error.
struct Reader {
  Dialect dialect = Dialect::JsonText;
  int depth = 0;
  Position failed_at;
};

/// Throws the reader's error `message` located at `at`: the position of a node for YAML,
/// where a streaming JSON reader stops for JSON text. YAML and JSON text messages end with
/// " at line L column C" when the position is known.
[[noreturn]] void fail_at(Reader& r, Position at, std::string_view message);
/// Throws `message` located at the node `at` (its end in JSON text, its start elsewhere).
[[noreturn]] void fail(Reader& r, const Value& at, std::string_view message);

/// The "found" part of messages: "null", "boolean `true`", "integer `5`", "floating point
/// `1.0`", "string \"x\"", "sequence", "map". YAML scalars are described by what they would
/// resolve to, TOML date-times as "datetime `...`".
std::string describe(const Reader& r, const Value& v);
/// Throws "invalid type: {found}, expected {expected}".
[[noreturn]] void invalid_type(Reader& r, const Value& v, std::string_view expected);
/// Throws "invalid value: {found}, expected {expected}".
[[noreturn]] void invalid_value(Reader& r, const Value& v, std::string_view found,
                                std::string_view expected);

/// Counts one level of nesting for the time it lives; in the JSON dialects entering the
/// 128th level fails with "recursion limit exceeded".
struct DepthGuard {
  DepthGuard(Reader& r, const Value& v);
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  Reader& reader;
};

// ---- leaf readers -----------------------------------------------------------------------

/// A text: a JSON or TOML string; in YAML any scalar as written (quoted or not, null words
/// and the empty value included).
std::string read_string(Reader& r, const Value& v);
/// A path: read like a text (expecting "path string"); a path holding a NUL byte is refused.
std::filesystem::path read_path(Reader& r, const Value& v);
/// A boolean: JSON/TOML true and false; in YAML only the six unquoted words true, True,
/// TRUE, false, False, FALSE.
bool read_bool(Reader& r, const Value& v);
/// Unsigned integers: a negative or too large integer fails with "invalid value: integer
/// `{}`, expected u16/u32/u64"; a number with a fraction or exponent with "invalid type".
/// In YAML only unquoted digits (with an optional sign) count as integers.
uint16_t read_u16(Reader& r, const Value& v);
uint32_t read_u32(Reader& r, const Value& v);
uint64_t read_u64(Reader& r, const Value& v);
/// Any value as a JSON value. JSON trees convert as they are; YAML scalars are typed by the
/// core schema (null words, booleans, integers, floats, else strings; quoted ones are
/// strings); TOML date-times become strings. Objects keep the last of repeated keys. The
/// conversion is iterative and, in the JSON dialects, bounded by the depth limit.
nlohmann::json read_json(Reader& r, const Value& v);

/// True when the value stands for "absent" in an optional field: JSON null; in YAML the
/// unquoted null words ~, null, Null, NULL and the empty value. TOML has no null.
bool is_absent(const Reader& r, const Value& v);

/// The elements of a sequence (an empty YAML value reads as an empty one); anything else
/// fails expecting "a sequence".
std::span<const Value> sequence_items(Reader& r, const Value& v);
/// The members of a mapping (an empty YAML value reads as an empty one); anything else
/// fails expecting "a map".
std::span<const Member> mapping_members(Reader& r, const Value& v);
/// The text of a map key; in YAML a sequence or mapping used as key fails expecting
/// "a string".
std::string map_key(Reader& r, const Value& key);

/// The expected part of "unknown variant" messages: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
/// An enumeration value, returned as the index of its name in `names` (compared exactly).
/// A string naming it, or one of the dialect's tagged forms: a JSON object with one member
/// whose value is null, a YAML tag ("!local"), a TOML table with one key whose value is an
/// empty table or array. An unknown name fails with "unknown variant `{}`, expected {}".
size_t read_variant(Reader& r, const Value& v, std::span<const std::string_view> names);

/// An optional value: absent (see `is_absent`) or read by `read`.
template <class F>
auto read_optional(Reader& r, const Value& v, const F& read)
    -> std::optional<decltype(read(r, v))> {
  if (is_absent(r, v)) return std::nullopt;
  return read(r, v);
}

/// A list whose elements are read by `read`, in order.
template <class F>
auto read_list(Reader& r, const Value& v, const F& read) -> std::vector<decltype(read(r, v))> {
  auto items = sequence_items(r, v);
  DepthGuard guard(r, v);
  std::vector<decltype(read(r, v))> out;
  out.reserve(items.size());
  for (const Value& item : items) out.push_back(read(r, item));
  return out;
}

/// A map with text keys (`std::map` for an ordered map, `std::unordered_map` for a hash
/// map) whose values are read by `read`; a repeated key keeps its last value.
template <class Map, class F>
Map read_map(Reader& r, const Value& v, const F& read) {
  auto members = mapping_members(r, v);
  DepthGuard guard(r, v);
  Map out;
  for (const Member& m : members) {
    std::string key = map_key(r, m.key);
    out.insert_or_assign(std::move(key), read(r, m.value));
  }
  return out;
}

// ---- records ----------------------------------------------------------------------------

/// Whether a record field must be given; a field that need not be keeps the value of the
/// record's default member initialiser.
enum class Presence { Required, Default };

/// One field of a record: its key, whether it is required and how its value is read.
template <class T>
struct Field {
  std::string_view name;
  bool required = false;
  std::function<void(Reader&, const Value&, T&)> read;
};

/// A record's description: its name as messages give it ("AdapterRequest" gives
/// "struct AdapterRequest") and its fields in declared order (which is also the order of
/// the array form).
template <class T>
struct Record {
  std::string_view name;
  std::vector<Field<T>> fields;
};

/// A field that reads its value with `read` (any callable `X(Reader&, const Value&)`) into
/// `member`.
template <class T, class M, class F>
Field<T> field(std::string_view name, Presence presence, M T::*member, F read) {
  return Field<T>{name, presence == Presence::Required,
                  [member, read](Reader& r, const Value& v, T& out) { out.*member = read(r, v); }};
}

/// The name and presence of one field, for the untyped part of record reading.
struct FieldInfo {
  std::string_view name;
  bool required = false;
};

/// Reads the fields of a record from the object or array form of `v`, calling `read_field`
/// with the field's index for each value given. Object form: members in any order, unknown
/// keys skipped, "duplicate field `{}`" on a repeated field key before its value is looked
/// at, "missing field `{}`" for the first required field absent, in declared order. Array
/// form (JSON and TOML): "invalid length {}, expected struct X with N elements" when it
/// ends before a required field; extra elements give "trailing characters" in JSON text,
/// "invalid length {}, expected fewer elements in array" in a JSON tree and are ignored in
/// TOML. Anything else fails with "invalid type: {}, expected struct X".
void read_fields(Reader& r, const Value& v, std::string_view record,
                 std::span<const FieldInfo> fields,
                 const std::function<void(size_t, const Value&)>& read_field);

/// Reads a record described by `rec`; fields not given keep `T`'s defaults.
template <class T>
T read_record(Reader& r, const Value& v, const Record<T>& rec) {
  std::vector<FieldInfo> infos;
  infos.reserve(rec.fields.size());
  for (const auto& f : rec.fields) infos.push_back({f.name, f.required});
  T out{};
  read_fields(r, v, rec.name, infos,
              [&](size_t i, const Value& value) { rec.fields[i].read(r, value, out); });
  return out;
}

/// Reads a whole tree of the given dialect as the record `rec`.
template <class T>
T read_document(const Value& v, Dialect dialect, const Record<T>& rec) {
  Reader r;
  r.dialect = dialect;
  return read_record(r, v, rec);
}

// ---- combinators for field tables --------------------------------------------------------

/// `read_optional` of `read`, as a reader for a field table.
template <class F>
auto optional_of(F read) {
  return [read](Reader& r, const Value& v) { return read_optional(r, v, read); };
}
/// `read_list` of `read`.
template <class F>
auto list_of(F read) {
  return [read](Reader& r, const Value& v) { return read_list(r, v, read); };
}
/// `read_map` of `read` into `Map`.
template <class Map, class F>
auto map_of(F read) {
  return [read](Reader& r, const Value& v) { return read_map<Map>(r, v, read); };
}
/// A nested record; `rec` must outlive the reader (a function-local static).
template <class T>
auto record_of(const Record<T>& rec) {
  return [&rec](Reader& r, const Value& v) { return read_record(r, v, rec); };
}
/// An enumeration whose values are listed with their names, in declared order.
template <class E>
auto enum_of(std::vector<std::pair<std::string_view, E>> values) {
  return [values = std::move(values)](Reader& r, const Value& v) {
    std::vector<std::string_view> names;
    names.reserve(values.size());
    for (const auto& [name, value] : values) names.push_back(name);
    return values[read_variant(r, v, names)].second;
  };
}

/// The number as Rust's Display writes an f64 in messages: the shortest text that reads
/// back exactly, never with an exponent, with ".0" added to whole numbers ("12.0",
/// "18446744073709552000.0", "0.0001"); "inf", "-inf", "NaN" for the others.
std::string float_text(double d);
/// A text in double quotes with quotes, backslashes and control characters escaped, the
/// way messages show strings.
std::string quoted_text(std::string_view s);

}  // namespace tolvex::common
