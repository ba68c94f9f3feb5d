#pragma once

#include <string>
#include <string_view>

#include "common/value.hpp"

namespace tolvex::common {

/// Parses a TOML document into a document tree (read it with Dialect::Toml). Values keep
/// their TOML types and source positions; the members of every table are put in the order
/// in which their keys first stand in the text, since the record reader reports errors in
/// file order. A key defined twice in one table is refused here, before any record is read,
/// with "duplicate key `{}` in table `{}`" or "duplicate key `{}` in document root". Every
/// error is thrown as Error whose text is `toml_error_text` of the parser's message; pass
/// `excerpt` false to leave the source line out (for texts that may hold secrets).
Value parse_toml(std::string_view text, bool excerpt = true);

/// The text of an error found at `pos` of a TOML source: the line
/// "TOML parse error at line L, column C", an excerpt of the offending line with a caret
/// under the column (unless `excerpt` is false), and the message. Without a known position
/// only the message is given.
std::string toml_error_text(std::string_view source, Position pos, std::string_view message,
                            bool excerpt = true);

}  // namespace tolvex::common
