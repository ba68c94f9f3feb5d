#include "common/value.hpp"

#include <utility>

namespace tolvex::common {

void Value::release_children() {
  // Move the children that have children of their own out into a work list, so that each node
  // is destroyed childless; the others (most of a tree) are destroyed where they are.
  std::vector<Value> work;
  auto take = [&work](Value& v) {
    auto keep = [&work](Value& child) {
      if (!child.items.empty() || !child.members.empty()) work.push_back(std::move(child));
    };
    for (auto& item : v.items) keep(item);
    v.items.clear();
    for (auto& m : v.members) {
      keep(m.key);
      keep(m.value);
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
