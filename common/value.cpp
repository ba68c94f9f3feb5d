#include "common/value.hpp"

#include <utility>

namespace tolvex::common {

Value::Value() = default;
Value::Value(ValueKind k) : kind(k) {}
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;

Value::~Value() {
  if (items.empty() && members.empty()) return;
  // Move the children out into a work list so that each node is destroyed childless.
  std::vector<Value> work;
  auto take = [&work](Value& v) {
    for (auto& item : v.items) work.push_back(std::move(item));
    v.items.clear();
    for (auto& m : v.members) {
      work.push_back(std::move(m.key));
      work.push_back(std::move(m.value));
    }
    v.members.clear();
  };
  take(*this);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    take(v);
  }
}

Value make_string(std::string s) {
  Value v(ValueKind::String);
  v.text = std::move(s);
  return v;
}

Value make_scalar(std::string s, bool plain) {
  Value v(ValueKind::Scalar);
  v.text = std::move(s);
  v.plain = plain;
  return v;
}

Value make_bool(bool b) {
  Value v(ValueKind::Bool);
  v.boolean = b;
  v.text = b ? "true" : "false";
  return v;
}

Value make_uint(uint64_t u) {
  Value v(ValueKind::Integer);
  v.uint = u;
  v.text = std::to_string(u);
  return v;
}

Value make_int(int64_t i) {
  Value v(ValueKind::Integer);
  if (i < 0) {
    v.negative = true;
    v.sint = i;
  } else {
    v.uint = static_cast<uint64_t>(i);
  }
  v.text = std::to_string(i);
  return v;
}

Value make_float(double d) {
  Value v(ValueKind::Float);
  v.number = d;
  return v;
}

}  // namespace tolvex::common
