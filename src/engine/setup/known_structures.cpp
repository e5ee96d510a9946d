// Known-structure gathering and the known store.
#include "engine/setup/known_structures.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "engine/model/records/data_record.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/fit_bundle.h"
#include "engine/model/numerics/generalised_inversion.h"
#include "engine/model/numerics/inplace_inversion.h"
#include "engine/model/text/strings.h"
#include "engine/setup/codes.h"

namespace known_arrays {

namespace {

using error_handler_type::error_handler;
using error_handler_type::Msg;
using strings::to_string_integer_i4b;

// Routine names attached to every message raised below, one per public routine.
constexpr const char* kGather = "KNOWN_DEF::GET_GINV_INFO";
constexpr const char* kCopy = "KNOWN_DEF::COPY_DENSE_GINVERSE";
constexpr const char* kZero = "KNOWN_DEF::ZERO_ROWS";
constexpr const char* kMake = "KNOWN_DEF::MAKE_KNOWN";

std::string num(int64_t v) { return strings::to_string_integer_i8b(v); }

// Records a memory failure with the size that could not be allocated and an extra code that tells
// apart the allocation sites within one routine.
void memory_failure(error_handler& err, int64_t size, const char* routine, int32_t extra) {
  error_handler_type::add(err, Msg().code(error_handler_type::kMemoryFailure).size(size).routine(routine).extra(extra));
}

// Bounds-checked read of the matrix dimensions: an index outside the dims array gives 0. A zero
// second dimension is how `copy_dense_ginverse` tells vector input from matrix input.
int32_t dim_at(const v_model::known& k, int64_t i) {
  return (i >= k.dims.lbound() && i <= k.dims.ubound()) ? k.dims(i) : 0;
}

// giv(i, j) when the caller's matrix holds it.
bool giv_has(const v_model::known& k, int64_t rows, int64_t cols) {
  return k.giv.data() != nullptr && k.giv.rows() >= rows && k.giv.cols() >= cols;
}

// Checks the triplets of a sparse matrix: whole numbers, rows ascending from 1, columns within
// 1 .. last row. Row and column numbers index the stores directly, so anything else is refused.
bool check_triplets(error_handler& err, const v_model::known& k, int64_t count) {
  // Refuses an empty triplet list, and also a matrix with fewer than `count` rows or fewer than 3
  // columns (row, column, value).
  if (count < 1 || !giv_has(k, count, 3)) {
    error_handler_type::add(err, Msg("no triplets supplied for sparse matrix based G: " + k.source.trimmed_string())
                                     .type(error_handler_type::kFatal)
                                     .routine(kGather));
    return false;
  }
  // Rows must ascend, so the last triplet's row number is the largest one and becomes the order of
  // the matrix. Starting `prev` at 1 forces the first row to be at least 1. For example, triplets
  // (1,1), (2,1), (2,2), (3,3) give last = 3 and pass, while (3,5) fails because 5 > 3. The 2e9
  // cap keeps the order small enough for the int32 casts made by the callers.
  const double last = k.giv(count, 1);
  double prev = 1.0;
  for (int64_t t = 1; t <= count; ++t) {
    const double r = k.giv(t, 1), c = k.giv(t, 2);
    const bool ok = std::isfinite(r) && std::isfinite(c) && r == std::floor(r) && c == std::floor(c) && r >= prev &&
                    r <= last && c >= 1.0 && c <= last && last <= 2.0e9;
    if (!ok) {
      error_handler_type::add(err, Msg("unexpected triplet " + num(t) + " in sparse matrix based G " +
                                       k.source.trimmed_string() + ": rows must ascend and 1 <= column <= last row")
                                       .type(error_handler_type::kFatal)
                                       .routine(kGather));
      return false;
    }
    prev = r;
  }
  return true;
}

}  // namespace

// Resolves a record to its model. A negative `s` means residual section -s with dimension `v`; a
// positive `s` means random structure group `s` with model `v`. `get_ginv_info` stores residual
// records with a negated section number for this reason.
const v_model::special& known_model(const reml_struct::reml_s& rs, const ginv_info_type& g) {
  if (g.s < 0) return rs.residual->section(-g.s).dimension(g.v).dvm;
  return rs.random->struc_group(g.s).svm(g.v);
}

void deallocate_ginv_info_type(ginv_info_type& g) {
  g.ind.deallocate();
  g.val.deallocate();
}

// Copies the caller's matrix into packed symmetric storage `val` of h = n(n+1)/2 entries, for
// example h = 6 when n = 3. When dims(2) is non-zero, an n×n matrix is expected and its upper
// triangle is read column by column. Otherwise a vector of exactly h packed values is expected. On
// a size mismatch it adds a fatal message and returns false.
bool copy_dense_ginverse(error_handler& err, const v_model::known& known, int32_t n, lumexa::OwnedArray1<double>& val) {
  const int64_t h = static_cast<int64_t>(n) * (n + 1) / 2;
  const int32_t d1 = dim_at(known, 1), d2 = dim_at(known, 2);
  if (d2 != 0) {
    if (d1 != n || d2 != n) {
      error_handler_type::add(err, Msg("unexpected size for dense matrix based G, observed = " + num(d1) + "x" + num(d2) +
                                       ", expected = " + num(n) + "x" + num(n))
                                       .type(error_handler_type::kFatal)
                                       .routine(kCopy));
      return false;
    }
  } else if (d1 != h) {
    error_handler_type::add(err, Msg("unexpected number of values supplied for vector based G, observed = " + num(d1) +
                                     ", expected = " + num(h))
                                     .type(error_handler_type::kFatal)
                                     .routine(kCopy));
    return false;
  }
  // The caller's matrix must hold at least n×n values for a full matrix, or h×1 values for a
  // packed vector.
  if (!giv_has(known, d2 != 0 ? n : h, d2 != 0 ? n : 1)) {
    error_handler_type::add(err, Msg("no matrix supplied for G: " + known.source.trimmed_string())
                                     .type(error_handler_type::kFatal)
                                     .routine(kCopy));
    return false;
  }
  // A `val` already allocated with room for h values is reused as is. Only a missing or too-short
  // array is allocated, zero-filled.
  if (!(val.allocated() && val.size() >= h)) {
    try {
      val.allocate(1, h, 0.0);
    } catch (const std::bad_alloc&) {
      memory_failure(err, h, kCopy, 1);
      return false;
    }
  }
  if (d2 != 0) {
    for (int32_t c = 1; c <= n; ++c)
      for (int32_t i = 1; i <= c; ++i) val(lumexa::packed_index(i, c)) = known.giv(i, c);
  } else {
    for (int64_t i = 1; i <= h; ++i) val(i) = known.giv(i, 1);
  }
  return true;
}

// Scans the diagonal of a packed symmetric matrix of order n, using 1-based positions through
// `at`. Row d's diagonal sits at g = d(d+1)/2, so d = 3 gives 6. Positive pivots are skipped and
// negative pivots only draw a warning. With `check` set, every zero pivot is counted and warned
// about, and nothing is changed. Without `check`, a zero pivot is replaced by `fill` only when its
// whole row and column are zero. The return value is the number of zero pivots counted.
int32_t zero_rows(error_handler& err, double* a, int32_t n, bool check, std::string_view name, double fill) {
  const std::string who(lumexa::trim_right(name));
  auto warn = [&](const std::string& text, int32_t extra) {
    error_handler_type::add(err, Msg(text).type(error_handler_type::kWarning).routine(kZero).extra(extra));
  };
  auto at = [a](int64_t k) -> double& { return a[k - 1]; };
  int32_t zeros = 0;
  for (int32_t d = 1; d <= n; ++d) {
    const int64_t g = static_cast<int64_t>(d) * (d + 1) / 2;
    const double diag = at(g);
    if (diag > 0.0) continue;
    if (diag < 0.0) {
      warn(who + ": Negative pivot in row " + num(d), 3);
      continue;
    }
    // A NaN pivot fails all three comparisons and is left alone without a message.
    if (!(diag == 0.0)) continue;
    if (check) {
      ++zeros;
      warn(who + ": Zero pivot in row " + num(d), 3);
      continue;
    }
    bool empty = true;
    // Row d's entries left of the diagonal lie at g-d+c; for d = 3 and c = 1 that is position 4.
    for (int32_t c = 1; c < d && empty; ++c)
      if (at(g - d + c) != 0.0) {
        warn(who + ": Zero pivot in row " + num(d) + "; non-zero element in column " + num(c), 1);
        empty = false;
      }
    // Column d's entries below the diagonal lie at i(i-1)/2+d; for i = 4 and d = 2 that is
    // position 8.
    for (int32_t i = d + 1; i <= n && empty; ++i)
      if (at(static_cast<int64_t>(i) * (i - 1) / 2 + d) != 0.0) {
        warn(who + ": Zero pivot in row " + num(d) + "; non-zero element in column " + num(i), 2);
        empty = false;
      }
    if (!empty) continue;
    at(g) = fill;
    ++zeros;
    warn(who + ": Zero pivot in row " + num(d), 3);
  }
  return zeros;
}

namespace {

// Fills `rec` (its s, v, n and logdet already set) from the user's matrix of `model`: the sparse
// or dense inverse as given, or the inverse of a G given as such. False after a message that ends
// the gathering.
bool fill_record(error_handler& err, const v_model::special& model, ginv_info_type& rec, double mvi) {
  // Three cases: a sparse inverse, a dense inverse, or a G that must be inverted here. The
  // dense-inverse case keeps `rec.n` and `rec.logdet` as the caller set them. The sparse-inverse
  // case resets `rec.n` to the last row number, and the G case sets both `rec.n` and `rec.logdet`
  // from the inversion.
  const auto& known = model.ginverse;
  const std::string term = known.term.trimmed_string();
  // Sparse inverses are stored row-compressed. `val` holds the triplet values in order.
  // `ind(1..n)` holds, for each row, the number of triplets in earlier rows. `ind(n+1..n+nt)`
  // holds the column numbers. For example, rows 1, 2, 2, 3 give per-row counts {1, 2, 1} and
  // ind(1..3) = 0, 1, 3.
  if (known.inverse == 1 && known.sparse == 1) {
    const int32_t nt = dim_at(known, 1);
    if (!check_triplets(err, known, nt)) return false;
    rec.n = static_cast<int32_t>(known.giv(nt, 1));
    try {
      rec.val.allocate(1, nt, 0.0);
      rec.ind.allocate(1, static_cast<int64_t>(rec.n) + nt, 0);
    } catch (const std::bad_alloc&) {
      memory_failure(err, static_cast<int64_t>(rec.n) + nt, kGather, 2);
      return false;
    }
    std::vector<int32_t> per_row(static_cast<std::size_t>(rec.n), 0);
    for (int32_t t = 1; t <= nt; ++t) {
      rec.val(t) = known.giv(t, 3);
      ++per_row[static_cast<std::size_t>(known.giv(t, 1)) - 1];
      rec.ind(rec.n + t) = static_cast<int32_t>(known.giv(t, 2));
    }
    rec.ind(1) = 0;
    for (int32_t i = 1; i < rec.n; ++i) rec.ind(i + 1) = rec.ind(i) + per_row[static_cast<std::size_t>(i - 1)];
  } else if (known.inverse == 1) {
    if (!copy_dense_ginverse(err, known, rec.n, rec.val)) return false;
  } else {
    // The order of G is the model's order, or the last row number when G comes as triplets.
    int32_t m = model.order;
    int32_t nt = 0;
    if (known.sparse == 1) {
      nt = dim_at(known, 1);
      if (!check_triplets(err, known, nt)) return false;
      m = static_cast<int32_t>(known.giv(nt, 1));
    }
    if (m < 0) m = 0;
    const int64_t h = static_cast<int64_t>(m) * (m + 1) / 2;
    lumexa::OwnedArray1<double> work;
    std::vector<int32_t> iwork;
    try {
      // The first h entries of `work` hold the packed G; only those are copied into the record
      // after inversion.
      work.allocate(1, 4 * h, 0.0);
      iwork.assign(static_cast<std::size_t>(2 * m) + 1, 0);
    } catch (const std::bad_alloc&) {
      memory_failure(err, 4 * h, kGather, 3);
      return false;
    }
    if (known.sparse == 1) {
      for (int32_t t = 1; t <= nt; ++t) {
        // A symmetric matrix: (i, j) above the diagonal is (j, i).
        const auto i = static_cast<int64_t>(known.giv(t, 1)), j = static_cast<int64_t>(known.giv(t, 2));
        work(lumexa::packed_index(i, j)) = known.giv(t, 3);
      }
    } else if (!copy_dense_ginverse(err, known, m, work)) {
      return false;
    }
    const std::string singg(lumexa::trim_right(known.singg.str()));
    double logdet = 0.0;
    // For "pd" and "nd", any singularity ends the gathering. Negative pivots end it only for "pd";
    // for "nd" they are only warned about.
    if (singg == "pd" || singg == "nd") {
      int32_t nsing = 0, nneg = 0;
      w6vsmige(work.data(), 0, static_cast<int32_t>(h), logdet, iwork.data(), nsing, m, nneg);
      if (nsing + nneg >= 1)
        error_handler_type::add(err, Msg(num(nsing) + " singularities, " + num(nneg) + " negative pivots in " + term)
                                         .type(error_handler_type::kWarning)
                                         .routine(kGather));
      // These end the gathering with records left unfilled, so the fit must not go on.
      if (nsing > 0) {
        error_handler_type::add(err, Msg(num(nsing) + " singularities in " + term + "; recalculate or use PSD/NSD.")
                                         .type(error_handler_type::kError)
                                         .fatal(true)
                                         .routine(kGather));
        return false;
      }
      if (singg == "pd" && nneg > 0) {
        error_handler_type::add(err, Msg(num(nneg) + " negative pivots in " + term + "; recalculate or use PSD/NSD.")
                                         .type(error_handler_type::kError)
                                         .fatal(true)
                                         .routine(kGather));
        return false;
      }
    } else {
      // For the other options, this first pass fills wholly zero rows and columns with `mvi`
      // before the inversion. The second pass, with `check` set, only warns about zero pivots that
      // remain afterwards. The inversion is skipped when the order is 0.
      const int32_t zeros = zero_rows(err, work.data(), m, false, term, mvi);
      int32_t order = m, nneg = 0, spare = 0, echo = 0, not_pivoted = 0, nneg_again = 0;
      if (m >= 1)
        w6vsmisg(work.data(), order, iwork.data(), logdet, nneg, spare, echo, zeros, 1e-7, not_pivoted, nneg_again,
                 mvi);
      zero_rows(err, work.data(), m, true, term, mvi);
      // Negative pivots end the gathering only for "psd"; other non-"pd"/"nd" options go on with
      // just the warnings.
      if (singg == "psd" && nneg > 0) {
        error_handler_type::add(err, Msg(num(nneg) + " negative pivots in " + term)
                                         .type(error_handler_type::kError)
                                         .fatal(true)
                                         .routine(kGather));
        return false;
      }
    }
    try {
      rec.val.allocate(1, h, 0.0);
      // An empty `ind` marks a record as packed dense; sparse records carry n+nt indices instead.
      rec.ind.allocate(1, 0);
    } catch (const std::bad_alloc&) {
      memory_failure(err, h, kGather, 4);
      return false;
    }
    std::copy(work.data(), work.data() + h, rec.val.data());
    rec.n = m;
    rec.logdet = logdet;
  }
  return true;
}

}  // namespace

// Builds one record per distinct known matrix. A first pass counts models that carry a known
// matrix so that `ginv` can be sized once. A second pass fills records, random structures first,
// then residual dimensions. Finally `ginv` is cut down to the records actually made. A fatal
// problem returns at once.
void get_ginv_info(error_handler& err, reml_struct::reml_s& rs, ginv_array& ginv) {
  ginv.allocate(1, 0);
  // Only the first `n_svm` models of a group are looked at, capped by how many the group actually
  // holds.
  auto nsvm = [](const class_strucgroup::struc_group& g) { return std::min<int64_t>(g.n_svm, g.svm.size()); };
  int32_t count = 0;
  if (rs.random != nullptr)
    for (const auto& g : rs.random->struc_group)
      for (int64_t v = 1; v <= nsvm(g); ++v)
        if (v_model::has_known(g.svm(v))) ++count;
  if (rs.residual != nullptr)
    for (const auto& sec : rs.residual->section)
      for (const auto& dim : sec.dimension)
        if (v_model::has_known(dim.dvm)) ++count;
  // With no known matrix anywhere, `ginv` is left empty.
  if (count == 0) return;
  try {
    ginv.allocate(1, count);
  } catch (const std::bad_alloc&) {
    memory_failure(err, count, kGather, 1);
    return;
  }
  // The missing-value indicator is used as the fill value for zero rows; without data it is 0.
  const double mvi = rs.data != nullptr ? rs.data->mvi : 0.0;
  int32_t k = 0;
  const int32_t ngroups = rs.random != nullptr ? static_cast<int32_t>(rs.random->struc_group.size()) : 0;
  for (int32_t s = 1; s <= ngroups; ++s) {
    auto& grp = rs.random->struc_group(s);
    for (int32_t v = 1; v <= nsvm(grp); ++v) {
      auto& model = grp.svm(v);
      if (!v_model::has_known(model)) continue;
      const auto& known = model.ginverse;
      bool seen = false;
      // Random terms are matched to earlier records by source alone.
      for (int32_t r = 1; r <= k && !seen; ++r) seen = known_model(rs, ginv(r)).ginverse.source == known.source;
      if (seen) break;
      auto& rec = ginv(++k);
      rec.s = s;
      rec.v = v;
      rec.n = model.order;
      rec.logdet = known.logdet;
      if (!fill_record(err, model, rec, mvi)) return;
      // A sparse matrix fixes its own order from its last row. When that order differs from the
      // model's, the model's order and its single factor's level count are both set to it. This is
      // only allowed when the group has one term per model and term v has exactly one factor.
      if (rec.n != model.order) {
        model.order = rec.n;
        const bool shaped = grp.nterm == grp.n_svm && v <= grp.terms.size() && grp.terms(v).nfac == 1 &&
                            grp.terms(v).fac.size() >= 1;
        if (!shaped) {
          const int32_t nfac = v <= grp.terms.size() ? grp.terms(v).nfac : 0;
          error_handler_type::add(err, Msg("unexpected number of terms or factors for s,v = (" + num(s) + ", " + num(v) +
                                           "): expected = (" + num(grp.n_svm) + "," + num(1) + "), observed = (" +
                                           num(grp.nterm) + ", " + num(nfac) + ")")
                                           .type(error_handler_type::kFatal)
                                           .routine(kGather));
          return;
        }
        grp.terms(v).fac(1).flev = rec.n;
      }
    }
  }
  // A residual matrix is stored once per source and term: the known store hands its entry to the
  // structures of that pair only, so one shared with a random term under another name needs its own.
  const int32_t nsect = rs.residual != nullptr ? static_cast<int32_t>(rs.residual->section.size()) : 0;
  for (int32_t s = 1; s <= nsect; ++s) {
    auto& sec = rs.residual->section(s);
    for (int32_t d = 1; d <= sec.dimension.size(); ++d) {
      auto& dim = sec.dimension(d);
      const auto& model = dim.dvm;
      if (!v_model::has_known(model)) continue;
      int32_t seen = 0;
      // `seen` becomes the index of the first record with the same source and term, or stays 0
      // when there is none.
      for (int32_t r = 1; r <= k && seen == 0; ++r) {
        const auto& other = known_model(rs, ginv(r)).ginverse;
        if (other.source == model.ginverse.source && other.term == model.ginverse.term) seen = r;
      }
      if (seen == 0) {
        auto& rec = ginv(++k);
        rec.s = -s;
        rec.v = d;
        rec.n = model.order;
        rec.logdet = model.ginverse.logdet;
        if (!fill_record(err, model, rec, mvi)) return;
        seen = k;
      }
      // The residual's records are laid out by the dimension's levels, which the matrix must match
      // in every section that uses it.
      if (ginv(seen).n != model.order) {
        error_handler_type::add(err, Msg("known matrix " + model.ginverse.source.trimmed_string() +
                                         " of residual dimension " + dim.name.trimmed_string() + " has order " +
                                         num(ginv(seen).n) + " but the dimension has " + num(model.order) + " levels")
                                         .type(error_handler_type::kFatal)
                                         .routine(kGather));
        return;
      }
    }
  }
  // Keeps only the first k records. If the copy cannot be allocated, `ginv` keeps all count
  // entries after the memory message.
  if (k < count) {
    try {
      std::vector<ginv_info_type> kept(ginv.storage().begin(), ginv.storage().begin() + k);
      ginv.adopt(std::move(kept));
    } catch (const std::bad_alloc&) {
      memory_failure(err, k, kGather, 5);
    }
  }
}

// Returns the first position j, 1-based and no more than m or either array's size, where a(j)
// equals x and b(j) equals y. Returns 0 when there is no such pair.
int32_t find_name(const lumexa::TextArray1& a, const lumexa::TextArray1& b, std::string_view x, std::string_view y,
                  int32_t m) {
  for (int32_t j = 1; j <= m && j <= a.size() && j <= b.size(); ++j)
    if (a(j) == x && b(j) == y) return j;
  return 0;
}

// Collects every matching position in ascending order; the result is empty when nothing matches.
void find_name_mult(lumexa::OwnedArray1<int32_t>& result, const lumexa::TextArray1& a, const lumexa::TextArray1& b,
                    std::string_view x, std::string_view y, int32_t m) {
  std::vector<int32_t> hits;
  for (int32_t j = 1; j <= m && j <= a.size() && j <= b.size(); ++j)
    if (a(j) == x && b(j) == y) hits.push_back(j);
  result.adopt(std::move(hits));
}

// Insertion sort of the rows of a column-major m×p matrix into ascending order. Column p is
// compared first, then p-1, and so on. For example, rows (5,1) and (0,2) stay in that order
// because 1 < 2 in the last column. Equal rows are never moved past one another.
void rssortv(double* x, int32_t m, int32_t p) {
  auto at = [x, m](int32_t i, int32_t j) -> double& { return x[static_cast<std::size_t>(j - 1) * m + (i - 1)]; };
  auto less = [&](const std::vector<double>& row, int32_t k) {
    for (int32_t j = p; j >= 1; --j) {
      if (row[static_cast<std::size_t>(j - 1)] < at(k, j)) return true;
      if (row[static_cast<std::size_t>(j - 1)] > at(k, j)) return false;
    }
    return false;
  };
  std::vector<double> row(static_cast<std::size_t>(std::max(p, 0)));
  for (int32_t i = 2; i <= m; ++i) {
    for (int32_t j = 1; j <= p; ++j) row[static_cast<std::size_t>(j - 1)] = at(i, j);
    // A row not below its predecessor is already in place, so it is not moved.
    if (!less(row, i - 1)) continue;
    int32_t k = i - 1;
    while (k >= 1 && less(row, k)) {
      for (int32_t j = 1; j <= p; ++j) at(k + 1, j) = at(k, j);
      --k;
    }
    for (int32_t j = 1; j <= p; ++j) at(k + 1, j) = row[static_cast<std::size_t>(j - 1)];
  }
}

// `keep(j)` turns false when some earlier row matches row j in all p columns, so only the first
// copy of each row is kept. The check compares every pair, O(m²·p). With p ≤ 0 every row compares
// equal, and only row 1 is kept.
void uniqv(const double* x, int32_t m, int32_t p, lumexa::OwnedArray1<lumexa::Logical>& keep) {
  keep.allocate(1, std::max(m, 0), true);
  for (int32_t j = 2; j <= m; ++j)
    for (int32_t i = 1; i < j; ++i) {
      bool same = true;
      for (int32_t c = 0; c < p && same; ++c)
        same = x[static_cast<std::size_t>(c) * m + (i - 1)] == x[static_cast<std::size_t>(c) * m + (j - 1)];
      if (same) {
        keep(j) = false;
        break;
      }
    }
}

// Counts the rows that `uniqv` keeps, that is the number of distinct rows.
int32_t count_uniqv(const double* x, int32_t m, int32_t p) {
  lumexa::OwnedArray1<lumexa::Logical> keep;
  uniqv(x, m, p, keep);
  return static_cast<int32_t>(std::count_if(keep.begin(), keep.end(), [](lumexa::Logical k) { return static_cast<bool>(k); }));
}

// Maps a family name to its numeric code after trimming trailing blanks. Matching is exact and
// case-sensitive, and any other name gives 0.
int32_t glm_id(std::string_view family) {
  const std::string_view f = lumexa::trim_right(family);
  if (f == "gaussian") return 1;
  if (f == "binomial") return 2;
  if (f == "multinomial") return 9;
  return 0;
}

}  // namespace known_arrays
