// Assembly of the weighted sums of squares and products of design and response, W'R^-1 W with
// the response as equation 1, into the coefficient-matrix store, with the residual structure's
// share of the log-determinant.
//
// Built: the univariate identity and known-diagonal residual forms. The univariate general form
// (rows of R^-1 from direct-product rows) and the multivariate path read structure rows that the
// structure-row reader provides; until it is present they end with status kStatusRowsUnreadable
// and add nothing. Both slot in behind add_design_products, which every path shares.
#ifndef LUMEXA_ENGINE_EQUATIONS_ASSEMBLY_H
#define LUMEXA_ENGINE_EQUATIONS_ASSEMBLY_H

#include <cstdint>

#include "engine/equations/coef_store.h"
#include "engine/model/owned_array.h"

namespace mme {

// Design rows of the records, in the layout of the design set-up: the entries of row r are the
// positions p = base + start(r) + 1 .. base + start(r + 1) (the last row ends at `end`), with
// equation eq(p) (ascending, the first being equation 1 with the response) and value val(p).
struct DesignRows {
  lumexa::IntView1 start;  // 32-bit row starts, relative to base
  int64_t base = 0;        // kyxz
  int64_t end = 0;         // lyxz: the position of the last entry
  int32_t nrows = 0;
  lumexa::IntView1 eq;     // equations by entry position
  lumexa::View1<const double> val;

  int64_t first(int32_t r) const { return base + start.get(r) + 1; }
  int64_t last(int32_t r) const { return r < nrows ? base + start.get(r + 1) : end; }
};

struct AssemblyArgs {
  Store* store = nullptr;
  DesignRows rows;
  // Per equation, second part >= 1 excludes the equation; no pairs: nothing excluded.
  PairArray exclusion;
  // Residual section: records first_record .. first_record + nrec - 1 of `rows`.
  int32_t nrec = 0;
  int32_t first_record = 1;
  int32_t struc_col = 0;   // descriptor column of the section's first structure
  int32_t ncomp = 1;       // component structures
  int32_t ntraits = 0;     // d > 0 selects the multivariate path
  double sigma2 = 1.0;
  lumexa::View1<const double> gamma;
  lumexa::View2<const int32_t> struc;    // 16 x structures
  lumexa::View1<const double> sldet;     // stored log-determinant per structure
  lumexa::View2<const int64_t> locainv;  // 5 x known matrices
  lumexa::View1<const double> ainv;      // known values
  bool print = false;
  // Record-row store: row o + n + i of the packed lower triangle `rrs` (o = rrs_offset).
  bool store_rows = false;
  lumexa::View1<double> rrs;
  int64_t rrs_offset = 0;
  // Outputs.
  double* logdet = nullptr;  // accumulator, added to
  int32_t skipped = 0;
  int32_t status = 0;
};

constexpr int32_t kStatusFull = 6;          // added to the status
constexpr int32_t kStatusBadEquation = 130;
constexpr int32_t kStatusRowEnd = 136;
constexpr int32_t kStatusRowsUnreadable = 119;
// sigma^2 at or below this adds no N ln sigma^2 (0.000000001 as stored in single precision).
constexpr double kSigmaFloor = 9.999999717180685e-10;

// Adds one section's records to the store; see AssemblyArgs for inputs and outputs.
void w6vxxs(AssemblyArgs& a);

// Adds mult * v_e * v_m to element (e, m) for every pair of listed entries m <= e (entries
// k = first .. last of `rows`, excluded equations passed over), starting sparse rows as needed,
// with the store-full test of assembly after every entry. Returns 0 or the status to add.
int32_t add_design_products(Store& s, const DesignRows& rows, const PairArray& exclusion, int64_t first,
                            int64_t last, double mult, const char* full_message);

}  // namespace mme

#endif
