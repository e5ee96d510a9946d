// Positions of the control vector (`work_s::ictl`, 80 entries, and the iteration's 32-bit copy of
// it) and of its real companion (`work_s::rctl`) that the fit reads or writes, one name each. A
// change the iteration makes to an entry is written back and lasts for the rest of the fit.
#ifndef LUMEXA_ENGINE_MODEL_RECORDS_CONTROL_ENTRIES_H
#define LUMEXA_ENGINE_MODEL_RECORDS_CONTROL_ENTRIES_H

#include <cstdint>

namespace ctl {

// Entries of the control vector and of its real companion.
constexpr int32_t kLength = 80;

// Positive: the iteration's detail listing up to that iteration and on the final pass; 2 or
// more adds the timing lines.
constexpr int32_t kDiagnostic = 1;
// The "eqorder" option: method code of the equation ordering; its units digit chooses the
// variant, 7 or more asks for an external method, which stops the fit.
constexpr int32_t kEqorder = 2;
// Switch of the optional dense re-absorption of the AI matrix (not built); the last cycle makes
// it non-negative.
constexpr int32_t kDenseReabsorption = 3;
// 1: the equation order is kept in a restart file (set with "debug").
constexpr int32_t kOrderFile = 4;
// Solver and working-variate code: 1 ends the pass after the absorption, 2 skips the last partial
// block of the record loop and ends after the loop, 3 ends after the AI matrix.
constexpr int32_t kWorkingVariate = 5;
// Positions in the known store of the score option's two areas.
constexpr int32_t kScoreArea1 = 6;
constexpr int32_t kScoreArea2 = 7;
// Position of the record weights in the known store; positive when the records are weighted.
constexpr int32_t kWeights = 8;
// The count q of the weights adjustment (its real h1 is kWeightsH1 of the companion).
constexpr int32_t kWeightsCount = 9;
// Times the last iteration modified an unstructured matrix to keep it positive definite.
constexpr int32_t kUsModified = 10;
// Non-zero: a log-likelihood change above 100 cuts a step size above 0.25 by 3.
constexpr int32_t kDampLargeChange = 12;
// The random draw of the absorber: on when kDrawLow >= 1, over the equations e (numbered before
// reordering) with kDrawLow < e <= kDrawHigh.
constexpr int32_t kDrawLow = 13;
constexpr int32_t kDrawHigh = 35;
// Words of the workspace the last iteration used.
constexpr int32_t kWordsUsed = 16;
// Cleared at the end of every pass; nothing in this build sets it.
constexpr int32_t kPassMark = 17;
// Records whose weight is 0 or less, counted where the records of a residual of several
// dimensions are weighted; 0 without weights.
constexpr int32_t kNonPositiveWeights = 18;
// The listing unit of the diagnostic lines.
constexpr int32_t kListingUnit = 19;
// Prediction values of the last cycle; also the least length of the iteration's second work area.
constexpr int32_t kPredictionValues = 20;
// The update's change status (2 or more: not converged).
constexpr int32_t kUpdateStatus = 23;
// Variance parameters the last update restrained.
constexpr int32_t kRestrained = 25;
// Equations of an equation order already present; 1 or more: no new order.
constexpr int32_t kStoredOrder = 27;
// The ordering's crossed block: equations before it and the levels of its two factors.
constexpr int32_t kCrossedOffset = 28;
constexpr int32_t kCrossedLevels1 = 29;
constexpr int32_t kCrossedLevels2 = 30;
// Free words of the iteration area before its last vectors.
constexpr int32_t kFreeWords = 31;
// Unit of the iteration's scratch files: above 7 the equation order may be kept in the restart
// file (with kOrderFile).
constexpr int32_t kScratchUnit = 32;
// The "pxem" option: e div 10 the last iteration of the EM phase, e mod 10 the EM method code.
constexpr int32_t kPxem = 33;
// The update's block of four entries: singularities of the AI matrix (first), the step scale
// 1000 f of an update scaled by f < 1 (second), then kAiLoadings and kAiPenalty.
constexpr int32_t kAiSingularities = 36;
constexpr int32_t kStepScale = 37;
// The "ai.loadings" option: the iteration from which factor loadings take AI steps.
constexpr int32_t kAiLoadings = 38;
// The "ai.penalty" option.
constexpr int32_t kAiPenalty = 39;
// Integer parts of the first two "tol" values: exponents of the base pivot tolerance for the first
// and for later iterations.
constexpr int32_t kTol1 = 40;
constexpr int32_t kTol2 = 41;
// Word of the Kenward-Roger derivative array; positive on the final pass asks for the matrices.
constexpr int32_t kKenwardRoger = 42;
// The "kenadj" option, copied in the last cycle.
constexpr int32_t kKenadj = 44;
// Position in the known store's integers of the term-pair table of the Wald tests.
constexpr int32_t kWaldTable = 45;
// Length and first position of the list of equations to be eliminated last.
constexpr int32_t kLastListLength = 46;
constexpr int32_t kLastListStart = 47;
// Working variable of a scale parameter the last iteration removed from the AI matrix, else 0.
constexpr int32_t kRemovedScale = 48;
// Strongly negative dense pivots accepted by the absorber in this iteration.
constexpr int32_t kNegativePivots = 49;
// Outlier statistics on the final pass: the residual part (2 or more) and the statistics
// themselves (2 or more).
constexpr int32_t kAom1 = 50;
constexpr int32_t kAom2 = 51;
// 1 on the final pass.
constexpr int32_t kFinalPass = 52;
// Cleared by the loop's set-up; nothing in this build sets it.
constexpr int32_t kLoopMark = 55;
// The engine's thread count.
constexpr int32_t kThreads = 57;
// Non-zero: the scale parameter's row and column of the AI matrix are scaled by the real
// kScaleFactor first.
constexpr int32_t kScaleRow = 58;
// 1: pairs and supernodes off in the absorber, dense nodes off in the inverse-element pass.
constexpr int32_t kSupernodeSwitch = 61;
// The "score" option.
constexpr int32_t kScore = 62;
// 1: the iteration keeps the working variables for the results.
constexpr int32_t kReturnWorkingVariables = 63;
// The iteration at which specific variances zeroed by the factor-analytic schedule are freed
// again; nothing in this build sets it.
constexpr int32_t kBoundaryReset = 64;
// Dump requests of the coefficient-matrix files C, Cp and Ca: positive binary, negative text.
constexpr int32_t kDumpC = 65;
constexpr int32_t kDumpCp = 66;
constexpr int32_t kDumpCa = 67;
// Positive: the test-mode listing line.
constexpr int32_t kTestMode = 68;
// Positive: the section scales are floored before the structures are formed.
constexpr int32_t kFloorSections = 69;

// Real companion.
namespace real {
// The largest correlation of the structures, confined to (0, 0.98].
constexpr int32_t kRhoMax = 7;
// Added to the first dense element (the response's sum of squares) before the absorption.
constexpr int32_t kResponseShift = 8;
// The real h1 that goes with the weights count q.
constexpr int32_t kWeightsH1 = 9;
// Copies of each other: kCarried takes kCarriedFrom at the start of a pass (0 on the first).
constexpr int32_t kCarried = 10;
constexpr int32_t kCarriedFrom = 11;
// The REML log-likelihood of the previous iteration.
constexpr int32_t kPreviousLoglik = 12;
// Parts of the log-likelihood: the absorption's log-determinant, the residual sections', the G
// structures', and the absorbed response sum of squares.
constexpr int32_t kLogdetC = 13;
constexpr int32_t kLogdetR = 14;
constexpr int32_t kLogdetG = 15;
constexpr int32_t kYpy = 16;
// Progress: this iteration's log-likelihood less the previous one.
constexpr int32_t kProgress = 18;
// Factor of the scale row of the AI matrix (with kScaleRow).
constexpr int32_t kScaleFactor = 19;
// Parameters the update counted.
constexpr int32_t kParameterCount = 20;
}  // namespace real

}  // namespace ctl

#endif
