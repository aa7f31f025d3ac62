/*
 * Renders values as text for messages and parses decimal integers strictly. Sprintf turns each
 * argument into a FormatArg first, so FormatArgs only walks the format, pairing verbs with ready
 * texts from left to right. Only the quoting and hex verbs transform an argument further.
 * FormatDuration supplies the text of durations and shares no state with the rest.
 */
#include "base/format.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace orvxia {
namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed, as Go does.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  // Digits come off the right end, and print latches at the first nonzero one, so only trailing
  // zeros vanish. With v = 1500 and prec = 3 both zeros are dropped, 5 is kept and v ends as 1,
  // giving "1.5".
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  out += std::to_string(v);
  if (print) out += "." + frac;
}

std::string QuoteText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become two hex digits, such as \x01; bytes from 0x80 up pass through
        // unchanged.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A negative integer shows its 64-bit two's complement, so -1 gives sixteen f digits; a text gives
// two digits per byte, so "AB" gives "4142".
std::string HexText(const FormatArg& a) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  if (a.is_integer) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.integer));
    return buf;
  }
  for (unsigned char c : a.text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating the lowest int64_t directly would overflow, so one is added before negating and again
  // after the cast.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest fitting unit among ns, µs, ms.
    int prec = 0;
    const char* unit = "ns";
    if (u >= 1000000ULL) {
      prec = 6;
      unit = "ms";
    } else if (u >= 1000ULL) {
      prec = 3;
      unit = "\u00b5s";
    }
    AppendFraction(out, u, prec);
    out += unit;
  } else {
    uint64_t secs = u / 1000000000ULL;
    const uint64_t frac = u % 1000000000ULL;
    const uint64_t hours = secs / 3600;
    const uint64_t mins = (secs / 60) % 60;
    secs %= 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Zero minutes are kept once hours are shown, as in "2h0m0s".
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    // For 90.5 s, secs is 30 and frac 500000000, which print as "30.5" after "1m".
    AppendFraction(out, secs * 1000000000ULL + frac, 9);
    out += "s";
  }
  return neg ? "-" + out : out;
}

bool ParseInt64(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  std::string_view digits = text;
  bool neg = false;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  uint64_t v = 0;
  // The negative range reaches one further than the positive.
  const uint64_t limit = neg ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                             : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. For 9223372036854775808, the last step compares
    // 922337203685477580 with 922337203685477579 and refuses it; with a minus sign both are equal
    // and it passes.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string ToText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

std::string FormatArgs(std::string_view fmt, const FormatArg* args, size_t n) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    // A lone percent sign at the end is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'q': out += QuoteText(a.text); break;
      case 'x': out += HexText(a); break;
      default: out += a.text; break;  // v, s, d, w
    }
  }
  // Surplus arguments stay visible: "%v" with 1 and 2 gives "1%!(EXTRA 2)".
  if (next < n) {
    out += "%!(EXTRA";
    for (; next < n; ++next) out += " " + args[next].text;
    out += ")";
  }
  return out;
}

}  // namespace orvxia
