#include "engine/equations/equation_order_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/messages/core_messages.h"
#include "engine/model/text/diagnostic_output.h"

namespace mme {

namespace {

constexpr int32_t kPerRecord = 1000;
constexpr int32_t kHeaderBytes = 28;
constexpr int64_t kHeadBytes = 8 + kHeaderBytes;
constexpr int64_t kMarkBytes = 8 + 8;  // the framed fingerprint record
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

// The length of the header and order records of this model, without the fingerprint.
int64_t order_bytes(int32_t neq) {
  const int64_t records = (static_cast<int64_t>(neq) + kPerRecord - 1) / kPerRecord;
  return kHeadBytes + 8 * records + 4 * static_cast<int64_t>(neq);
}

// Why a file of the fit's own making was not used, for its message.
enum class Refusal { kNone, kForeign, kWorkspace, kUnmarked, kTruncated, kOversized, kDamaged };

// The header record against this model.
Refusal header_refusal(const std::vector<unsigned char>& b, const OrderFileSizes& now) {
  std::size_t d = 0;
  if (!record_at(b, 0, kHeaderBytes, d)) return Refusal::kDamaged;
  if (get_i32(&b[d]) != now.ndense || get_i32(&b[d + 4]) != now.neq || get_i32(&b[d + 8]) != now.nfactp)
    return Refusal::kForeign;
  if (get_i64(&b[d + 12]) > now.sparse_start || get_i64(&b[d + 20]) > now.avail) return Refusal::kWorkspace;
  return Refusal::kNone;
}

// The equations by position, when the records are exactly what a fit of this model writes.
Refusal parse(const std::vector<unsigned char>& b, const OrderFileSizes& now, std::vector<int32_t>& at_pos) {
  const int32_t n = now.neq, nd = now.ndense;
  if (n < 1 || nd < 1 || nd > n) return Refusal::kForeign;
  if (b.size() != static_cast<std::size_t>(order_bytes(n) + kMarkBytes)) return Refusal::kDamaged;
  const int64_t records = (static_cast<int64_t>(n) + kPerRecord - 1) / kPerRecord;
  at_pos.assign(static_cast<std::size_t>(n) + 1, 0);
  std::vector<char> seen(static_cast<std::size_t>(n) + 1, 0);
  std::size_t at = kHeadBytes, d = 0;
  int32_t p = 0;
  for (int64_t r = 0; r < records; ++r) {
    const int32_t m = static_cast<int32_t>(std::min<int64_t>(kPerRecord, n - p));
    if (!record_at(b, at, 4 * static_cast<int64_t>(m), d)) return Refusal::kDamaged;
    for (int32_t k = 0; k < m; ++k) {
      const int32_t e = get_i32(&b[d + 4 * static_cast<std::size_t>(k)]);
      ++p;
      // Dense positions hold their own equations; sparse ones a permutation of the rest.
      const bool fits = p <= nd ? e == p : (e > nd && e <= n);
      if (!fits || seen[static_cast<std::size_t>(e)]) return Refusal::kDamaged;
      seen[static_cast<std::size_t>(e)] = 1;
      at_pos[static_cast<std::size_t>(p)] = e;
    }
    at += 8 + 4 * static_cast<std::size_t>(m);
  }
  if (p != n || !record_at(b, at, 8, d)) return Refusal::kDamaged;
  return get_le(&b[d], 8) == now.fingerprint ? Refusal::kNone : Refusal::kForeign;
}

std::string refusal_text(Refusal why, int64_t size, int64_t want) {
  const std::string sizes = " (" + std::to_string(size) + " bytes, this model's order takes " + std::to_string(want) + ")";
  switch (why) {
    case Refusal::kForeign: return "it was written for another model";
    case Refusal::kWorkspace: return "it was written with a larger workspace";
    case Refusal::kUnmarked: return "it does not record the model it was written for";
    case Refusal::kTruncated: return "it is truncated" + sizes;
    case Refusal::kOversized: return "it is longer than its order" + sizes;
    case Refusal::kDamaged:
    case Refusal::kNone: break;
  }
  return "its records are damaged";
}

constexpr const char* kLeftAloneTail = ": left alone; the order is formed afresh and not kept";

void left_alone(error_handler_type::error_handler& err, const std::string& name, const std::string& what) {
  w6verror(err, name + " " + what + kLeftAloneTail, 2);
}

std::string errno_text(int code) { return std::string(std::strerror(code)); }

// Reads up to `n` bytes at the file's current offset; the count read.
int64_t read_full(int fd, unsigned char* to, int64_t n) {
  int64_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, to + got, static_cast<std::size_t>(n - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  return got;
}

bool write_full(int fd, const std::vector<unsigned char>& b) {
  std::size_t put = 0;
  while (put < b.size()) {
    const ssize_t r = ::write(fd, b.data() + put, b.size() - put);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    put += static_cast<std::size_t>(r);
  }
  return true;
}

// What stands at the name, looked at without following a link. Only a regular file that begins
// with the framed header is the fit's own; it is handed back open for reading at its start.
struct AtName {
  enum class Kind { kNone, kOwn, kOther };
  Kind kind = Kind::kNone;
  std::string what;        // kOther: what it is, for the warning
  bool read_only = false;  // kOwn: its owner's sign that it is to be kept as it is
  int fd = -1;             // kOwn
  int64_t size = 0;        // kOwn
};

AtName other(std::string what) {
  AtName a;
  a.kind = AtName::Kind::kOther;
  a.what = std::move(what);
  return a;
}

AtName look_at(const std::string& name) {
  struct stat ls {};
  if (::lstat(name.c_str(), &ls) != 0)
    return errno == ENOENT ? AtName{} : other("cannot be examined (" + errno_text(errno) + ")");
  if (S_ISLNK(ls.st_mode)) return other("is a symbolic link");
  if (S_ISDIR(ls.st_mode)) return other("is a directory");
  if (S_ISFIFO(ls.st_mode)) return other("is a FIFO");
  if (!S_ISREG(ls.st_mode)) return other("is not a regular file");
  if ((ls.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0) return other("is a file that no one may read");
  // No link followed and no wait for a writer, should the name change after the look.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return other("cannot be read (" + errno_text(errno) + ")");
  struct stat fs {};
  unsigned char head[kHeadBytes];
  AtName a;
  if (::fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_ino != ls.st_ino || fs.st_dev != ls.st_dev) {
    a = other("changed while it was examined");
  } else if (read_full(fd, head, kHeadBytes) != kHeadBytes || get_i32(head) != kHeaderBytes ||
             get_i32(head + 4 + kHeaderBytes) != kHeaderBytes || ::lseek(fd, 0, SEEK_SET) != 0) {
    a = other("is not an equation-order file written by a fit");
  } else {
    a.kind = AtName::Kind::kOwn;
    a.read_only = (ls.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(name.c_str(), W_OK) != 0;
    a.fd = fd;
    a.size = static_cast<int64_t>(fs.st_size);
    return a;
  }
  ::close(fd);
  return a;
}

// Reads no more than the model's own order can fill: the header first, then, when the file has
// exactly the length this model's order gives, the rest. A file of any other length is refused
// unread, so a huge or foreign file costs no memory.
Refusal read_bounded(int fd, int64_t size, const OrderFileSizes& now, std::vector<unsigned char>& bytes,
                     int64_t& want) {
  want = now.neq >= 1 ? order_bytes(now.neq) + kMarkBytes : 0;
  bytes.resize(static_cast<std::size_t>(kHeadBytes));
  if (read_full(fd, bytes.data(), kHeadBytes) != kHeadBytes) return Refusal::kTruncated;
  const Refusal head = header_refusal(bytes, now);
  if (head != Refusal::kNone) return head;
  if (want < kHeadBytes) return Refusal::kForeign;
  if (size == want - kMarkBytes) return Refusal::kUnmarked;
  if (size < want) return Refusal::kTruncated;
  if (size > want) return Refusal::kOversized;
  bytes.resize(static_cast<std::size_t>(want));
  const int64_t rest = want - kHeadBytes;
  if (read_full(fd, bytes.data() + kHeadBytes, rest) != rest) return Refusal::kTruncated;
  return Refusal::kNone;
}

}  // namespace

int64_t order_file_sparse_start(int32_t ndense, int64_t avail) {
  const int64_t dense = static_cast<int64_t>(ndense) * (ndense + 1) / 2;
  return dense + 1 + (avail - dense - 1) / 2;
}

uint64_t order_file_fingerprint(const Store& s) {
  // FNV-1a over the 32-bit words: the sizes, then each sparse equation followed by its columns
  // (-1 for a row not started).
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](int32_t x) {
    const uint32_t u = static_cast<uint32_t>(x);
    for (int k = 0; k < 4; ++k) {
      h ^= (u >> (8 * k)) & 0xffu;
      h *= 1099511628211ull;
    }
  };
  mix(s.ndense);
  mix(s.n);
  const int64_t cells = std::min<int64_t>(s.count, s.links.cells());
  for (int32_t e = s.ndense + 1; e <= s.n; ++e) {
    mix(e);
    int64_t c = s.head(e);
    if (c < 1 || c > cells || s.links.next(c) < 0) {
      mix(-1);
      continue;
    }
    for (int64_t steps = 0; c >= 1 && c <= cells && steps <= cells; ++steps) {
      mix(s.links.col(c));
      c = s.links.next(c);
    }
  }
  return h;
}

bool order_file_applies(int32_t order_entry, int32_t scratch_unit, int32_t neq, bool detail) {
  return order_entry == 1 && detail && neq > kMinEquations && scratch_unit > kMinUnit;
}

OrderFileUse read_order_file(error_handler_type::error_handler& err, const std::string& name,
                             const OrderFileSizes& now, OrderPairs order) {
  const AtName at = look_at(name);
  if (at.kind != AtName::Kind::kOwn) {
    if (at.kind == AtName::Kind::kOther) left_alone(err, name, at.what);
    lumexa::diagnostic_output() << "Closed: F\n";
    return at.kind == AtName::Kind::kOther ? OrderFileUse::kLeftAlone : OrderFileUse::kAfresh;
  }
  std::vector<unsigned char> bytes;
  std::vector<int32_t> at_pos;
  int64_t want = 0;
  Refusal why = order.pairs() >= now.neq ? read_bounded(at.fd, at.size, now, bytes, want) : Refusal::kForeign;
  ::close(at.fd);
  if (why == Refusal::kNone) why = parse(bytes, now, at_pos);
  if (why == Refusal::kNone) {
    for (int32_t p = 1; p <= now.neq; ++p) order.set_second(p, at_pos[static_cast<std::size_t>(p)]);
    w6verror(err, " Equation Order retrieved from " + name + ", written by an earlier fit of the same equations", 1);
    return OrderFileUse::kRestored;
  }
  lumexa::diagnostic_output() << "Closed: T\n";
  const std::string reason = refusal_text(why, at.size, want);
  if (at.read_only) {
    left_alone(err, name, "does not fit this model (" + reason + ") and is read-only");
    return OrderFileUse::kLeftAlone;
  }
  w6verror(err, " " + name + " does not fit this model: " + reason +
                    "; not used, the order is formed afresh and replaces it",
           1);
  return OrderFileUse::kAfresh;
}

namespace {

// A new file beside the name, created for this write alone; its name, or empty.
std::string create_beside(const std::string& name, int& fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = name + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return temp;
    if (errno != EEXIST) break;
  }
  return {};
}

// Puts the finished file at the name: a name still free is taken only if nothing has appeared
// there meanwhile; the fit's own file is replaced in one step.
bool put_in_place(const std::string& temp, const std::string& name, bool name_free, bool& appeared) {
  appeared = false;
  if (name_free) {
    if (::link(temp.c_str(), name.c_str()) == 0) {
      ::unlink(temp.c_str());
      return true;
    }
    if (errno == EEXIST) {
      appeared = true;
      return false;
    }
  }
  return ::rename(temp.c_str(), name.c_str()) == 0;
}

}  // namespace

OrderFileUse write_order_file(error_handler_type::error_handler& err, const std::string& name,
                              const OrderFileSizes& s, OrderPairs order) {
  if (s.neq < 1 || order.pairs() < s.neq) return OrderFileUse::kNotWritten;
  const AtName at = look_at(name);
  if (at.fd >= 0) ::close(at.fd);
  if (at.kind == AtName::Kind::kOther) {
    left_alone(err, name, at.what);
    return OrderFileUse::kLeftAlone;
  }
  if (at.read_only) {
    left_alone(err, name, "is read-only");
    return OrderFileUse::kLeftAlone;
  }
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
  rec.clear();
  put_le(rec, s.fingerprint, 8);
  frame(out, rec);

  int fd = -1;
  const std::string temp = create_beside(name, fd);
  if (temp.empty()) {
    w6verror(err, "Could not open file " + name + " for writing", 2);
    return OrderFileUse::kNotWritten;
  }
  const bool wrote = write_full(fd, out);
  const bool closed = ::close(fd) == 0;
  bool appeared = false;
  if (!wrote || !closed || !put_in_place(temp, name, at.kind == AtName::Kind::kNone, appeared)) {
    ::unlink(temp.c_str());
    if (appeared) {
      left_alone(err, name, "appeared while the fit wrote its own");
      return OrderFileUse::kLeftAlone;
    }
    w6verror(err, "Failed writing file " + name, 2);
    return OrderFileUse::kNotWritten;
  }
  lumexa::diagnostic_output() << "EQNORD.BIN written " << s.ndense << ' ' << s.neq << ' ' << s.nfactp << ' '
                              << s.sparse_start << ' ' << s.avail << '\n';
  return OrderFileUse::kWritten;
}

}  // namespace mme
