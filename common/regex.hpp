#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::common {

/// A compiled PCRE2 pattern in UTF mode with Unicode properties (UCP), so `\b`, `\w` and `\s`
/// take letters, digits and white space in the Unicode sense. Copies share the compiled code.
struct Regex {
  std::string pattern;
  std::shared_ptr<const void> code;
};

/// One capture group of a match: byte offsets into the subject.
struct RegexGroup {
  bool matched = false;
  size_t start = 0;
  size_t end = 0;
};

/// One match: group 0 is the whole match, then every capture group of the pattern (unmatched
/// optional groups have `matched` false).
struct RegexMatch {
  std::vector<RegexGroup> groups;

  size_t start() const { return groups[0].start; }
  size_t end() const { return groups[0].end; }
  /// The text of group `index` within `subject`; empty when it did not take part.
  std::string_view group(std::string_view subject, size_t index) const;
};

/// Compiles `pattern` (inline flags such as "(?i)" and "(?m)" apply). Error: "regex parse
/// error: {message} at offset {n}".
Regex compile_regex(std::string_view pattern);

/// The first match that starts at or after byte `from`, or none. Subjects that are not valid
/// UTF-8 are searched too; no match spans an invalid sequence.
std::optional<RegexMatch> regex_find(const Regex& regex, std::string_view subject,
                                     size_t from = 0);

/// Every non-overlapping match in order of position, each search going on after the end of the
/// previous match. After an empty match the next one may not be empty at the same position.
std::vector<RegexMatch> regex_find_all(const Regex& regex, std::string_view subject);

}  // namespace tolvex::common
