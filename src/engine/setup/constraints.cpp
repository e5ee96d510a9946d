// Equality groups and the linear constraint model of the variance parameters.
#include "engine/setup/constraints.h"

#include <algorithm>
#include <cstdlib>

#include "engine/model/messages/error_handler.h"
#include "engine/model/text/strings.h"
#include "engine/model/numerics/symmetric_inversion.h"

namespace {

using error_handler_type::Msg;

// Records a fatal error; the routine defaults to make_gammas.
void fatal(error_handler_type::error_handler& err, std::string_view text, std::string_view routine = "make_gammas") {
  error_handler_type::add(err, Msg(text).type(error_handler_type::kFatal).routine(routine));
}

// Rows and columns are counted from the name arrays, not from vcmat.
int64_t nrows(const v_model::vccm& x) { return x.rownames.size(); }
int64_t ncols(const v_model::vccm& x) { return x.colnames.size(); }

}  // namespace

// Non-decreasing order; empty and single-element vectors count as sorted.
bool isintarraysorted(const std::vector<int32_t>& v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] < v[i - 1]) return false;
  return true;
}

// positions(i) is the first vparameter equal to row name i; the first unknown name fails and
// leaves later positions 0.
bool match_gammas(error_handler_type::error_handler& err, std::vector<int32_t>& positions, const v_model::vccm& matrix, const lumexa::TextArray1& vparameters) {
  const int64_t n = nrows(matrix);
  positions.assign(static_cast<std::size_t>(n), 0);
  for (int64_t i = 1; i <= n; ++i) {
    int32_t found = 0;
    for (int64_t j = 1; j <= vparameters.size() && found == 0; ++j)
      if (vparameters(j) == matrix.rownames(i)) found = static_cast<int32_t>(j);
    if (found == 0) {
      fatal(err, "vcc/vcm rownames not in model");
      return false;
    }
    positions[static_cast<std::size_t>(i - 1)] = found;
  }
  return true;
}

// perm lists the matrix rows in vparameter order, taking for each vparameter the first row with
// its name: rows (b, a) with vparameters (a, b) give perm (2, 1). Repeated vparameter names can
// pick a row twice and exceed u; repeated row names leave a row unpicked, which the count check
// reports.
bool perm_vector(error_handler_type::error_handler& err, std::vector<int32_t>& perm, const v_model::vccm& matrix, const lumexa::TextArray1& vparameters) {
  const int64_t u = nrows(matrix);
  perm.clear();
  for (int64_t i = 1; i <= u; ++i) {
    bool known = false;
    for (int64_t j = 1; j <= vparameters.size() && !known; ++j) known = vparameters(j) == matrix.rownames(i);
    if (!known) {
      fatal(err, "VCM: row name not in vparameters", "perm_vector");
      return false;
    }
  }
  for (int64_t j = 1; j <= vparameters.size(); ++j) {
    for (int64_t i = 1; i <= u; ++i) {
      if (!(matrix.rownames(i) == vparameters(j))) continue;
      if (static_cast<int64_t>(perm.size()) >= u) {
        fatal(err, "VCM: at least one rowname of M matches more than one vparameter", "perm_vector");
        return false;
      }
      perm.push_back(static_cast<int32_t>(i));
      break;
    }
  }
  if (static_cast<int64_t>(perm.size()) < u) {
    fatal(err, "VCM: not all rownames of M are in vparameters", "perm_vector");
    return false;
  }
  return true;
}

// Projects the values at `positions` onto the column space of the U x V row-major matrix M: builds
// packed M'M and M'g, inverts M'M with w6vsmi and writes back M (M'M)^-1 M'g. H receives M
// (M'M)^-1. Returns mode plus |nneg|, so any nonzero result leaves values unchanged.
int32_t xxxxe(const double* M, double* H, int32_t V, int32_t U, double* work, lumexa::OwnedArray1<double>& values,
              const std::vector<int32_t>& positions) {
  auto m = [&](int32_t i, int32_t j) { return M[(i - 1) * V + (j - 1)]; };
  const int32_t np = V * (V + 1) / 2;
  // The inversion runs in its own buffer: its scratch row need not fit the caller's work area.
  std::vector<double> a(static_cast<std::size_t>(np + 2 * V + 1), 0.0);
  std::vector<double> b(static_cast<std::size_t>(V), 0.0);
  for (int32_t j = 1; j <= V; ++j) {
    for (int32_t i = 1; i <= j; ++i) {
      double s = 0.0;
      for (int32_t r = 1; r <= U; ++r) s += m(r, i) * m(r, j);
      // The upper triangle is stored in packed order through packed_index.
      a[static_cast<std::size_t>(lumexa::packed_index(i, j) - 1)] = s;
    }
    double s = 0.0;
    for (int32_t r = 1; r <= U; ++r) s += m(r, j) * values(positions[static_cast<std::size_t>(r - 1)]);
    b[static_cast<std::size_t>(j - 1)] = s;
  }
  std::vector<int32_t> pos(static_cast<std::size_t>(V) + 1), piv(static_cast<std::size_t>(V) + 1);
  double logdet = 0.0;
  int32_t mode = 0, rank = V, nneg = 0;
  w6vsmi(a.data(), 0, np, logdet, pos.data(), piv.data(), mode, rank, nneg);
  const int32_t failures = mode + std::abs(nneg);
  // work receives the packed inverse even when the inversion fails.
  for (int32_t k = 0; k < np; ++k) work[k] = a[static_cast<std::size_t>(k)];
  if (failures >= 1) return failures;
  auto pinv = [&](int32_t i, int32_t j) { return a[static_cast<std::size_t>(lumexa::packed_index(i, j) - 1)]; };
  for (int32_t i = 1; i <= U; ++i)
    for (int32_t j = 1; j <= V; ++j) {
      double s = 0.0;
      for (int32_t k = 1; k <= V; ++k) s += m(i, k) * pinv(k, j);
      H[(i - 1) * V + (j - 1)] = s;
    }
  std::vector<double> sn(static_cast<std::size_t>(V), 0.0);
  for (int32_t i = 1; i <= V; ++i) {
    double s = 0.0;
    for (int32_t k = 1; k <= V; ++k) s += pinv(i, k) * b[static_cast<std::size_t>(k - 1)];
    sn[static_cast<std::size_t>(i - 1)] = s;
  }
  for (int32_t i = 1; i <= U; ++i) {
    double s = 0.0;
    for (int32_t k = 1; k <= V; ++k) s += m(i, k) * sn[static_cast<std::size_t>(k - 1)];
    // The write-back uses the same positions, so each matched parameter gets its projected value.
    values(positions[static_cast<std::size_t>(i - 1)]) = s;
  }
  return 0;
}

namespace constraints {

// Rows of vcc give a group code (column 1) and a scale (column 2), stored column-major. The first
// ungrouped row of a code heads the group and points to itself; later ungrouped rows with the same
// code point to it, each keeping its own scale. Example: codes (1, 2, 1) put row 3 in row 1's
// group.
bool apply_vcc(error_handler_type::error_handler& err, var_arrays::var_s& v, class_model::model& mdl) {
  const auto& x = mdl.vcc;
  const int64_t n = nrows(x);
  if (n < 1) return true;
  // A first row named kappa or a first column named gequal leaves vcc untouched here.
  if (x.rownames(1) == "kappa" || (ncols(x) >= 1 && x.colnames(1) == "gequal")) return true;
  // Groups and scale factors are columns 1 and 2; a matrix without both cannot be read.
  if (x.vcmat.size() < 2 * n) {
    fatal(err, "vcc matrix must have two columns: group and scale factor");
    return false;
  }
  std::vector<int32_t> p;
  if (!match_gammas(err, p, x, v.vparameters)) return false;
  auto value = [&](int64_t row, int64_t col) { return x.vcmat((col - 1) * n + row); };
  auto pos = [&](int64_t row) { return p[static_cast<std::size_t>(row - 1)]; };
  // ngmcon grows once for each row from 1 to n - 1, whether or not that row started a group.
  for (int64_t r = 1; r <= n - 1; ++r) {
    if (v.vccgrp(pos(r)) == 0) {
      v.vccgrp(pos(r)) = pos(r);
      v.vccval(pos(r)) = value(r, 2);
    }
    for (int64_t y = r + 1; y <= n; ++y) {
      if (value(y, 1) == value(r, 1) && v.vccgrp(pos(y)) == 0) {
        v.vccgrp(pos(y)) = pos(r);
        v.vccval(pos(y)) = value(y, 2);
      }
    }
    ++v.ngmcon;
  }
  // The last row starts its own group only when no earlier row claimed it.
  if (v.vccgrp(pos(n)) == 0) {
    v.vccgrp(pos(n)) = pos(n);
    ++v.ngmcon;
    v.vccval(pos(n)) = value(n, 2);
  }
  return true;
}

// vcm is a u x nv matrix stored column-major with rows named by vparameters. Its rows are sorted
// into vparameter order, vccval is extended after its ngamma values, and the values of its rows'
// parameters are replaced by their projection onto its column space.
bool apply_vcm(error_handler_type::error_handler& err, var_arrays::var_s& v, class_model::model& mdl) {
  auto& x = mdl.vcm;
  const int32_t u = static_cast<int32_t>(nrows(x));
  const int32_t nv = static_cast<int32_t>(ncols(x));
  if (u < 1 || nv < 1) return true;
  // A single zero entry means no vcm.
  if (u == 1 && nv == 1 && x.vcmat.size() >= 1 && x.vcmat(1) == 0.0) return true;
  if (x.vcmat.size() < static_cast<int64_t>(u) * nv) {
    fatal(err, "vcm matrix holds fewer values than its row and column names ask for");
    return false;
  }
  std::vector<int32_t> perm;
  if (!perm_vector(err, perm, x, v.vparameters)) return false;
  // Rows are permuted in place, names and values together, from copies of both.
  if (!isintarraysorted(perm)) {
    error_handler_type::add(err, Msg("Sorting the rows of the vcm matrix to match vparameters")
                                       .type(error_handler_type::kNote)
                                       .routine("make_gammas"));
    lumexa::TextArray1 names = x.rownames;
    std::vector<double> vals(x.vcmat.begin(), x.vcmat.end());
    for (int32_t i = 1; i <= u; ++i) {
      const int32_t from = perm[static_cast<std::size_t>(i - 1)];
      x.rownames(i) = names(from);
      for (int32_t j = 1; j <= nv; ++j)
        x.vcmat((j - 1) * u + i) = vals[static_cast<std::size_t>((j - 1) * u + from - 1)];
    }
  }
  ++v.ngmcon;
  const int32_t ng = v.ngamma;
  // vccval keeps its first ngamma values and gains room for word ng + 1, the matrix M, H of the
  // same size and the work area after them.
  const int64_t len = 5LL * u + static_cast<int64_t>(nv) * (nv + 1) / 2 + ng + 2LL * u * nv + 1;
  {
    std::vector<double> kept(v.vccval.begin(), v.vccval.end());
    kept.resize(static_cast<std::size_t>(len), 0.0);
    v.vccval.adopt(std::move(kept));
  }
  // Shape code u + 1000*nv, computed in single precision: 3 rows and 2 columns give 2003.
  v.vccval(ng + 1) = static_cast<double>(static_cast<float>(u) + 1000.0f * static_cast<float>(nv));
  std::vector<int32_t> p;
  if (!match_gammas(err, p, x, v.vparameters)) return false;
  if (!isintarraysorted(p)) {
    fatal(err, "Rows of the vcm matrix must be in vparameters order");
    return false;
  }
  // Each row's vccgrp becomes minus the first row's parameter position, marking the rows as one
  // vcm set.
  for (int32_t z = 1; z <= u; ++z) v.vccgrp(p[static_cast<std::size_t>(z - 1)]) = -p[0];
  // M is copied row-major from column-major vcmat from word ng + 2; H and work follow directly, as
  // xxxxe expects.
  double* M = &v.vccval(ng + 2);
  for (int32_t i = 1; i <= u; ++i)
    for (int32_t j = 1; j <= nv; ++j) M[(i - 1) * nv + (j - 1)] = x.vcmat((j - 1) * u + i);
  double* H = M + static_cast<std::ptrdiff_t>(u) * nv;
  double* work = H + static_cast<std::ptrdiff_t>(u) * nv;
  // The projection changes mdl.vparameters at the matched positions; a failed inversion is fatal.
  if (xxxxe(M, H, nv, u, work, mdl.vparameters, p) >= 1) {
    fatal(err, "VCM matrix not positive definite");
    return false;
  }
  return true;
}

}  // namespace constraints
