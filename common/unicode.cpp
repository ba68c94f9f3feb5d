#include "common/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>

namespace tolvex::common {

namespace {

std::string convert(std::string_view text, bool upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // The root locale gives the language-neutral mappings (no Turkish dotless i rules).
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) { return convert(text, false); }
std::string to_upper_unicode(std::string_view text) { return convert(text, true); }

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

std::string_view trim_unicode(std::string_view text) {
  // The common case, text that starts and ends with a visible ASCII character, needs no
  // decoding (the ASCII white space characters are tab to carriage return and the blank).
  auto visible_ascii = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u != ' ' && !(u >= '\t' && u <= '\r');
  };
  if (text.empty() || (visible_ascii(text.front()) && visible_ascii(text.back()))) return text;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace tolvex::common

namespace tolvex::common {

std::string strip_terminal_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  // Skips a control string (OSC, DCS, APC, PM, SOS) up to its terminator: BEL, ESC \ or ST.
  auto skip_string = [&](size_t from) {
    size_t j = from;
    while (j < n) {
      unsigned char c = static_cast<unsigned char>(text[j]);
      if (c == 0x07) return j + 1;
      if (c == 0x1B && j + 1 < n && text[j + 1] == '\\') return j + 2;
      if (c == 0xC2 && j + 1 < n && static_cast<unsigned char>(text[j + 1]) == 0x9C) return j + 2;
      ++j;
    }
    return n;
  };
  // Skips CSI parameters and intermediates up to and including the final byte.
  auto skip_csi = [&](size_t from) {
    size_t j = from;
    while (j < n) {
      unsigned char c = static_cast<unsigned char>(text[j]);
      if (c >= 0x40 && c <= 0x7E) return j + 1;
      if (c < 0x20 || c > 0x3F) return j;  // malformed: stop without eating the byte
      ++j;
    }
    return n;
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B) {
      if (i + 1 >= n) {
        ++i;
        continue;
      }
      char next = text[i + 1];
      if (next == '[') {
        i = skip_csi(i + 2);
      } else if (next == ']' || next == 'P' || next == '_' || next == '^' || next == 'X') {
        i = skip_string(i + 2);
      } else {
        i += 2;
      }
      continue;
    }
    if (c == 0xC2 && i + 1 < n) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        if (d == 0x9B) {
          i = skip_csi(i + 2);
        } else if (d == 0x9D || d == 0x90 || d == 0x9F || d == 0x9E || d == 0x98) {
          i = skip_string(i + 2);
        } else {
          i += 2;
        }
        continue;
      }
    }
    if (c == '\r') {
      if (i + 1 < n && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      out.push_back('\n');
      ++i;
      continue;
    }
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

}  // namespace tolvex::common
