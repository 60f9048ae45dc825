// The kernel formatter: vsnprintf and snprintf. printf, fprintf and the
// logger format through it.
//
// A conversion is "%", flags ("-", "0", "+"), a width (digits or "*"), a
// precision ("." then digits or "*"), a length ("l" 32-bit, "ll" and "z"
// 64-bit, none 32-bit) and one of d u x X p s f %. Any other conversion
// character prints nothing and takes no argument. Characters are stored one
// at a time while one byte is left for the terminator; once the buffer is
// full formatting stops, and the result is the number of characters stored.
#include "drevalcore/rt/rt.h"

namespace rt {
namespace {

struct Out {
  char* buf;
  uint64_t size;
  uint64_t count;
  bool full;
};

bool put(Out& o, char c) {
  if (o.full) return false;
  if (o.count + 1 < o.size) {
    o.buf[o.count++] = c;
    return true;
  }
  o.full = true;
  return false;
}

void put_repeat(Out& o, char c, int64_t n) {
  for (; n > 0; n--)
    if (!put(o, c)) return;
}

void put_text(Out& o, const char* s, uint64_t n) {
  for (uint64_t i = 0; i < n; i++)
    if (!put(o, s[i])) return;
}

struct Conversion {
  bool left;
  bool zero;
  bool plus;
  int64_t width;
  int64_t precision;  // -1: none given
  bool wide;          // 64-bit integer argument
};

// Puts prefix and body into a field of the conversion's width. The prefix (a sign
// or "0x") goes out whole or not at all; numeric fields may be padded with
// zeros between prefix and body.
template <typename Body>
void put_field(Out& o, const Conversion& sp, const char* prefix, uint64_t prefix_len,
               uint64_t body_len, bool numeric, Body body) {
  const int64_t pad = sp.width - static_cast<int64_t>(prefix_len + body_len);
  const bool zeros = numeric && sp.zero && !sp.left;
  if (!sp.left && !zeros) put_repeat(o, ' ', pad);
  if (prefix_len) {
    if (o.full || o.count + prefix_len >= o.size) {
      o.full = true;
      return;
    }
    put_text(o, prefix, prefix_len);
  }
  if (zeros) put_repeat(o, '0', pad);
  body();
  if (sp.left) put_repeat(o, ' ', pad);
}

// Digits of v in base 10 or 16, most significant first; returns their count.
uint32_t unsigned_digits(uint64_t v, uint32_t base, bool upper, char out[20]) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char rev[20];
  uint32_t n = 0;
  do {
    rev[n++] = set[v % base];
    v /= base;
  } while (v);
  for (uint32_t i = 0; i < n; i++) out[i] = rev[n - 1 - i];
  return n;
}

void put_number(Out& o, const Conversion& sp, const char* prefix, uint64_t prefix_len, uint64_t magnitude,
                uint32_t base, bool upper) {
  char digits[20];
  const uint32_t n = unsigned_digits(magnitude, base, upper, digits);
  put_field(o, sp, prefix, prefix_len, n, true, [&] { put_text(o, digits, n); });
}

// Decimal digits of an integer-valued double of at least 2^64, exactly:
// the mantissa shifted into a 1056-bit number that is divided by 10 until
// nothing is left. Returns the digit count (at most 309).
uint32_t big_double_digits(uint64_t bits, char out[320]) {
  uint32_t w[33] = {};
  const uint64_t mant = (bits & ((1ull << 52) - 1)) | (1ull << 52);
  const uint32_t e = static_cast<uint32_t>((bits >> 52) & 0x7ff) - 1075;  // 12..971
  const uint32_t word = e / 32, sh = e % 32;
  const uint64_t lo = mant << sh;
  const uint64_t hi = sh ? mant >> (64 - sh) : 0;
  w[word] = static_cast<uint32_t>(lo);
  w[word + 1] = static_cast<uint32_t>(lo >> 32);
  w[word + 2] = static_cast<uint32_t>(hi);
  int32_t top = static_cast<int32_t>(word) + 2;
  char rev[320];
  uint32_t n = 0;
  while (top >= 0) {
    uint64_t rem = 0;
    for (int32_t i = top; i >= 0; i--) {
      const uint64_t cur = (rem << 32) | w[i];
      w[i] = static_cast<uint32_t>(cur / 10);
      rem = cur % 10;
    }
    rev[n++] = static_cast<char>('0' + rem);
    while (top >= 0 && w[top] == 0) top--;
  }
  for (uint32_t i = 0; i < n; i++) out[i] = rev[n - 1 - i];
  return n;
}

void put_double(Out& o, const Conversion& sp, double v) {
  const bool negative = v < 0;
  const char* prefix = negative ? "-" : (sp.plus ? "+" : "");
  const uint64_t prefix_len = (negative || sp.plus) ? 1 : 0;
  const uint64_t bits = __builtin_bit_cast(uint64_t, v);
  const uint32_t exponent = static_cast<uint32_t>((bits >> 52) & 0x7ff);
  if (exponent == 0x7ff) {  // infinity or NaN: no digits to give
    const char* word = (bits & ((1ull << 52) - 1)) ? "nan" : "inf";
    put_field(o, sp, prefix, prefix_len, 3, false, [&] { put_text(o, word, 3); });
    return;
  }
  const double a = negative ? -v : v;
  const int64_t precision = sp.precision < 0 ? 6 : sp.precision;
  // Fraction digits beyond 17 carry no information in a double: they are
  // computed as 17 and filled up with zeros.
  const uint32_t computed = precision > 17 ? 17 : static_cast<uint32_t>(precision);
  uint64_t scale = 1;
  for (uint32_t i = 0; i < computed; i++) scale *= 10;

  char int_digits[320];
  uint32_t int_len;
  uint64_t frac = 0;
  if (a < 18446744073709551616.0) {
    uint64_t ip = static_cast<uint64_t>(a);
    const double rest = a - static_cast<double>(ip);  // exact below 2^53, 0 above
    frac = static_cast<uint64_t>(rest * static_cast<double>(scale) + 0.5);
    if (frac >= scale) {  // rounding carried into the integer part
      frac -= scale;
      ip++;
    }
    int_len = unsigned_digits(ip, 10, false, int_digits);
  } else {
    int_len = big_double_digits(bits, int_digits);
  }
  char frac_digits[17];
  for (uint32_t i = computed; i > 0; i--) {
    frac_digits[i - 1] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  const uint64_t body_len = int_len + (precision ? 1 + static_cast<uint64_t>(precision) : 0);
  put_field(o, sp, prefix, prefix_len, body_len, true, [&] {
    put_text(o, int_digits, int_len);
    if (!precision) return;
    put(o, '.');
    put_text(o, frac_digits, computed);
    put_repeat(o, '0', precision - computed);
  });
}

void put_string(Out& o, const Conversion& sp, const char* s) {
  if (!s) s = "(null)";
  // With a precision only that many bytes are looked at: the text need not
  // be terminated.
  uint64_t n = 0;
  while ((sp.precision < 0 || n < static_cast<uint64_t>(sp.precision)) && s[n]) n++;
  put_field(o, sp, "", 0, n, false, [&] { put_text(o, s, n); });
}

// Reads decimal digits, saturating far above any useful field size.
int64_t read_count(const char*& f) {
  int64_t v = 0;
  for (; *f >= '0' && *f <= '9'; f++) {
    v = v * 10 + (*f - '0');
    if (v > 0x7fffffff) v = 0x7fffffff;
  }
  return v;
}

}  // namespace

int32_t vsnprintf(char* buf, uint64_t size, const char* fmt, va_list args) {
  if (size == 0 || !buf) return 0;
  Out o{buf, size, 0, false};
  const char* f = fmt ? fmt : "";
  while (*f && !o.full) {
    const char c = *f++;
    if (c != '%') {
      put(o, c);
      continue;
    }
    if (*f == 0) {  // a lone "%" at the end is printed as such
      put(o, '%');
      break;
    }
    Conversion sp{false, false, false, 0, -1, false};
    for (;; f++) {
      if (*f == '-') sp.left = true;
      else if (*f == '0') sp.zero = true;
      else if (*f == '+') sp.plus = true;
      else break;
    }
    if (*f == '*') {
      f++;
      const int32_t w = va_arg(args, int32_t);
      if (w < 0) sp.left = true;
      sp.width = w < 0 ? -static_cast<int64_t>(w) : w;
    } else {
      sp.width = read_count(f);
    }
    if (*f == '.') {
      f++;
      if (*f == '*') {
        f++;
        const int32_t p = va_arg(args, int32_t);
        sp.precision = p < 0 ? -1 : p;
      } else {
        sp.precision = read_count(f);
      }
    }
    if (*f == 'l') {
      f++;
      if (*f == 'l') {
        f++;
        sp.wide = true;
      }
    } else if (*f == 'z') {
      f++;
      sp.wide = true;
    }
    const char conv = *f;
    if (conv == 0) break;
    f++;
    switch (conv) {
      case 'd': {
        const int64_t v = sp.wide ? va_arg(args, int64_t) : va_arg(args, int32_t);
        const bool negative = v < 0;
        const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        const char* prefix = negative ? "-" : (sp.plus ? "+" : "");
        put_number(o, sp, prefix, (negative || sp.plus) ? 1 : 0, magnitude, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const uint64_t v = sp.wide ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
        put_number(o, sp, "", 0, v, conv == 'u' ? 10 : 16, conv == 'X');
        break;
      }
      case 'p': {
        const uint64_t v = reinterpret_cast<uintptr_t>(va_arg(args, const void*));
        put_number(o, sp, "0x", 2, v, 16, false);
        break;
      }
      case 's':
        put_string(o, sp, va_arg(args, const char*));
        break;
      case 'f':
        put_double(o, sp, va_arg(args, double));
        break;
      case '%':
        put(o, '%');
        break;
      default:
        break;  // unknown conversion: nothing printed, nothing consumed
    }
  }
  o.buf[o.count] = 0;
  return static_cast<int32_t>(o.count);
}

int32_t snprintf(char* buf, uint64_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int32_t n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

}  // namespace rt
