/*
 * Turns a user-supplied variance matrix and its p derivative blocks, read from one slot of the
 * known store, into the work-space blocks and records the other structures deliver. w6vown does
 * the arithmetic. form_own finds the slot whose size is d and whose form is the own base plus the
 * structure index j, checks its bounds, then calls w6vown and maps its return to a fault. Blocks
 * are taken downward from itop, two per matrix, so a full run lowers itop by 2m(p + 1).
 */
#include "engine/varstruct/own_structure.h"

#include <cmath>
#include <vector>

#include "engine/model/messages/fault_codes.h"
#include "engine/model/text/listings.h"
#include "engine/model/numerics/symmetric_inversion.h"
#include "engine/setup/codes.h"
#include "engine/setup/known_structures.h"
#include "engine/varstruct/packed_kernels.h"

namespace varstruct {

namespace {

// Record code for packed blocks; kDiagonalCode is the one for diagonal blocks.
constexpr int64_t kPackedCode = 9;
constexpr int64_t kDiagonalCode = 8;

// The six record words are (code, s, a, code, si, b), so the code appears twice, once before each
// block index.
void set_record(lumexa::View1<int64_t> rec, int64_t code, int64_t s, int64_t a, int64_t si, int64_t b) {
  const int64_t w[6] = {code, s, a, code, si, b};
  for (int k = 1; k <= 6; ++k) rec(k) = w[k - 1];
}

}  // namespace

int32_t w6vown(const double* slot, int32_t form, int32_t flag, int32_t d, int32_t p, lumexa::View1<double> wk,
               int64_t s, int64_t si, int64_t& itop, lumexa::View2<int64_t> prec, double& sldet,
               lumexa::View1<double> gtrace, lumexa::View1<int64_t> srec, bool lprint, int32_t lunit) {
  const bool diagonal = form == kOwnDiagonalForm;
  // A diagonal slot is the inverse only when its flag equals kOwnDiagonalInverse; a packed slot is
  // the inverse for any negative flag.
  const bool inverse = diagonal ? flag == kOwnDiagonalInverse : flag < 0;
  const int64_t m = diagonal ? d : static_cast<int64_t>(d) * (d + 1) / 2;
  // The room is checked before any take, so a kSpace return leaves itop and wk untouched. For
  // example, d = 3 packed with p = 2 gives m = 6 and need = 2 * 6 * 3 = 36.
  const int64_t need = 2 * m * (p + 1);
  if (d < 1 || p < 0 || itop - need < 1) return fault_codes::kSpace;
  double* w = wk.data() - 1;  // w[k] is wk(k)
  // Lowers itop by one block and returns the 1-based start of the freed block. With itop = 100 and
  // m = 6, itop becomes 94 and the block starts at 95.
  auto take = [&]() {
    itop -= m;
    return itop + 1;
  };
  // The declarators run in order, so R is taken first and Ri sits directly below it.
  const int64_t R = take(), Ri = take();
  // The supplied matrix is copied into `given`; its inverse is formed into `other`.
  const int64_t given = inverse ? Ri : R, other = inverse ? R : Ri;

  if (diagonal) {
    double logsum = 0.0;
    for (int32_t i = 0; i < d; ++i) {
      const double g = slot[i];
      w[given + i] = g;
      // Zero diagonal entries get 0 in the inverse and are left out of the log sum.
      w[other + i] = g != 0.0 ? 1.0 / g : 0.0;
      if (g != 0.0) logsum += std::log(std::fabs(g));
    }
    sldet = inverse ? -logsum : logsum;
  } else {
    // The inversion works in its own buffer: the matrix, then its 2d scratch words.
    std::vector<double> a(static_cast<std::size_t>(m + 2 * d));
    for (int64_t k = 0; k < m; ++k) a[static_cast<std::size_t>(k)] = w[given + k] = slot[k];
    std::vector<int32_t> pos(static_cast<std::size_t>(d)), piv(static_cast<std::size_t>(d));
    double logdet = 0.0;
    int32_t nsing = -100, rank = d, nneg = 0;
    w6vsmi(a.data(), 0, static_cast<int32_t>(m), logdet, pos.data(), piv.data(), nsing, rank, nneg);
    // The singular return comes after the two blocks were taken, so itop has already dropped by
    // 2m.
    if (nsing > 0) return 1;
    for (int64_t k = 0; k < m; ++k) w[other + k] = a[static_cast<std::size_t>(k)];
    // As in the diagonal branch, the log-determinant is negated when the slot holds the inverse.
    sldet = inverse ? -logdet : logdet;
  }
  if (lprint) {
    w6vplt(" OWN", &w[R], d, lunit);
    w6vplt(" OWN Ri", &w[Ri], d, lunit);
  }

  // Full d x d product buffer for w6vvaa; it stays empty for diagonal slots.
  std::vector<double> scratch(diagonal ? 0 : static_cast<std::size_t>(d) * d);
  for (int32_t k = 1; k <= p; ++k) {
    // Block k of the slot starts k*m words after S.
    const double* sk = slot + k * m;
    const int64_t dR = take(), dRi = take();
    const int64_t into = inverse ? dRi : dR, formed = inverse ? dR : dRi;
    for (int64_t e = 0; e < m; ++e) w[into + e] = sk[e];
    if (diagonal) {
      double tr = 0.0;
      for (int32_t i = 0; i < d; ++i) {
        const double g = w[given + i];
        const double r = g != 0.0 ? 1.0 / g : 0.0;
        // The formed entry is s_k,i / g_i^2. With g from R this is R^-1 dR R^-1; with g from R^-1
        // it is R dR^-1 R.
        w[formed + i] = sk[i] * r * r;
        if (g != 0.0) tr += sk[i] / g;
      }
      gtrace(k) = tr;
    } else {
      // R^-1 S_k R^-1 from a supplied derivative, R S_k R from a supplied inverse derivative.
      w6vvaa(&w[formed], &w[inverse ? R : Ri], sk, scratch.data(), d);
      gtrace(k) = w6vvtr(&w[Ri], &w[dR], d);
    }
    if (lprint) w6vplt(" OWN dR", &w[dR], d, lunit);
    // Column k of the prec view records the dR and dRi blocks.
    set_record(lumexa::View1<int64_t>(&prec(1, k), 6), diagonal ? kDiagonalCode : kPackedCode, s, dR, si, dRi);
  }
  set_record(srec, diagonal ? kDiagonalCode : kPackedCode, s, R, si, Ri);
  return 0;
}

Next form_own(StructCtx& c) {
  VvsfArgs& a = c.a;
  const int32_t j = c.j, np = c.entry(struc_entry::kNParam);
  int32_t at = 0;
  // The `at == 0` test stops the scan at the first entry whose size and form match.
  for (int32_t k = 1; k <= a.nknown && at == 0; ++k)
    if (known_arrays::entry(a.locainv, k).size() == c.d && known_arrays::entry(a.locainv, k).form() == known_arrays::form::kOwnBase + j) at = k;
  // The packed size is used for the bounds check whatever form the slot words give.
  const int64_t m = static_cast<int64_t>(c.d) * (c.d + 1) / 2;
  const int64_t rstart = at > 0 ? known_arrays::entry(a.locainv, at).first_value() : 0, istart = at > 0 ? known_arrays::entry(a.locainv, at).words() : 0;
  // The slot must hold np + 1 packed blocks within ainv, and its two form words must lie within
  // llainv.
  if (at == 0 || c.p < 1 || np < 1 || rstart < 1 || rstart + m * (np + 1) - 1 > a.ainv.size() || istart < 1 ||
      istart + 1 > a.llainv.size()) {
    c.fault(fault_codes::structure(c.code));
    return Next::kReturn;
  }
  // The views start at parameter c.p, so parameter k of w6vown lands at global parameter c.p + k -
  // 1.
  lumexa::View2<int64_t> prec(&a.prec(1, c.p), a.prec.rows(), np);
  lumexa::View1<double> gtrace(&a.gtrace(c.p), np);
  lumexa::View1<int64_t> srec(&a.srec(1, j), a.srec.rows());
  const int32_t rc = w6vown(&a.ainv(rstart), a.llainv(istart), a.llainv(istart + 1), c.d, np, a.wk, c.s, c.si,
                            a.itop, prec, a.sldet(j), gtrace, srec, a.lprint, a.lunit);
  if (rc == fault_codes::kSpace) {
    c.fault(fault_codes::kSpace);
    return Next::kReturn;
  }
  // Any other nonzero return, such as the singular return 1, becomes this structure's fault.
  if (rc != 0) {
    c.fault(fault_codes::structure(c.code));
    return Next::kReturn;
  }
  return Next::kTail;
}

}  // namespace varstruct
