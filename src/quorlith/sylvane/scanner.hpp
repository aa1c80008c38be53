// Native matching of the two dump-line patterns on ASCII text, giving the
// same groups as the runtime's regular-expression engine would:
//   leaf:  (\d+):leaf=(.*),cover=(.*)
//   split: (\d+):\[(.*)<(.+)\]\syes=(.*),no=(.*),missing=.*,gain=(.*),cover=(.*)
// Both are matched from the first character. Every `.*` group is greedy, so
// each one ends at the last place that still lets the rest of the pattern
// match; the scanner finds those places from the right. The caller
// guarantees that the text holds no line feed (which `.` would not cross).
#pragma once

#include <cstddef>
#include <string_view>

namespace sylvane::scan {

struct Group {
  std::size_t begin = 0;
  std::size_t end = 0;
};

constexpr std::size_t kNone = std::string_view::npos;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whitespace as the runtime's `\s` and str.strip() see it among ASCII
// characters: \t \n \v \f \r, the four separators \x1c to \x1f, and the blank.
inline bool is_space(char c) {
  return (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f') || c == ' ';
}

inline std::size_t leading_digits(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// Start of the last occurrence of `what` that lies wholly within [from, to).
inline std::size_t last_within(std::string_view s, std::string_view what, std::size_t from,
                               std::size_t to) {
  if (to < from + what.size()) return kNone;
  const std::size_t at = s.substr(0, to).rfind(what);
  return at == kNone || at < from ? kNone : at;
}

struct Leaf {
  Group number, value, cover;
};

inline bool match_leaf(std::string_view s, Leaf& out) {
  const std::size_t digits = leading_digits(s);
  constexpr std::string_view kMarker = ":leaf=";
  if (digits == 0 || s.substr(digits, kMarker.size()) != kMarker) return false;
  const std::size_t value = digits + kMarker.size();
  const std::size_t cover = last_within(s, ",cover=", value, s.size());
  if (cover == kNone) return false;
  out = {{0, digits}, {value, cover}, {cover + 7, s.size()}};
  return true;
}

struct Split {
  Group number, feature, split_value, yes, no, gain, cover;
};

inline bool match_split(std::string_view s, Split& out) {
  const std::size_t digits = leading_digits(s);
  if (digits == 0 || s.substr(digits, 2) != ":[") return false;
  const std::size_t body = digits + 2;
  // The tail ",no=...,missing=...,gain=...,cover=..." from the right: each
  // marker is the last one that leaves room for the markers after it.
  const std::size_t cover = last_within(s, ",cover=", body, s.size());
  if (cover == kNone) return false;
  const std::size_t gain = last_within(s, ",gain=", body, cover);
  if (gain == kNone) return false;
  const std::size_t missing = last_within(s, ",missing=", body, gain);
  if (missing == kNone) return false;
  const std::size_t no = last_within(s, ",no=", body, missing);
  if (no == kNone) return false;
  // The last "]<space>yes=" that ends before ",no=", with a "<" at least two
  // characters before it (the split value takes one character or more).
  constexpr std::string_view kYes = "yes=";
  if (no < body + 7) return false;
  for (std::size_t close = no - 6 + 1; close-- > body + 1;) {
    if (s[close] != ']' || !is_space(s[close + 1]) || s.substr(close + 2, 4) != kYes) continue;
    const std::size_t less = s.substr(0, close - 1).rfind('<');
    if (less == kNone || less < body) return false;
    out = {{0, digits},       {body, less},      {less + 1, close},    {close + 6, no},
           {no + 4, missing}, {gain + 6, cover}, {cover + 7, s.size()}};
    return true;
  }
  return false;
}

}  // namespace sylvane::scan
