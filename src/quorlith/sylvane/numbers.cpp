// Number conversions of dump texts, exactly as int() and float() give them.
#include "numbers.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace sylvane {

using pyext::Ref;

namespace {

// [-] digits [. digits] [(e|E) [+|-] digits], or with no digits before the
// point but some after it.
bool plain_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t whole = scan::leading_digits(s.substr(i));
  i += whole;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = scan::leading_digits(s.substr(i));
    i += fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent = scan::leading_digits(s.substr(i));
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

// A plain decimal of at most 15 significant digits scaled by a power of ten
// up to 10^22 either way: both are exact doubles, so one multiplication or
// division gives the correctly rounded value. False for any other text.
bool short_decimal(std::string_view s, double& out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int kMaxPower = 22;
  constexpr int kMaxDigits = 15;
  std::size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int digits = 0;  // significant ones, from the first that is not 0
  int power = 0;
  bool any = false;
  bool fraction = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !fraction) {
      fraction = true;
      continue;
    }
    if (!scan::is_digit(s[i])) break;
    any = true;
    if (fraction) --power;
    if (mantissa == 0 && s[i] == '0') continue;
    if (++digits > kMaxDigits) return false;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  if (!any) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool down = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t first = i;
    int exponent = 0;
    for (; i < s.size() && scan::is_digit(s[i]); ++i) {
      if (exponent > 1000) return false;
      exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == first) return false;
    power += down ? -exponent : exponent;
  }
  if (i != s.size() || power < -kMaxPower || power > kMaxPower) return false;
  const auto value = static_cast<double>(mantissa);
  const double scaled = power < 0 ? value / kPowers[-power] : value * kPowers[power];
  out = negative ? -scaled : scaled;
  return true;
}

}  // namespace

Ref int_of(const Chars& line, scan::Group group) {
  const std::string_view digits = line.view(group);
  if (!digits.empty() && digits.size() <= 18 && scan::leading_digits(digits) == digits.size()) {
    long long value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return Ref::steal(PyLong_FromLongLong(value));
  }
  Ref text = line.piece(group);
  return text ? int_of(text.get()) : nullptr;
}

Ref float_of(const Chars& line, scan::Group group) {
  const std::string_view text = line.view(group);
  if (double value = 0.0; short_decimal(text, value)) return Ref::steal(PyFloat_FromDouble(value));
  if (plain_decimal(text)) {
    double value = 0.0;
    // Correctly rounded, as the runtime's conversion is; out-of-range
    // values are left to the runtime.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) {
      return Ref::steal(PyFloat_FromDouble(value));
    }
  }
  Ref piece = line.piece(group);
  return piece ? float_of(piece.get()) : nullptr;
}

}  // namespace sylvane
