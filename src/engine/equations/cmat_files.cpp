/*
 * Writes the assembled coefficient matrix in three forms (C, Cp and Ca) and the equation order,
 * either as formatted text or as length-framed little-endian binary records, each to a file named
 * from a stem, a tag and an extension. Equation 1 holds the response, so every written index is
 * the equation number less one, and for C and Cp the response column goes to a companion
 * right-hand-side file. Dense rows 2..min(ndense, n) are read from the store's square part, and
 * sparse rows from chained or keyed positions in its value arrays. Each handle is owned by an
 * OutFile; after a failed write, close deletes the file and reports once.
 */
#include "engine/equations/cmat_files.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/text/fortran_format.h"
#include "engine/model/text/listings.h"
#include "engine/model/state/fit_context.h"

namespace mme {

namespace {

// Pairs or values per binary record before a new record begins; a row with 1250 pairs becomes
// records of 1000 and 250.
constexpr int32_t kPerRecord = 1000;

// D32.16: the E form with the exponent letter D (a three-digit exponent has no letter).
std::string value_field(double v) {
  std::string s = lumexa::fortran::edit_e(v, 32, 16);
  const std::size_t k = s.find('E');
  // Only the first E is replaced; a field whose exponent needs three digits has no letter and
  // stays as it is.
  if (k != std::string::npos) s[k] = 'D';
  return s;
}

// Sparse elements show their single-precision value.
double sparse_value(double v) { return static_cast<double>(static_cast<float>(v)); }

// One output file: framed binary records or text lines. Failures are remembered, reported once
// on close, and the partial file is removed.
class OutFile {
 public:
  // The chosen name is reported at level 1 before any open, so it appears even when the open is
  // refused; a blank root or extension falls back to the defaults of cmat_file_name.
  OutFile(lumexa::FitContext& ctx, std::string_view tag, bool binary) : err_(ctx.einfo), binary_(binary) {
    const lumexa::FitContext::Ecode& ec = ctx.ecode;
    const bool root_set = !ec.cmat_root.blank();
    const bool ext_set = !ec.cmat_ext.blank();
    const std::string_view ext = ext_set ? ec.cmat_ext.str() : std::string_view();
    name_ = cmat_file_name(tag, root_set ? ec.cmat_root.str() : std::string_view(), ext, binary);
    w6verror(err_, std::string(lumexa::trim_right(tag)) + " file is " + name_, 1);
    // The extension must not lead out of the directory the user's stem names.
    const bool unsafe = ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos ||
                        name_.find('\0') != std::string::npos;
    // When the name is refused, f_ stays null, so ok() is false and the same could-not-open
    // message is given as for a failed fopen.
    if (!unsafe) f_ = std::fopen(name_.c_str(), "wb");
    if (f_ == nullptr) w6verror(err_, "Could not open file " + name_ + " for writing", 2);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() { close(); }

  // Writers test this once after construction; later write failures are caught by put and surface
  // only in close.
  bool ok() const { return f_ != nullptr && !failed_; }
  bool binary() const { return binary_; }

  // Closes and removes the file: its companion could not be written.
  void discard() {
    // Setting failed_ while f_ becomes null makes the destructor's close return at once, so a
    // discarded file gives no failure message.
    failed_ = true;
    if (f_ != nullptr) std::fclose(f_);
    f_ = nullptr;
    std::remove(name_.c_str());
  }

  void close() {
    if (f_ == nullptr) return;
    // A pending binary record is framed and written before closing, so callers need not flush the
    // last one.
    flush_record();
    if (std::fclose(f_) != 0) failed_ = true;
    f_ = nullptr;
    // A short write at any earlier point, or a failing fclose, removes the partial file and gives
    // one level-2 message.
    if (failed_) {
      std::remove(name_.c_str());
      w6verror(err_, "Failed writing file " + name_, 2);
    }
  }

  // Binary records are gathered whole, then framed by their length.
  void int32(int32_t v) {
    // Bytes go least significant first whatever the host order; -1 becomes FF FF FF FF.
    const uint32_t u = static_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) rec_.push_back(static_cast<unsigned char>(u >> (8 * k)));
  }
  void real(double v) {
    uint64_t u = 0;
    static_assert(sizeof(u) == sizeof(v), "binary64");
    // The double's bit pattern is copied rather than converted, so NaN and infinities are written
    // exactly.
    std::memcpy(&u, &v, sizeof(u));
    for (int k = 0; k < 8; ++k) rec_.push_back(static_cast<unsigned char>(u >> (8 * k)));
  }
  void flush_record() {
    if (rec_.empty() || f_ == nullptr) return;
    // The byte length goes both before and after the data; a pair record of 3 pairs has 4 + 3*12 =
    // 40 data bytes, framed as 40, data, 40.
    const uint32_t len = static_cast<uint32_t>(rec_.size());
    unsigned char frame[4];
    for (int k = 0; k < 4; ++k) frame[k] = static_cast<unsigned char>(len >> (8 * k));
    put(frame, 4);
    put(rec_.data(), rec_.size());
    put(frame, 4);
    rec_.clear();
  }
  void line(const std::string& text) {
    put(text.data(), text.size());
    put("\n", 1);
  }

 private:
  void put(const void* p, std::size_t n) {
    // After the first failure all further output is dropped, and close then sees failed_ and
    // removes the file.
    if (f_ == nullptr || failed_ || n == 0) return;
    if (std::fwrite(p, 1, n, f_) != n) failed_ = true;
  }

  error_handler_type::error_handler& err_;
  bool binary_;
  std::string name_;
  std::FILE* f_ = nullptr;
  bool failed_ = false;
  std::vector<unsigned char> rec_;
};

void header(OutFile& f, int64_t dense_rows, int64_t all_rows, int64_t elements) {
  if (f.binary()) {
    // The three counts are narrowed to 32 bits in binary; text uses three 18-wide integer fields.
    f.int32(static_cast<int32_t>(dense_rows));
    f.int32(static_cast<int32_t>(all_rows));
    f.int32(static_cast<int32_t>(elements));
    f.flush_record();
  } else {
    f.line(lumexa::fortran::edit_i(dense_rows, 18) + lumexa::fortran::edit_i(all_rows, 18) +
           lumexa::fortran::edit_i(elements, 18));
  }
}

void element_line(OutFile& f, int64_t row, int64_t col, double v) {
  f.line(lumexa::fortran::edit_i(row, 8) + lumexa::fortran::edit_i(col, 8) + value_field(v));
}

void binary_notices(error_handler_type::error_handler& err) {
  w6verror(err, "CMAT/CpMAT/CaMAT header: Dense_rows*4 All_rows*4 Number_of_elements*4 ", 1);
  w6verror(err, "Lower triangle sparse rowwise: #cells*4 (Column*4 Value*8)", 1);
  w6verror(err, "where *4 is a 4 byte integer and *8 is an 8 byte double precision value.", 1);
}

// Pairs of one row in records of at most 1000, each opened by its count.
class PairRecords {
 public:
  explicit PairRecords(OutFile& f) : f_(f) {}
  void add(int32_t col, double v) {
    cols_.push_back(col);
    vals_.push_back(v);
    // The buffer is flushed at exactly 1000, so no record's count exceeds 1000; an empty buffer
    // writes no record.
    if (static_cast<int32_t>(cols_.size()) == kPerRecord) flush();
  }
  void flush() {
    if (cols_.empty()) return;
    // Each record is the count, then column and value alternating: 4 + 12*count data bytes.
    f_.int32(static_cast<int32_t>(cols_.size()));
    for (std::size_t k = 0; k < cols_.size(); ++k) {
      f_.int32(cols_[k]);
      f_.real(vals_[k]);
    }
    f_.flush_record();
    cols_.clear();
    vals_.clear();
  }

 private:
  OutFile& f_;
  std::vector<int32_t> cols_;
  std::vector<double> vals_;
};

// Right-hand sides 2.. in records of at most 1000 values.
void rhs_records(OutFile& f, const std::vector<double>& rhs) {
  for (std::size_t k = 0; k < rhs.size(); ++k) {
    f.real(rhs[k]);
    // A record closes after every 1000th value; the final flush writes the remainder, and nothing
    // when the count is an exact multiple.
    if ((k + 1) % kPerRecord == 0) f.flush_record();
  }
  f.flush_record();
}

// The last equation kept: trailing sparse rows whose head has next 0 or less are left out.
int32_t last_kept(const Store& s, int32_t nd) {
  int32_t n1 = s.n;
  while (n1 > nd && s.links.next(s.head(n1)) <= 0) --n1;
  return n1;
}

// Header and dense rows 2..nd shared by C and Cp; the dense right-hand sides go to `rhs`
// (binary) or to the right-hand-side file (text).
void dense_rows(const Store& s, int32_t nd, OutFile& f, OutFile& r, std::vector<double>& rhs) {
  // Row 1 is the response; d(i, 1) is the row's response product and goes to the right-hand side,
  // not the matrix.
  for (int32_t i = 2; i <= nd; ++i) {
    if (f.binary()) {
      f.int32(i - 1);  // a dense row is one record whatever its length
      // Columns also start at 2 and stop at the diagonal: i - 1 pairs, e.g. 3 pairs for i = 4,
      // written as indices 1..3.
      for (int32_t j = 2; j <= i; ++j) {
        f.int32(j - 1);
        f.real(s.d(i, j));
      }
      f.flush_record();
      rhs.push_back(s.d(i, 1));
    } else {
      for (int32_t j = 2; j <= i; ++j) element_line(f, i - 1, j - 1, s.d(i, j));
      r.line(value_field(s.d(i, 1)));
    }
  }
}

void finish(lumexa::FitContext& ctx, OutFile& f, OutFile* r, int32_t unit, std::string_view label) {
  // Timing is reported only when the unit is the diagnostic unit.
  if (unit == lumexa::kDiagnosticUnit) w6vtme(ctx.timecall, unit, label);
  f.close();
  if (r != nullptr) r->close();
}

}  // namespace

// A nonzero request overrides the options; otherwise 0 means no file, 1 binary and -1 text.
// Example: request 0 with the option set and binary unset gives -1.
int32_t xxx_set_cmat(int32_t request, bool option, bool binary) {
  if (request != 0) return request;
  if (!option) return 0;
  return binary ? 1 : -1;
}

std::string cmat_file_name(std::string_view tag, std::string_view stem, std::string_view ext, bool binary) {
  // A blank stem gives TEMP_FILE; stem run, tag CMAT, binary and no extension give run_CMAT.bin. A
  // nonblank extension is appended as given, so any dot must be part of it.
  std::string name(lumexa::trim_right(stem).empty() ? std::string_view("TEMP_FILE") : stem);
  name += '_';
  name += lumexa::trim_right(tag);
  if (lumexa::trim_right(ext).empty()) {
    name += binary ? ".bin" : ".txt";
  } else {
    name += ext;
  }
  return name;
}

void cwrite(lumexa::FitContext& ctx, const Store& s, int32_t unit, int32_t request) {
  const int32_t mode = xxx_set_cmat(request, ctx.ecode.dump_cmat, ctx.ecode.cmat_binary);
  if (mode == 0) return;
  const bool binary = mode > 0;
  OutFile f(ctx, "CMAT", binary);
  if (!f.ok()) return;
  OutFile r(ctx, "CMAT_CXY", binary);
  // Both files must open before anything is written; if the right-hand-side file fails, the matrix
  // file is closed and removed.
  if (!r.ok()) return f.discard();
  if (binary) binary_notices(ctx.einfo);
  const int32_t nd = s.ndense < s.n ? s.ndense : s.n;
  const int32_t n1 = last_kept(s, nd);
  // Lower-triangle elements of dense rows 2..nd with columns 2..row: nd(nd-1)/2, e.g. 6 for nd =
  // 4.
  int64_t count = static_cast<int64_t>(nd) * (nd - 1) / 2;
  for (int32_t e = nd + 1; e <= n1; ++e) {
    const int64_t h = s.head(e);
    // A negative next marks a row with no chained entries; it counts as one element because a zero
    // diagonal pair is written for it.
    if (s.links.next(h) < 0) {
      ++count;
      continue;
    }
    for (int64_t c = s.links.next(h); c > 0; c = s.links.next(c)) ++count;
  }
  // The response row is left out of the dimensions, so nd = 4 and n1 = 9 give a header of 3, 8.
  header(f, nd - 1, n1 - 1, count);
  if (binary) {
    // d(1, 1), the response's own product, opens the right-hand-side file.
    r.real(s.d(1, 1));
    r.flush_record();
  } else {
    r.line(value_field(s.d(1, 1)));
  }
  std::vector<double> rhs;
  dense_rows(s, nd, f, r, rhs);
  for (int32_t e = nd + 1; e <= n1; ++e) {
    const int64_t h = s.head(e);
    if (binary) {
      PairRecords p(f);
      if (s.links.next(h) < 0) {
        p.add(e - 1, 0.0);
        // A next of exactly -1 gives a zero right-hand side; any other negative value takes the
        // head's value.
        rhs.push_back(s.links.next(h) == -1 ? 0.0 : s.vals(h));
      } else {
        rhs.push_back(s.vals(h));
        for (int64_t c = s.links.next(h); c > 0; c = s.links.next(c)) p.add(s.links.col(c) - 1, s.vals(c));
      }
      p.flush();
    } else {
      // Text starts at the head itself: an entry in column 1 or below becomes a right-hand-side
      // line, and each other entry becomes an element line in single precision.
      for (int64_t c = h;;) {
        if (s.links.col(c) <= 1) {
          r.line(value_field(s.vals(c)));
        } else {
          element_line(f, e - 1, s.links.col(c) - 1, sparse_value(s.vals(c)));
        }
        if (s.links.next(c) <= 0) break;
        c = s.links.next(c);
      }
    }
  }
  // The binary right-hand sides of rows 2..n1, dense then sparse, are written once all matrix rows
  // are done.
  if (binary) rhs_records(r, rhs);
  finish(ctx, f, &r, unit, " C Matrix written");
}

void cpwrite(lumexa::FitContext& ctx, const Store& s, lumexa::View1<const int64_t> key, int64_t base, int32_t unit,
             int32_t request) {
  const int32_t mode = xxx_set_cmat(request, ctx.ecode.dump_cpmat, ctx.ecode.cmat_binary);
  if (mode == 0) return;
  const bool binary = mode > 0;
  OutFile f(ctx, "CPMAT", binary);
  if (!f.ok()) return;
  OutFile r(ctx, "CPMAT_CPXY", binary);
  if (!r.ok()) return f.discard();
  if (binary) binary_notices(ctx.einfo);
  const int32_t nd = s.ndense < s.n ? s.ndense : s.n;
  const int32_t n1 = last_kept(s, nd);
  int64_t count = static_cast<int64_t>(nd) * (nd - 1) / 2;
  for (int32_t e = nd + 1; e <= n1; ++e) {
    // Row e holds key(e) - key(e - 1) entries, led by its right-hand side, so it adds len - 1
    // elements; a length of 0 or 1 adds none.
    const int64_t len = key(e) - key(e - 1);
    if (len > 1) count += len - 1;
  }
  header(f, nd - 1, n1 - 1, count);
  if (binary) {
    r.real(s.d(1, 1));
    r.flush_record();
  } else {
    r.line(value_field(s.d(1, 1)));
  }
  std::vector<double> rhs;
  dense_rows(s, nd, f, r, rhs);
  for (int32_t e = nd + 1; e <= n1; ++e) {
    // Example: base 0, key(e - 1) = 10, key(e) = 14: the right-hand side is at 10 and the elements
    // at 11..13.
    const int64_t first = base + key(e - 1), last = base + key(e) - 1;
    if (binary) {
      // In binary, every row gets a right-hand side (0 when empty), but an empty pair buffer
      // writes no record.
      rhs.push_back(last >= first ? s.vals(first) : 0.0);
      PairRecords p(f);
      for (int64_t c = first + 1; c <= last; ++c) p.add(s.links.col(c) - 1, s.vals(c));
      p.flush();
    } else if (last > first) {
      r.line(value_field(s.vals(first)));
      for (int64_t c = first + 1; c <= last; ++c) element_line(f, e - 1, s.links.col(c) - 1, sparse_value(s.vals(c)));
    }
  }
  if (binary) rhs_records(r, rhs);
  finish(ctx, f, &r, unit, " Cp Matrix written");
}

void cawrite(lumexa::FitContext& ctx, const Store& s, lumexa::View1<const int64_t> keys, int32_t unit) {
  // Ca has no request argument and no right-hand-side file, and every row up to n is written, with
  // none trimmed by last_kept.
  const int32_t mode = xxx_set_cmat(0, ctx.ecode.dump_camat, ctx.ecode.cmat_binary);
  if (mode == 0) return;
  const bool binary = mode > 0;
  OutFile f(ctx, "CAMAT", binary);
  if (!f.ok()) return;
  if (binary) binary_notices(ctx.einfo);
  const int32_t nd = s.ndense < s.n ? s.ndense : s.n;
  int64_t count = static_cast<int64_t>(nd) * (nd - 1) / 2;
  for (int32_t e = nd + 1; e <= s.n; ++e) {
    const int64_t len = keys(e) - keys(e - 1);
    if (len > 1) count += len - 1;
  }
  header(f, nd - 1, s.n - 1, count);
  for (int32_t i = 2; i <= nd; ++i) {
    if (binary) {
      // Binary dense Ca rows carry the row index and then the pair count, which here equals i - 1.
      f.int32(i - 1);
      f.int32(i - 1);
      for (int32_t j = 2; j <= i; ++j) {
        f.int32(j - 1);
        f.real(s.d(i, j));
      }
      f.flush_record();
    } else {
      for (int32_t j = 2; j <= i; ++j) element_line(f, i - 1, j - 1, s.d(i, j));
    }
  }
  for (int32_t e = nd + 1; e <= s.n; ++e) {
    // Position keys(e - 1) + 1 is passed over, which matches the len - 1 counted above. Example:
    // keys 20 and 24 give elements 22..24.
    const int64_t first = keys(e - 1) + 2, last = keys(e);
    if (binary) {
      // Ca rows are never split.
      f.int32(e - 1);
      // Because the count leads the record, an empty row still writes its index and a 0.
      f.int32(static_cast<int32_t>(last >= first ? last - first + 1 : 0));
      for (int64_t c = first; c <= last; ++c) {
        f.int32(s.links.col(c) - 1);
        f.real(s.vals(c));
      }
      f.flush_record();
    } else {
      for (int64_t c = first; c <= last; ++c) element_line(f, e - 1, s.links.col(c) - 1, sparse_value(s.vals(c)));
    }
  }
  finish(ctx, f, nullptr, unit, " Ca Matrix written");
}

void ceowrite(lumexa::FitContext& ctx, OrderPairs order, int32_t n) {
  // The equation order ignores the request and dump options: it is written on every call, binary
  // or text by the binary option alone.
  const bool binary = ctx.ecode.cmat_binary;
  OutFile f(ctx, "CA_EQN_ORDER", binary);
  if (!f.ok()) return;
  std::string text;
  int32_t k = 0;
  for (int32_t p = 2; p <= n; ++p) {
    // Positions 2..n give n - 1 values, each being the second part of its order pair less one.
    const int32_t v = order.second(p) - 1;
    ++k;
    if (binary) {
      f.int32(v);
      if (k % kPerRecord == 0) f.flush_record();
    } else {
      text += ' ';
      text += lumexa::fortran::edit_i0(v);
      // Each value in a text line is led by a space, and each line holds 50 values; binary records
      // hold 1000.
      if (k % 50 == 0) {
        f.line(text);
        text.clear();
      }
    }
  }
  if (binary) {
    f.flush_record();
  } else if (!text.empty()) {
    f.line(text);
  }
  f.close();
}

}  // namespace mme
