#include "engine/equations/equation_order_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"

namespace mme {

namespace {

constexpr int32_t kPerRecord = 1000;
constexpr int32_t kHeaderBytes = 28;
constexpr int32_t kMinEquations = 5000;
constexpr int32_t kMinUnit = 7;

void put_le(std::vector<unsigned char>& b, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

uint64_t get_le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}
int32_t get_i32(const unsigned char* p) { return static_cast<int32_t>(static_cast<uint32_t>(get_le(p, 4))); }
int64_t get_i64(const unsigned char* p) { return static_cast<int64_t>(get_le(p, 8)); }

void frame(std::vector<unsigned char>& out, const std::vector<unsigned char>& rec) {
  put_le(out, static_cast<uint32_t>(rec.size()), 4);
  out.insert(out.end(), rec.begin(), rec.end());
  put_le(out, static_cast<uint32_t>(rec.size()), 4);
}

// The record starting at `at`: its data offset and length, or false when the frame is broken.
bool record_at(const std::vector<unsigned char>& b, std::size_t at, int64_t want, std::size_t& data) {
  if (want < 0 || at + 8 + static_cast<std::size_t>(want) > b.size()) return false;
  if (get_i32(&b[at]) != want) return false;
  if (get_i32(&b[at + 4 + static_cast<std::size_t>(want)]) != want) return false;
  data = at + 4;
  return true;
}

// The length of the file a fit of this model writes.
int64_t file_bytes(int32_t neq) {
  const int64_t records = (static_cast<int64_t>(neq) + kPerRecord - 1) / kPerRecord;
  return 8 + kHeaderBytes + 8 * records + 4 * static_cast<int64_t>(neq);
}

// The header record, when it is that of this model.
bool header_fits(const std::vector<unsigned char>& b, const OrderFileSizes& now) {
  std::size_t d = 0;
  if (!record_at(b, 0, kHeaderBytes, d)) return false;
  if (get_i32(&b[d]) != now.ndense || get_i32(&b[d + 4]) != now.neq || get_i32(&b[d + 8]) != now.nfactp) return false;
  return get_i64(&b[d + 12]) <= now.sparse_start && get_i64(&b[d + 20]) <= now.avail;
}

// The equations by position, when the file is exactly what a fit of this model writes.
bool parse(const std::vector<unsigned char>& b, const OrderFileSizes& now, std::vector<int32_t>& at_pos) {
  std::size_t d = 0;
  if (!header_fits(b, now)) return false;
  const int32_t n = now.neq, nd = now.ndense;
  if (n < 1 || nd < 1 || nd > n) return false;
  const int64_t records = (static_cast<int64_t>(n) + kPerRecord - 1) / kPerRecord;
  if (b.size() != static_cast<std::size_t>(file_bytes(n))) return false;
  at_pos.assign(static_cast<std::size_t>(n) + 1, 0);
  std::vector<char> seen(static_cast<std::size_t>(n) + 1, 0);
  std::size_t at = 8 + kHeaderBytes;
  int32_t p = 0;
  for (int64_t r = 0; r < records; ++r) {
    const int32_t m = static_cast<int32_t>(std::min<int64_t>(kPerRecord, n - p));
    if (!record_at(b, at, 4 * static_cast<int64_t>(m), d)) return false;
    for (int32_t k = 0; k < m; ++k) {
      const int32_t e = get_i32(&b[d + 4 * static_cast<std::size_t>(k)]);
      ++p;
      // Dense positions hold their own equations; sparse ones a permutation of the rest.
      const bool fits = p <= nd ? e == p : (e > nd && e <= n);
      if (!fits || seen[static_cast<std::size_t>(e)]) return false;
      seen[static_cast<std::size_t>(e)] = 1;
      at_pos[static_cast<std::size_t>(p)] = e;
    }
    at += 8 + 4 * static_cast<std::size_t>(m);
  }
  return p == n;
}

}  // namespace

int64_t order_file_sparse_start(int32_t ndense, int64_t avail) {
  const int64_t dense = static_cast<int64_t>(ndense) * (ndense + 1) / 2;
  return dense + 1 + (avail - dense - 1) / 2;
}

bool order_file_applies(int32_t order_entry, int32_t scratch_unit, int32_t neq, bool detail) {
  return order_entry == 1 && detail && neq > kMinEquations && scratch_unit > kMinUnit;
}

namespace {

// Why a file was refused, for its message.
enum class Refusal { kNone, kUnreadable, kForeign, kTruncated, kOversized, kDamaged };

// Reads no more than the model's own order can fill: the header first, then, when the file has
// exactly the length this model's order gives, the rest. A file of any other length is refused
// unread, so a huge or foreign file costs no memory.
Refusal read_bounded(std::FILE* f, const OrderFileSizes& now, std::vector<unsigned char>& bytes, int64_t& size,
                     int64_t& want) {
  want = now.neq >= 1 ? file_bytes(now.neq) : 0;
  if (std::fseek(f, 0, SEEK_END) != 0) return Refusal::kUnreadable;
  const long end = std::ftell(f);
  if (end < 0 || std::fseek(f, 0, SEEK_SET) != 0) return Refusal::kUnreadable;
  size = static_cast<int64_t>(end);
  const int64_t head = 8 + kHeaderBytes;
  if (size >= head) {
    bytes.resize(static_cast<std::size_t>(head));
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) return Refusal::kUnreadable;
    if (!header_fits(bytes, now)) return Refusal::kForeign;
  }
  if (want < head) return Refusal::kForeign;
  if (size < want) return Refusal::kTruncated;
  if (size > want) return Refusal::kOversized;
  bytes.resize(static_cast<std::size_t>(want));
  const std::size_t rest = bytes.size() - static_cast<std::size_t>(head);
  if (std::fread(bytes.data() + head, 1, rest, f) != rest) return Refusal::kTruncated;
  return Refusal::kNone;
}

std::string refusal_text(const std::string& name, Refusal why, int64_t size, int64_t want) {
  const std::string sizes = " (" + std::to_string(size) + " bytes, this model's order takes " + std::to_string(want) + ")";
  std::string reason;
  switch (why) {
    case Refusal::kUnreadable: reason = "it cannot be read"; break;
    case Refusal::kForeign: reason = "it was written for another model or workspace"; break;
    case Refusal::kTruncated: reason = "it is truncated" + sizes; break;
    case Refusal::kOversized: reason = "it is longer than its order" + sizes; break;
    case Refusal::kDamaged:
    case Refusal::kNone: reason = "its records are damaged"; break;
  }
  return " " + name + " does not fit this model: " + reason + "; removed, the equations are ordered afresh";
}

}  // namespace

bool read_order_file(error_handler_type::error_handler& err, const std::string& name, const OrderFileSizes& now,
                     OrderPairs order) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  const bool opened = f != nullptr;
  if (opened) {
    std::vector<unsigned char> bytes;
    std::vector<int32_t> at_pos;
    int64_t size = 0, want = 0;
    Refusal why = order.pairs() >= now.neq ? read_bounded(f, now, bytes, size, want) : Refusal::kForeign;
    std::fclose(f);
    if (why == Refusal::kNone && !parse(bytes, now, at_pos)) why = Refusal::kDamaged;
    if (why == Refusal::kNone) {
      for (int32_t p = 1; p <= now.neq; ++p) order.set_second(p, at_pos[static_cast<std::size_t>(p)]);
      w6verror(err, " Equation Order retrieved from EQNORD.BIN (present", 1);
      w6verror(err, " because last run failed to complete)", 1);
      return true;
    }
    std::remove(name.c_str());
    w6verror(err, refusal_text(name, why, size, want), 1);
  }
  lumexa::diagnostic_output() << "Closed: " << (opened ? 'T' : 'F') << '\n';
  return false;
}

bool write_order_file(error_handler_type::error_handler& err, const std::string& name, const OrderFileSizes& s,
                      OrderPairs order) {
  if (s.neq < 1 || order.pairs() < s.neq) return false;
  std::vector<unsigned char> out, rec;
  put_le(rec, static_cast<uint32_t>(s.ndense), 4);
  put_le(rec, static_cast<uint32_t>(s.neq), 4);
  put_le(rec, static_cast<uint32_t>(s.nfactp), 4);
  put_le(rec, static_cast<uint64_t>(s.sparse_start), 8);
  put_le(rec, static_cast<uint64_t>(s.avail), 8);
  frame(out, rec);
  for (int32_t p = 1; p <= s.neq; p += kPerRecord) {
    rec.clear();
    for (int32_t q = p; q < p + kPerRecord && q <= s.neq; ++q) put_le(rec, static_cast<uint32_t>(order.second(q)), 4);
    frame(out, rec);
  }
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) {
    w6verror(err, "Could not open file " + name + " for writing", 2);
    return false;
  }
  const bool wrote = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    std::remove(name.c_str());
    w6verror(err, "Failed writing file " + name, 2);
    return false;
  }
  lumexa::diagnostic_output() << "EQNORD.BIN written " << s.ndense << ' ' << s.neq << ' ' << s.nfactp << ' '
                              << s.sparse_start << ' ' << s.avail << '\n';
  return true;
}

}  // namespace mme
