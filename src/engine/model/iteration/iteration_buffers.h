// Buffers that a step of the REML iteration keeps between the iterations of a fit, owned by the
// fit's kept work area: they have the size of the model, not of the workspace, and are the same
// from one iteration to the next, so the memory is taken and first touched once per fit.
#ifndef LUMEXA_ENGINE_MODEL_ITERATION_ITERATION_BUFFERS_H
#define LUMEXA_ENGINE_MODEL_ITERATION_ITERATION_BUFFERS_H

#include <cstdint>
#include <vector>

namespace lumexa {

// The design-by-working-variable rows of the AI matrix's back-solve held densely: equation e's
// values at (e - 1) nwv, and whether the row holds any cell.
struct WorkingVariableRows {
  std::vector<double> values;
  std::vector<unsigned char> started;
  // A chain's updates below it when threads share them: sums by target row (n nwv, zero between
  // chains), whether a target holds one, each thread's targets, and the chain rows' scaled values.
  std::vector<double> below;
  std::vector<unsigned char> held;
  std::vector<std::vector<int32_t>> targets;
  std::vector<double> chain_w;
};

// What the variance-parameter update carries from one call to the next within a fit: the step
// size to fall back to and the loadings multiplier of its previous call. A fit starts from these
// values, so no fit sees what an earlier one left.
struct UpdateKeep {
  double stepkeep = 1.0;
  double multkeep = 1.0;
  // The last unrestrained step, in standard units by AI position (empty: none to compare with),
  // and how much shorter it was than the one before (0: not known).
  std::vector<double> ridge_step;
  double ridge_ratio = 0.0;
  // The last two unrestrained steps kept their direction without shrinking enough for their
  // series to end soon: the fit is still on its way, however little the likelihood moves.
  bool crawling = false;
  // The scores the last call was given, by parameter (0 for one without a working variable): the
  // fit loop reads a freed zero's score from them.
  std::vector<double> scores;
  // The first parameters of the US matrices updated at a rank below their order (G = L L', the
  // optimum on the boundary), and how often one was let back to the full form.
  std::vector<int32_t> rank_one;
  int32_t rank_one_releases = 0;
  // Their forms, the rank and the row order of L for each in turn.
  std::vector<int32_t> rank_one_forms;
  // The last step of that update, by its coordinates, and whether it was extrapolated.
  std::vector<double> rank_one_step;
  bool rank_one_jumped = false;
  // The parameters and constraint codes the last call's likelihood was taken at: the variance
  // structures may have drawn a matrix back into positive definiteness from the values the call
  // was given (empty: the call ended before its update).
  std::vector<double> evaluated;
  std::vector<int32_t> evaluated_codes;
  // For each US matrix held below its full rank where the last call's values were evaluated (by
  // first parameter), what taking its hair off would do to the log-likelihood there: the scores'
  // first-order change and the AI matrix's second-order term.
  struct HairEffect {
    int32_t first = 0;
    double linear = 0.0;
    double quadratic = 0.0;
  };
  std::vector<HairEffect> hair;
  // Each parameter the last call was given held (at a floor, a bound or a ceiling), with
  // the gain in log-likelihood that the AI matrix and scores predict for moving it, the free
  // parameters following: a held one that still leans into the parameter space is not converged.
  struct Held {
    int32_t param = 0;
    double value = 0.0;
    double gain = 0.0;
    double step = 0.0;       // the predicted move, within the parameter's bounds
    bool freeable = true;    // held by the update, which moves it again once freed
  };
  std::vector<Held> held;
  // The log-likelihood gain that the AI matrix and scores predict for the last call's step
  // (negative: none formed yet).
  double predicted_gain = -1.0;
  // The last call's inverse AI matrix with the intercept-and-slope blocks it moved (indices in the
  // fit's list) still in their centred frames: readers that weigh in those frames take it as it
  // is, where moving the user's inverse back would cancel terms of the size c^4 (empty: none).
  std::vector<double> framed_inverse;
  std::vector<int32_t> framed_blocks;
  // A variance freed from the boundary on trial: the next call's likelihood decides whether it
  // stays free or the fit goes back to the values it had with it held.
  struct BoundaryTrial {
    int32_t param = 0;                   // the freed variance (0: no trial under way)
    double value = 0.0;                  // its value on trial
    double loglik = 0.0;                 // the likelihood with it held
    std::vector<double> gamma, gamprev;  // every parameter's value and previous value with it held
    std::vector<int32_t> codes;
    std::vector<int32_t> held;           // the variances held when it was freed
  };
  BoundaryTrial trial;
  // Variances whose trial the likelihood refused; they stay held while the held set is `refused_among`.
  std::vector<int32_t> refused;
  std::vector<int32_t> refused_among;
  int32_t trials = 0;
};

// The variance parameters of a random intercept and slope, and the frame the update moves them in
// (setup/scales.h lists them, slope_centre::find_blocks finds them).
// A 2 x 2 matrix (q = 0): its packed elements, k11 the intercept's variance and k22 the slope's,
// the covariate's mean c and its spread s about the mean (root mean square). The update works on
// T G T', T = [[1, c], [0, s]], the matrix of the covariate taken about its mean in units of its
// spread: the slope's variance there is its share of a record's variance, of the intercept's
// size, so that the restraints' absolute floors see what they would on a standardised covariate.
// An uncorrelated pair (a diag() matrix, or two terms; q > 0): k22 the slope's variance, k11 the
// intercept's, q the covariate's mean square (k21 and c unused). In the user's frame that variance is some 1e-8
// when it matters, below the absolute floors of the restraints; the update works on q times it,
// the slope's share of a record's variance.
// A Cholesky 2 x 2 matrix (cholesky set): k11, k21, k22 as for the unstructured one but holding the
// factors (d, l, d) of G = L D L' in the structure's order; the update works on the factors of
// T G T', which are not linear in the user's (the update maps them through its Jacobian).
// An unstructured matrix over several intercept-and-slope pairs (traits x (intercept, slope), of
// order `order` > 2, its first parameter `first`) is the congruence by I (x) T and so splits into
// one record per pair, as the 2 x 2 matrix above, and one per two pairs a < b (k12 set): the 2 x 2
// block C of their rows (a's intercept, a's slope) and columns (b's), k11 = C(1,1), k12 = C(1,2),
// k21 = C(2,1), k22 = C(2,2), moved to T C T'. The update moves a block's records all or none.
// A Cholesky matrix over several pairs (cholesky set, `order` > 2) is one record, its factors not
// splitting by pairs: k11, k12, k21 and k22 are 0, so the readers of a 2 x 2 block pass it by, and
// `slope_first` says the slopes' rows lead; the update works on the factors of A G A'.
struct CentredSlope {
  int32_t k11 = 0;
  int32_t k12 = 0;
  int32_t k21 = 0;
  int32_t k22 = 0;
  int32_t first = 0;
  int32_t order = 0;
  double c = 0.0;
  double s = 1.0;
  double q = 0.0;
  bool cholesky = false;
  bool slope_first = false;
};

inline bool whole_factors(const CentredSlope& b) { return b.cholesky && b.order > 2; }

}  // namespace lumexa

#endif
