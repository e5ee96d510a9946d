// Every fault code a routine reports to its caller (the `fault`/`ifault`/`status` integers that end
// in the model's ifault): one name per number. The sentences the fit prints for them are in
// engine/fit/fault_texts.cpp, keyed by these names. Families that add a count or a code to a
// base build it with the helpers at the end, so that no call site writes a number.
#ifndef LUMEXA_ENGINE_MODEL_MESSAGES_FAULT_CODES_H
#define LUMEXA_ENGINE_MODEL_MESSAGES_FAULT_CODES_H

#include <algorithm>
#include <cstdint>
#include <limits>

namespace fault_codes {

// --- The fit loop and the iteration.
// Left by the design set-up until the first iteration clears it.
constexpr int32_t kNotYetIterated = 1;
// A negative sum of squares; the fit loop ends the estimation.
constexpr int32_t kNegativeSumOfSquares = 3;
// Workspace, a list or a pool too small; the fit loop reports it as insufficient workspace.
// The assembly adds it to its status when the store fills.
constexpr int32_t kSpace = 6;
// The iteration's module lists could not be allocated.
constexpr int32_t kListAllocation = 88;
// The assembled equations hold a NaN.
constexpr int32_t kNotANumber = 999;
// Constraint equations still out of order after the absorber's restarts.
constexpr int32_t kLagrangianOrder = 2990;
// kSpace met while the prediction reduction ran out of room.
constexpr int32_t kSpacePrediction = 66666;

// --- Codes the fit's texts name that no routine of this build reports.
constexpr int32_t kPedigreeSize = 2;
constexpr int32_t kOwnStructureFiles = 4;
constexpr int32_t kCorrelatedFactors = 5;
constexpr int32_t kStructureMismatch = 44;
// The first code of each range the texts cover (the named codes fall in these ranges). From
// kAiProgram up the fit loop says that the iteration failed.
constexpr int32_t kPrediction = 51;
constexpr int32_t kProgramming = 101;
constexpr int32_t kStructureRowsProgramming = 111;
constexpr int32_t kResidualZero = 280;
constexpr int32_t kPedigree = 300;
constexpr int32_t kAiAbsorption = 400;
constexpr int32_t kAbsorption = 500;
constexpr int32_t kAiProgram = 2001;
constexpr int32_t kRScores = 3901;
constexpr int32_t kBinaryData = 200001;
constexpr int32_t kPoissonData = 300001;

// --- Ordering of the equations: the ordering adds these to its fault.
constexpr int32_t kOrderingBlock = 7;       // the block stage failed
constexpr int32_t kOrderingCheck = 11;      // the diagnostic check of the graph failed
// The ordering's cell pool too small for the graph and its fill.
constexpr int32_t kOrderingPool = 13;
constexpr int32_t kOrderingLeader = 17;     // eliminating a group's leader failed
constexpr int32_t kOrderingMember = 19;     // eliminating a row outside a group's lead failed
constexpr int32_t kOrderingPositions = 21;  // the ordered positions do not meet the bottom

// --- Structure rows, assembly and G-inverse insertion.
// A derivative's diagonal requested of a doubled structure.
constexpr int32_t kDerivDiagDoubled = 108;
// Rows of storage form 6 requested.
constexpr int32_t kForm6 = 115;
// A known matrix in a storage form the structure-row reader does not know.
constexpr int32_t kKnownStorage = 116;
// A structure's rows cannot be read (inconsistent descriptors, forms or parameters).
constexpr int32_t kRowsUnreadable = 119;
// A structure form the row reader does not build yet.
constexpr int32_t kFormNotYet = 120;
// A design row naming an equation outside the store or out of order.
constexpr int32_t kBadEquation = 130;
// The assembly met the end of a structure's row list early.
constexpr int32_t kAssemblyRowEnd = 136;
// The end of a G-inverse row could not be found.
constexpr int32_t kGinverseRowEnd = 333;
// The extended factor-analytic factors could not be formed.
constexpr int32_t kXfaFactors = 315;

// --- Coefficient store and absorption.
constexpr int32_t kNoRegion = 498;           // no region left for the reordered store
constexpr int32_t kFactorOverlap = 665;      // the factor's rows ran into each other
constexpr int32_t kXilOverlap = 666;         // a row list ran into the next one
constexpr int32_t kXilNoRoom = 667;          // no room to extend a row list
constexpr int32_t kCopyOverlap = 1162;       // kFactorOverlap met while copying the factor
constexpr int32_t kReorderSetupOverflow = 1211;
constexpr int32_t kShuffleMapping = 1367;    // the reordering's map is not a permutation
constexpr int32_t kShuffleWorkspace = 1368;  // no workspace for the reordering
constexpr int32_t kShuffleInfill = 1369;     // the reordered rows do not hold their fill
constexpr int32_t kXijMissing = 2664;        // an element looked up is not in the store
// Base of the absorber's capacity fault (plus the position that did not fit).
constexpr int32_t kCapacity = 100000;

// --- Variance structures.
// Base of a structure that cannot be formed: plus its model code (or the residual section's
// structure column, or the count of pivots missed in the factorisation).
constexpr int32_t kStructure = 1000;
// A variance structure that is not positive definite (the spatial layout reports it too).
constexpr int32_t kNotPositiveDefinite = 1006;
// An ordinal record's working weights are not positive definite.
constexpr int32_t kOrdinalWeights = 1009;
// A structure's routine left an error in the message record, or a factor-analytic structure
// cannot be formed.
constexpr int32_t kStructureError = 1010;
// An extended factor-analytic structure that cannot be formed.
constexpr int32_t kXfa = 1015;
// Base of a factor-analytic structure with singular pivots (plus their count).
constexpr int32_t kFaSingular = 1100;
// A Cholesky-factor structure without a full triangle of parameters.
constexpr int32_t kCholParameters = 1110;
// A Cholesky-factor structure that is not positive definite under a positive constraint.
constexpr int32_t kCholIndefinite = 1111;
// An antedependence structure without a full triangle of parameters; its UDU' inverse failing
// adds the number of factorisations tried.
constexpr int32_t kAnteParameters = 1120;
// An antedependence start still singular after four rescalings.
constexpr int32_t kAnteSingular = 1124;
// Base of a residual section whose known matrix cannot be read by the outlier statistics (plus
// its structure column).
constexpr int32_t kKnownSection = 8000;

// --- Working variables and the AI matrix.
constexpr int32_t kGListGrowth = 966;             // the G working variables' list could not grow
constexpr int32_t kRecordListGrowth = 1230;       // the record working variables' list could not grow
constexpr int32_t kRecordBlockListGrowth = 2200;  // the record-block list of residual sections
constexpr int32_t kAiListGrowth = 2016;           // the AI matrix's row list could not grow
// Working variables of a structure kind this build does not have yet.
constexpr int32_t kStructureNotYet = 2017;
// The term table, structures or work areas of the working variables inconsistent with each other.
constexpr int32_t kWorkingVariableTables = 2018;
// A path of the working variables or the AI matrix that this build does not have yet.
constexpr int32_t kPathNotYet = 2019;
// The inverse-element store cannot be rebuilt.
constexpr int32_t kInverseRebuild = 2020;
// Record weights with multivariate records, whose weight totals per pattern are not built.
constexpr int32_t kWeightsNotYet = 2023;
// A residual structure without parameters where the working variables need them.
constexpr int32_t kNoResidualParameters = 2111;
// No or negative residual variation.
constexpr int32_t kNoResidualVariation = 2130;
// An extended factor-analytic component neither first nor last, or a relationship not last.
constexpr int32_t kXfaPlace = 3020;
// No space for the working-variable cross products of an extended factor-analytic solve.
constexpr int32_t kXfaSolveSpace = 3035;

// --- Scores.
constexpr int32_t kResidualSection = 9;  // a residual section the score routines cannot handle
constexpr int32_t kScoreNotYet = 2021;   // a structure or section kind not yet built
constexpr int32_t kScoreTables = 2022;   // tables or work areas inconsistent with each other
// Base of a G-structure's scores that cannot be formed (plus the term, counted from 1).
constexpr int32_t kGScores = 3000;
// An extended factor-analytic term in a place the scores do not take.
constexpr int32_t kXfaPosition = 3015;
// Base of a product's structure rows that cannot be read (plus the structure's dimension).
constexpr int32_t kProductRows = 3100;
constexpr int32_t kKnownSize = 3123;    // a known matrix larger than its structure
constexpr int32_t kKnownForm = 3124;    // a known matrix in a storage form other than 7, 8, 9
constexpr int32_t kContraction = 3125;  // P too small, rows or cursors unavailable

// Codes 1 to 9, on which the fit loop says that the estimation was aborted.
constexpr bool aborts_estimation(int32_t code) { return code >= kNotYetIterated && code <= kResidualSection; }

// --- Families that add a code or a count to their base.
// A structure of model code `model_code` (or a residual section's structure column) that cannot
// be formed.
constexpr int32_t structure(int32_t model_code) { return kStructure + model_code; }
// A factorisation that missed `misses` pivots, held to the int32 range.
constexpr int32_t pivot_misses(int64_t misses) {
  return static_cast<int32_t>(std::min<int64_t>(kStructure + misses, std::numeric_limits<int32_t>::max()));
}
constexpr int32_t fa_singular(int32_t pivots) { return kFaSingular + pivots; }
constexpr int32_t capacity(int32_t position) { return kCapacity + position; }
constexpr int32_t known_section(int32_t column) { return kKnownSection + column; }
constexpr int32_t g_scores(int32_t term) { return kGScores + term; }
constexpr int32_t product_rows(int32_t dimension) { return kProductRows + dimension; }

}  // namespace fault_codes

#endif
