// Printf-style formatting with the agent's verbs, so that the fixed message
// texts can be written exactly as documented:
//   %v  a value in its natural text form (durations as 1m30s)
//   %s  a text unchanged
//   %d  a decimal integer
//   %w  the text of a cause error (Errorf keeps the error attached)
//   %q  a double-quoted, escaped text
//   %x  lower-case hexadecimal of a text's bytes or of an integer
//   %%  a percent sign
// Values are rendered through ToText overloads found by argument-dependent
// lookup or below. A verb without an argument renders "%!v(MISSING)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvxia {

// Go-style duration text: "1m30s", "0s", "1.5s", "250ms", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Strict decimal parse of a signed 64-bit integer: optional sign, digits
// only, no blanks, in range. Returns false on anything else.
bool ParseInt64(std::string_view text, int64_t* out);

inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s ? std::string(s) : std::string("<nil>"); }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
inline std::string ToText(char c) { return std::string(1, c); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string ToText(T v) {
  return std::to_string(v);
}
std::string ToText(double v);
template <class Rep, class Period>
std::string ToText(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
// Lists print as "[a b c]".
template <class T>
std::string ToText(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += ToText(v[i]);
  }
  return out + "]";
}

// One rendered argument: its natural text and, for integers, its value.
struct FormatArg {
  std::string text;
  bool is_integer = false;
  int64_t integer = 0;
};

template <class T>
FormatArg MakeFormatArg(const T& v) {
  FormatArg a{ToText(v)};
  if constexpr (std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) {
    a.is_integer = true;
    a.integer = static_cast<int64_t>(v);
  }
  return a;
}

std::string FormatArgs(std::string_view fmt, const FormatArg* args, size_t n);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(fmt, nullptr, 0);
  } else {
    const FormatArg rendered[] = {MakeFormatArg(args)...};
    return FormatArgs(fmt, rendered, sizeof...(A));
  }
}

// Concatenates the arguments' texts.
template <class... A>
std::string Concat(const A&... args) {
  std::string out;
  ((out += ToText(args)), ...);
  return out;
}

}  // namespace orvxia
