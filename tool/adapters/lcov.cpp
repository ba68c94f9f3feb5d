#include "tool/adapters/lcov.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "common/error.hpp"
#include "common/lines.hpp"
#include "common/fs.hpp"
#include "common/number.hpp"

namespace tolvex::adapters::lcov {

namespace {

using common::Error;

void add_checked(uint64_t& sum, uint64_t count) {
  if (count > std::numeric_limits<uint64_t>::max() - sum) {
    throw Error("coverage counter overflow");
  }
  sum += count;
}

bool starts_with(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() &&
         std::memcmp(line.data(), prefix.data(), prefix.size()) == 0;
}

// The entry of `key` in a map keyed by text, created with `init` when new; looks the key up
// without copying it first.
template <class Map, class V>
typename Map::mapped_type& text_slot(Map& map, std::string_view key, V init) {
  auto it = map.lower_bound(key);
  if (it == map.end() || it->first != key) it = map.emplace_hint(it, std::string(key), init);
  return it->second;
}

// Reads one LCOV text into the records; `hint` follows the last touched line of the open
// record, so lines that come in ascending order (as every tool writes them) are found or
// inserted in constant time instead of by a search.
class Reader {
 public:
  explicit Reader(Records& records) : records_(records) {}

  void read(std::string_view text, const stdfs::path& source) {
    common::for_each_line(text, [this](std::string_view line) { take(line); });
    if (open_) {
      throw common::error("truncated LCOV record in {}", common::fs::path_text(source));
    }
  }

 private:
  void take(std::string_view line) {
    if (starts_with(line, "SF:")) {
      std::string_view path = line.substr(3);
      // Every carriage return at the end belongs to the line end (a CRLF file written with a
      // stray extra "\r"): kept, it would vanish when the written record is read again.
      while (!path.empty() && path.back() == '\r') path.remove_suffix(1);
      if (open_ || path.empty()) throw Error("invalid LCOV source record");
      auto it = records_.lower_bound(path);
      if (it == records_.end() || it->first != path) {
        it = records_.emplace_hint(it, std::string(path), Record{});
      }
      open_ = &it->second;
      hint_ = open_->lines.begin();
      return;
    }
    if (line == "end_of_record") {
      open_ = nullptr;
      return;
    }
    if (!open_ || line.size() < 3) return;
    if (starts_with(line, "DA:")) {
      line_data(line.substr(3));
    } else if (starts_with(line, "FN:")) {
      std::string_view rest = line.substr(3);
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) throw Error("LCOV function definition");
      text_slot(open_->functions, rest.substr(comma + 1), std::string()) = std::string(rest);
    } else if (starts_with(line, "FNDA:")) {
      std::string_view rest = line.substr(5);
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) throw Error("LCOV function count");
      uint64_t& hits = text_slot(open_->function_hits, rest.substr(comma + 1), uint64_t{0});
      add_checked(hits, common::parse_u64(rest.substr(0, comma)));
    } else if (starts_with(line, "BRDA:")) {
      std::string_view rest = line.substr(5);
      size_t comma = rest.rfind(',');
      if (comma == std::string_view::npos) throw Error("LCOV branch count");
      std::optional<uint64_t>& taken =
          text_slot(open_->branches, rest.substr(0, comma), std::optional<uint64_t>());
      std::string_view count = rest.substr(comma + 1);
      if (count == "-") return;
      if (!taken) taken = 0;
      add_checked(*taken, common::parse_u64(count));
    }
  }

  void line_data(std::string_view rest) {
    size_t first = rest.find(',');
    uint64_t number = common::parse_u64(rest.substr(0, first));
    if (first == std::string_view::npos) throw Error("LCOV count");
    std::string_view tail = rest.substr(first + 1);
    uint64_t count = common::parse_u64(tail.substr(0, tail.find(',')));
    if (number == 0) throw Error("invalid LCOV line zero");
    auto it = open_->lines.try_emplace(hint_, number, 0);
    hint_ = std::next(it);
    add_checked(it->second, count);
  }

  Records& records_;
  Record* open_ = nullptr;
  std::map<uint64_t, uint64_t>::iterator hint_;
};

void append_number(std::string& out, uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_counter(std::string& out, std::string_view key, uint64_t value) {
  out += key;
  append_number(out, value);
  out += '\n';
}

}  // namespace

void read_into(Records& records, std::string_view text, const stdfs::path& source) {
  Reader(records).read(text, source);
}

std::string write(const Records& records) {
  std::string out;
  for (const auto& [path, rec] : records) {
    out += "SF:";
    out += path;
    out += '\n';
    for (const auto& [name, text] : rec.functions) {
      out += "FN:";
      out += text;
      out += '\n';
    }
    uint64_t hit = 0;
    for (const auto& [name, count] : rec.function_hits) {
      out += "FNDA:";
      append_number(out, count);
      out += ',';
      out += name;
      out += '\n';
      if (count > 0) ++hit;
    }
    append_counter(out, "FNF:", rec.function_hits.size());
    append_counter(out, "FNH:", hit);
    hit = 0;
    for (const auto& [line, count] : rec.lines) {
      out += "DA:";
      append_number(out, line);
      out += ',';
      append_number(out, count);
      out += '\n';
      if (count > 0) ++hit;
    }
    append_counter(out, "LF:", rec.lines.size());
    append_counter(out, "LH:", hit);
    hit = 0;
    for (const auto& [key, taken] : rec.branches) {
      out += "BRDA:";
      out += key;
      out += ',';
      if (taken) {
        append_number(out, *taken);
        if (*taken > 0) ++hit;
      } else {
        out += '-';
      }
      out += '\n';
    }
    append_counter(out, "BRF:", rec.branches.size());
    append_counter(out, "BRH:", hit);
    out += "end_of_record\n";
  }
  return out;
}

std::string merge(const std::vector<stdfs::path>& inputs, const stdfs::path& output) {
  Records records;
  for (const auto& input : inputs) {
    std::string text = common::with_context(
        fmt::format("read coverage {}", common::fs::path_text(input)),
        [&] { return common::fs::read_utf8(input); });
    read_into(records, text, input);
  }
  std::string text = write(records);
  records.clear();
  common::fs::write_file_atomic(output, text);
  return text;
}

}  // namespace tolvex::adapters::lcov
