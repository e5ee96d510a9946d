/*
 * Formats values as Fortran output edit descriptors do. The single edits each build one field from
 * snprintf, then pad it, drop its optional leading zero or replace it with asterisks when it does
 * not fit. write first parses the format text with Parser into a tree of Node. A Writer then walks
 * that tree, taking items in order, appending fields to the current record and closing records on
 * '/' and at the end. When the tree is used up with items still left, the tail from the last
 * top-level group is rerun (format reversion). A parse error or an item of the wrong kind yields
 * no value.
 */
#include "engine/model/text/fortran_format.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumexa::fortran {
namespace {

// A field too narrow for its value is all asterisks; a negative width gives the empty string.
std::string stars(int w) { return std::string(static_cast<std::size_t>(w > 0 ? w : 0), '*'); }

// Pads with blanks on the left up to w; a text already w long or longer comes back unchanged, not
// cut.
std::string right_justify(const std::string& s, int w) {
  if (static_cast<int>(s.size()) >= w) return s;
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

// Infinities and NaN in a real field of width w, as gfortran writes them.
std::string edit_nonfinite(double value, int w) {
  // NaN needs 3 columns; a narrower field is all stars.
  if (std::isnan(value)) return w < 3 ? stars(w) : right_justify("NaN", w);
  const bool neg = std::signbit(value);
  // "Inf" takes 3 columns and "-Inf" 4; the long spelling is used once it fits, e.g. w = 8 gives
  // "Infinity", while a negative value under w = 7 gives "   -Inf".
  const int need = neg ? 4 : 3;
  if (w < need) return stars(w);
  if (w >= (neg ? 9 : 8)) return right_justify(neg ? "-Infinity" : "Infinity", w);
  return right_justify(neg ? "-Inf" : "Inf", w);
}

// printf into a string of whatever length the conversion needs.
template <class... Args>
std::string print(const char* fmt, Args... args) {
  // The first call, with a null buffer, only measures. The second writes into a buffer one byte
  // larger to hold the terminating NUL, which resize then drops. A failed or empty conversion
  // gives the empty string.
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// |value| rounded to `digits` significant digits (ties to even on the exact binary value):
// the digits and the exponent x such that |value| = 0.d1d2... * 10**x.
void significant_digits(double value, int digits, std::string& out, int& exponent) {
  // %.*e with digits-1 decimals gives d1.d2...e+xx, already rounded. Dropping the point leaves the
  // digit string, and the printed exponent plus 1 is the exponent of the 0.d1d2 form. E.g. 1234.5
  // with 3 digits prints "1.23e+03", giving out "123" and exponent 4.
  const std::string text = print("%.*e", digits - 1, std::fabs(value));
  const std::size_t e = text.find('e');
  out.clear();
  for (std::size_t k = 0; k < e && k < text.size(); ++k)
    if (text[k] != '.') out.push_back(text[k]);
  exponent = e != std::string::npos ? std::atoi(text.c_str() + e + 1) + 1 : 1;
  // Zero prints with exponent 0 in the C form, which would make this 1; zero is given exponent 0
  // instead.
  if (value == 0.0) exponent = 0;
}

// Fits a sign and a body beginning "0." into w characters, dropping the optional zero when short.
std::string fit_number(bool neg, const std::string& body, int w) {
  std::string s = (neg ? "-" : "") + body;
  // w == 0 asks for the minimal width, so the text is returned as built.
  if (w == 0) return s;
  if (static_cast<int>(s.size()) <= w) return right_justify(s, w);
  // When the full text is too long, the zero before the point is dropped. E.g. -0.5 under F4.2 is
  // "-0.50", 5 characters; "-.50" fits.
  if (body.size() >= 2 && body[0] == '0' && body[1] == '.') {
    s = (neg ? "-" : "") + body.substr(1);
    if (static_cast<int>(s.size()) <= w) return s;
  }
  return stars(w);
}

// Builds 10**k as a product of |k| tens, inverted when k is negative.
double power_of_ten(int k) {
  double r = 1.0;
  for (int i = 0; i < (k >= 0 ? k : -k); ++i) r *= 10;
  return k >= 0 ? r : 1.0 / r;
}

}  // namespace

// Digits come out least significant first and are inserted at the front; the do-while also writes
// a single 0 for zero.
std::string edit_i0(int64_t value) {
  // Via unsigned so that the most negative value has a magnitude.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + mag % 10));
    mag /= 10;
  } while (mag != 0);
  return value < 0 ? "-" + digits : digits;
}

// w <= 0 acts as I0. Otherwise a text wider than w becomes stars, e.g. -123 under I3 gives "***".
std::string edit_i(int64_t value, int w) {
  const std::string s = edit_i0(value);
  if (w <= 0) return s;
  if (static_cast<int>(s.size()) > w) return stars(w);
  return right_justify(s, w);
}

std::string edit_f(double value, int w, int d) {
  // A negative d is treated as 0. The '#' flag keeps the point even with no decimals, so 5.0 under
  // F3.0 gives " 5.".
  if (d < 0) d = 0;
  if (!std::isfinite(value)) return edit_nonfinite(value, w);
  // The sign comes from signbit, so a negative value that rounds to zero keeps its minus, e.g.
  // -0.001 under F6.2 gives " -0.00".
  return fit_number(std::signbit(value), print("%#.*f", d, std::fabs(value)), w);
}

std::string edit_e(double value, int w, int d, int e) {
  if (!std::isfinite(value)) return edit_nonfinite(value, w);
  // At least one significant digit is needed; with d below 1 the field is stars.
  if (d < 1) return stars(w);
  std::string digits;
  int x = 0;
  significant_digits(value, d, digits, x);
  std::string exp;
  const int ax = x < 0 ? -x : x;
  const char sign = x < 0 ? '-' : '+';
  // An exponent width e zero-pads the exponent to e digits, and the field is stars if the exponent
  // needs more. Without e, exponents up to 99 are written E+dd. From 100 to 999 the E is dropped
  // to keep four characters, e.g. 1.5e-150 under E12.4 gives "  0.1500-149". Larger exponents give
  // stars.
  if (e > 0) {
    const std::string ed = edit_i0(ax);
    if (static_cast<int>(ed.size()) > e) return stars(w);
    exp = std::string("E") + sign + std::string(static_cast<std::size_t>(e) - ed.size(), '0') + ed;
  } else if (ax <= 99) {
    exp = std::string("E") + sign + (ax < 10 ? "0" : "") + edit_i0(ax);
  } else if (ax <= 999) {
    exp = std::string(1, sign) + edit_i0(ax);
  } else {
    return stars(w);
  }
  // E.g. 1234.5 under E10.3 gives digits 123 and exponent 4, so the body "0.123E+04" is
  // right-justified to " 0.123E+04".
  return fit_number(std::signbit(value), "0." + digits + exp, w);
}

namespace {

// Gw.d[Ee]. The magnitude class is decided in double arithmetic against the boundaries
// 10**(k-1) * (1 - 0.5 / 10**d), as gfortran does, so that values a rounding step below a
// boundary switch form exactly where gfortran switches (99999.95 under G22.6 is 100000.).
std::string edit_g_with(double value, int w, int d, int e) {
  if (!std::isfinite(value)) return edit_nonfinite(value, w);
  // With no digit count there is no F form; the E edit then writes stars.
  if (d < 1) return edit_e(value, w, d, e);
  const double m = std::fabs(value);
  const double exp_d = power_of_ten(d);
  const double r_sc = 1 - 0.5 / exp_d;
  volatile double temp = 0.1 * r_sc;
  // 0.1 * r_sc is the lower bound of the F range. A magnitude below it goes to E form, and so does
  // one with m >= 10**d - 0.5, which would round to d+1 digits. volatile makes the comparisons see
  // a product stored as a double.
  if (m > 0.0 && (m < temp || 0.5 >= exp_d - m)) return edit_e(value, w, d, e);
  // The F form leaves npad trailing blanks where an exponent would stand: 4 without Ee, e+2 with
  // it. npad is capped at w-1 so F keeps at least one column.
  int npad = e <= 0 ? 4 : e + 2;
  if (npad >= w) npad = w - 1;
  const std::string pad(static_cast<std::size_t>(npad > 0 ? npad : 0), ' ');
  // Zero is written with d-1 decimals, e.g. 0.0 under G12.5 becomes "  0.0000" under F8.4, then
  // four blanks.
  if (m == 0.0) return edit_f(value, w - npad, d - 1) + pad;
  // Binary search for the decade: temp(mid - 1) <= m < temp(mid) leaves d + 1 - mid decimals.
  int mid = 0, low = 0, high = d + 1, lbound = 0, ubound = d + 1;
  // E.g. 123.456 under G12.5, where temp(k) = 10**(k-1) * 0.999995. mid 3 gives 99.9995, below m.
  // mid 5 gives 9999.95, above m. mid 4 gives 999.995, above m, and since ubound = lbound + 1 the
  // loop stops. That leaves 5+1-4 = 2 decimals: "  123.46" plus four blanks.
  while (low <= high) {
    mid = (low + high) / 2;
    temp = power_of_ten(mid - 1) * r_sc;
    if (m < temp) {
      ubound = mid;
      if (ubound == lbound + 1) break;
      high = mid - 1;
    } else if (m > temp) {
      lbound = mid;
      if (ubound == lbound + 1) {
        ++mid;
        break;
      }
      low = mid + 1;
    } else {
      // A magnitude exactly on a boundary takes the upper decade.
      ++mid;
      break;
    }
  }
  return edit_f(value, w - npad, d + 1 - mid) + pad;
}

}  // namespace

std::string edit_g(double value, int w, int d) { return edit_g_with(value, w, d, 0); }

// Any negative w writes the text in full. w == 0 gives the empty string, since the cut branch
// keeps the first 0 characters.
std::string edit_a(std::string_view text, int w) {
  if (w < 0) return std::string(text);
  if (static_cast<int>(text.size()) >= w) return std::string(text.substr(0, static_cast<std::size_t>(w)));
  return std::string(static_cast<std::size_t>(w) - text.size(), ' ') + std::string(text);
}

std::string edit_l(bool value, int w) {
  // A width below 1 writes nothing; L3 of true is "  T".
  if (w < 1) return std::string();
  return std::string(static_cast<std::size_t>(w) - 1, ' ') + (value ? "T" : "F");
}

// ---- format texts --------------------------------------------------------------------------
namespace {

// One parsed format item; kind decides which fields matter. repeat is its count. letter, w, d, e
// and m hold a data descriptor, with -1 meaning absent and e 0 meaning no exponent width; m is I's
// minimum digit count. w also holds the X count, literal the quoted text, and children a group's
// items.
struct Node {
  enum Kind { kData, kBlank, kLiteral, kColon, kSlash, kGroup } kind = kData;
  int repeat = 1;
  char letter = 0;  // I F E G A L
  int w = -1, d = -1, e = 0, m = -1;
  std::string literal;
  std::vector<Node> children;
};

// Recursive descent over the text with one cursor, pos_. Every reader skips blanks and tabs first,
// and peek upper-cases, so descriptor letters match in either case. Any false return fails the
// whole parse, and callers then use no part of the tree.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool parse(std::vector<Node>& top) {
    skip();
    if (!take('(')) return false;
    if (!list(top)) return false;
    skip();
    // The text must be a single parenthesized list with only blanks after it.
    return pos_ == s_.size();
  }

 private:
  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool take(char c) {
    skip();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char peek() {
    skip();
    return pos_ < s_.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(s_[pos_]))) : '\0';
  }
  // Reads digits only, with no sign. A value above 100000000 fails rather than overflowing, which
  // keeps widths and counts within int.
  bool number(int& out) {
    skip();
    if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) return false;
    long v = 0;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      v = v * 10 + (s_[pos_] - '0');
      if (v > 100000000) return false;
      ++pos_;
    }
    out = static_cast<int>(v);
    return true;
  }

  // Items up to and including the closing parenthesis of the list.
  bool list(std::vector<Node>& out) {
    // Nesting deeper than 50 fails, bounding the recursion.
    if (++depth_ > 50) return false;
    // After ",": an item must come; after an item: a separator; after "/" or ":": either;
    // after "(": an item or the closing parenthesis.
    enum { kItem, kSeparator, kEither, kOpen } expect = kOpen;
    for (;;) {
      const char c = peek();
      if (c == '\0') return false;
      if (c == ')') {
        ++pos_;
        --depth_;
        // A list may close after an item, '/' or ':', or right after '(' (an empty group), but not
        // after a trailing comma.
        return expect != kItem;
      }
      if (c == ',') {
        if (expect == kItem || expect == kOpen) return false;
        ++pos_;
        expect = kItem;
        continue;
      }
      // '/' and ':' serve as both item and separator, so "(I5/I5)" needs no commas. A counted
      // slash such as "2/" goes through item instead.
      if (c == '/' || c == ':') {
        ++pos_;
        Node n;
        n.kind = c == '/' ? Node::kSlash : Node::kColon;
        out.push_back(n);
        expect = kEither;
        continue;
      }
      // Two items with no separator between them, as in "(I5 I5)", fail.
      if (expect == kSeparator) return false;
      Node n;
      if (!item(n)) return false;
      out.push_back(std::move(n));
      expect = kSeparator;
    }
  }

  bool item(Node& n) {
    int count = -1;
    // count stays -1 when no repeat count is given, which lets a literal refuse one; an explicit 0
    // fails for groups, slashes and data, and gives 0 blanks for X.
    if (std::isdigit(static_cast<unsigned char>(peek()))) {
      if (!number(count)) return false;
    }
    const char c = peek();
    if (c == '(') {
      ++pos_;
      n.kind = Node::kGroup;
      n.repeat = count < 0 ? 1 : count;
      return n.repeat >= 1 && list(n.children);
    }
    // A doubled quote stands for one quote, e.g. 'it''s' gives it's; a quote with no closing
    // partner fails.
    if (c == '\'' || c == '"') {
      if (count >= 0) return false;
      n.kind = Node::kLiteral;
      const char q = s_[pos_++];
      for (;;) {
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == q) {
          if (pos_ + 1 < s_.size() && s_[pos_ + 1] == q) {
            n.literal.push_back(q);
            pos_ += 2;
            continue;
          }
          ++pos_;
          return true;
        }
        n.literal.push_back(s_[pos_++]);
      }
    }
    if (c == 'X') {
      ++pos_;
      n.kind = Node::kBlank;
      // nX is n blanks, or 1 when the count is absent.
      n.w = count < 0 ? 1 : count;
      return true;
    }
    if (c == '/') {
      ++pos_;
      n.kind = Node::kSlash;
      n.repeat = count < 0 ? 1 : count;
      return n.repeat >= 1;
    }
    // c came from peek, so a lower-case descriptor is stored as its upper-case letter, and the
    // switches here and in Writer test upper case only.
    if (c != 'I' && c != 'F' && c != 'E' && c != 'G' && c != 'A' && c != 'L') return false;
    ++pos_;
    n.kind = Node::kData;
    n.letter = c;
    n.repeat = count < 0 ? 1 : count;
    if (n.repeat < 1) return false;
    // Descriptor digits follow without blanks in practice; blanks are insignificant anyway.
    const bool has_w = number(n.w);
    switch (c) {
      case 'A':
        // A alone takes the text's own width; Aw needs w of at least 1.
        if (has_w && n.w < 1) return false;
        return true;
      case 'I':
        if (!has_w) return false;
        if (take('.')) {
          // Iw.m requires m <= w unless w is 0 (I0.m).
          if (!number(n.m) || (n.w > 0 && n.m > n.w)) return false;
        }
        return true;
      case 'L':
        return has_w && n.w >= 1;
      case 'F':
        // F needs both w and d; w may be 0.
        return has_w && take('.') && number(n.d);
      case 'E':
      case 'G':
        // E and G need w >= 1 and d; an optional trailing Ee needs e >= 1.
        if (!has_w || n.w < 1 || !take('.') || !number(n.d)) return false;
        if (peek() == 'E') {
          ++pos_;
          if (!number(n.e) || n.e < 1) return false;
        }
        return true;
      default:
        return false;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Searches the nodes and all nested groups for a data descriptor.
bool has_data(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (n.kind == Node::kData) return true;
    if (n.kind == Node::kGroup && has_data(n.children)) return true;
  }
  return false;
}

// Walks the tree against the items. next_ indexes the next item, line_ is the record being built,
// out_ holds the finished records, and pending_ counts X blanks not yet written. stop_ is set when
// a data descriptor or ':' finds no items left, failed_ on a kind mismatch; either one ends every
// loop.
class Writer {
 public:
  explicit Writer(const std::vector<Item>& items) : items_(items) {}

  void list(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      if (stop_ || failed_) return;
      switch (n.kind) {
        case Node::kData:
          for (int r = 0; r < n.repeat && !stop_ && !failed_; ++r) data(n);
          break;
        case Node::kBlank:
          // X blanks are held back and written only before the next field or literal, so X at the
          // end of a record adds nothing.
          pending_ += static_cast<std::size_t>(n.w);
          break;
        case Node::kLiteral:
          put(n.literal);
          break;
        case Node::kColon:
          // With the items used up, ':' ends output, so a literal after it is not written.
          if (next_ >= items_.size()) stop_ = true;
          break;
        case Node::kSlash:
          // Each '/' ends the current record, so 3/ closes three records, the last two empty.
          for (int r = 0; r < n.repeat; ++r) end_record();
          break;
        case Node::kGroup:
          group(n);
          break;
      }
    }
  }
  void group(const Node& g) {
    for (int r = 0; r < g.repeat && !stop_ && !failed_; ++r) list(g.children);
  }
  bool exhausted() const { return next_ >= items_.size(); }
  std::size_t consumed() const { return next_; }
  bool failed() const { return failed_; }
  bool stopped() const { return stop_; }
  void end_record() {
    // The line is appended even when empty; blanks from a trailing X are dropped.
    out_ += line_;
    out_ += '\n';
    line_.clear();
    pending_ = 0;
  }
  std::string finish() {
    // Closing the last record means the result always ends with '\n'; "()" with no items gives
    // just "\n".
    end_record();
    return std::move(out_);
  }

 private:
  void put(const std::string& s) {
    line_.append(pending_, ' ');
    pending_ = 0;
    line_ += s;
  }
  void data(const Node& n) {
    // Running out of items stops output rather than failing, e.g. (3I5) with two items writes two
    // fields and stops.
    if (next_ >= items_.size()) {
      stop_ = true;
      return;
    }
    const Item& it = items_[next_];
    std::string s;
    switch (n.letter) {
      case 'I':
        if (it.kind() != Item::Kind::kInteger) return fail();
        s = edit_i(it.integer(), n.w);
        // Iw.m: when the plain field fits, it is rebuilt with at least m digits; stars stay stars.
        if (n.m > 0 && s.find('*') == std::string::npos) s = min_digits(it.integer(), n.w, n.m);
        break;
      case 'F':
        if (it.kind() != Item::Kind::kReal) return fail();
        s = edit_f(it.real(), n.w, n.d);
        break;
      case 'E':
        if (it.kind() != Item::Kind::kReal) return fail();
        s = edit_e(it.real(), n.w, n.d, n.e);
        break;
      case 'G':
        // G takes any kind: reals by the G rules, integers as Iw, logicals as Lw, and text as Aw.
        if (it.kind() == Item::Kind::kReal) {
          s = edit_g_with(it.real(), n.w, n.d, n.e);
        } else if (it.kind() == Item::Kind::kInteger) {
          s = edit_i(it.integer(), n.w);
        } else if (it.kind() == Item::Kind::kLogical) {
          s = edit_l(it.logical(), n.w);
        } else {
          s = edit_a(it.text(), n.w);
        }
        break;
      case 'A':
        if (it.kind() != Item::Kind::kText) return fail();
        s = edit_a(it.text(), n.w);
        break;
      case 'L':
        if (it.kind() != Item::Kind::kLogical) return fail();
        s = edit_l(it.logical(), n.w);
        break;
      default:
        return fail();
    }
    ++next_;
    put(s);
  }
  // Zero-pads the magnitude to m digits and puts the sign back, e.g. -7 under I5.3 gives " -007".
  static std::string min_digits(int64_t v, int w, int m) {
    std::string digits = edit_i0(v);
    if (!digits.empty() && digits[0] == '-') digits.erase(0, 1);
    if (static_cast<int>(digits.size()) < m) digits.insert(0, static_cast<std::size_t>(m) - digits.size(), '0');
    if (v == 0 && m == 0) digits.clear();
    const std::string s = (v < 0 ? "-" : "") + digits;
    if (w == 0) return s;
    return static_cast<int>(s.size()) > w ? stars(w) : right_justify(s, w);
  }
  void fail() { failed_ = true; }

  const std::vector<Item>& items_;
  std::size_t next_ = 0;
  std::string line_;
  std::string out_;
  std::size_t pending_ = 0;
  bool stop_ = false;
  bool failed_ = false;
};

}  // namespace

bool valid_format(std::string_view format) {
  std::vector<Node> top;
  // Parses into a scratch tree that is then discarded.
  return Parser(format).parse(top);
}

std::optional<std::string> write(std::string_view format, const std::vector<Item>& items) {
  std::vector<Node> top;
  if (!Parser(format).parse(top)) return std::nullopt;
  Writer w(items);
  w.list(top);
  if (w.failed()) return std::nullopt;
  if (!w.stopped() && !w.exhausted()) {
    // Format reversion: resume at the last group of the outer list (with its repeat count), else
    // at the start, and run on to the end.
    std::size_t from = 0;
    for (std::size_t k = 0; k < top.size(); ++k)
      if (top[k].kind == Node::kGroup) from = k;
    const std::vector<Node> tail(top.begin() + static_cast<std::ptrdiff_t>(from), top.end());
    // A tail with no data descriptor would never use up the items, so the write fails instead.
    if (!has_data(tail)) return std::nullopt;
    // Each pass starts a new record, e.g. "(I3)" with three items gives three lines of one field
    // each.
    while (!w.stopped() && !w.exhausted() && !w.failed()) {
      w.end_record();
      w.list(tail);
    }
    if (w.failed()) return std::nullopt;
  }
  return w.finish();
}

}  // namespace lumexa::fortran
