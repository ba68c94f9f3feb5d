/*
 * Wraps PCRE2 for the program. `compile_regex` compiles a pattern in UTF mode and hands the code
 * to a `shared_ptr`, so copies of a `Regex` share it. `regex_find` runs one unanchored search from
 * a byte offset. `regex_find_all` repeats the search from each match's end, with special handling
 * after empty matches. Groups are kept as byte offsets, and `RegexMatch::group` cuts them back out
 * of the subject, which must be the same text that was matched. Each find call allocates its own
 * match data, sized from the pattern.
 */
#include "common/regex.hpp"

#include <pcre2.h>

#include "common/error.hpp"

namespace tolvex::common {

namespace {

const pcre2_code* code_of(const Regex& regex) {
  return static_cast<const pcre2_code*>(regex.code.get());
}

// A negative return from the lookup falls back to the bare numeric code.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// Owns one match data block. It throws on allocation failure, so the destructor never frees a null
// pointer.
struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (data == nullptr) throw Error("regex match data allocation failed");
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// Runs one match at `from` with `options`; none when the pattern does not match there.
std::optional<RegexMatch> match_at(const pcre2_code* code, MatchData& md, std::string_view subject,
                                   size_t from, uint32_t options) {
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                       options, md.data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw Error(fmt::format("regex match error: {}", pcre2_message(rc)));
  uint32_t count = pcre2_get_ovector_count(md.data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  RegexMatch m;
  m.groups.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Groups at or past `rc`, or left unset, stay unmatched. For example, "(a)|(b)" matching "b"
    // gives rc 3, with group 1 unset and group 2 set.
    if (i < static_cast<uint32_t>(rc) && ov[2 * i] != PCRE2_UNSET) {
      m.groups[i] = RegexGroup{true, ov[2 * i], ov[2 * i + 1]};
    }
  }
  return m;
}

// The offset of the character after the one at `pos` (a lone byte for invalid UTF-8).
size_t next_char(std::string_view subject, size_t pos) {
  ++pos;
  while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

std::string_view RegexMatch::group(std::string_view subject, size_t index) const {
  // An unmatched or out-of-range group gives an empty view, the same as an empty match; check
  // `matched` to tell them apart.
  if (index >= groups.size() || !groups[index].matched) return {};
  return subject.substr(groups[index].start, groups[index].end - groups[index].start);
}

Regex compile_regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code == nullptr) {
    throw error("regex parse error: {} at offset {}", pcre2_message(err), offset);
  }
  Regex regex;
  regex.pattern = std::string(pattern);
  regex.code = std::shared_ptr<const void>(code, [](const void* c) {
    pcre2_code_free(static_cast<pcre2_code*>(const_cast<void*>(c)));
  });
  return regex;
}

std::optional<RegexMatch> regex_find(const Regex& regex, std::string_view subject, size_t from) {
  // `from` equal to the size is still tried, so an empty match at the end can be found.
  if (from > subject.size()) return std::nullopt;
  MatchData md(code_of(regex));
  return match_at(code_of(regex), md, subject, from, 0);
}

std::vector<RegexMatch> regex_find_all(const Regex& regex, std::string_view subject) {
  std::vector<RegexMatch> out;
  const pcre2_code* code = code_of(regex);
  MatchData md(code);
  size_t from = 0;
  bool after_empty = false;
  // `<=` allows a final empty match at the end of the subject.
  while (from <= subject.size()) {
    std::optional<RegexMatch> m;
    if (after_empty) {
      // An empty match may not be followed by another empty match at the same place: try a
      // non-empty one there first, then move on by one character.
      m = match_at(code, md, subject, from, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!m) {
        if (from >= subject.size()) break;
        from = next_char(subject, from);
        after_empty = false;
        continue;
      }
    } else {
      m = match_at(code, md, subject, from, 0);
      if (!m) break;
    }
    // The empty-match rule applies only to the next search, which starts at this match's end.
    after_empty = m->start() == m->end();
    from = m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace tolvex::common
