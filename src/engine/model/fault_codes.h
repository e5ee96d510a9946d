// Fault codes that more than one routine family reports, or that the iteration and the fit loop
// set and test themselves: one name each. The sentences the fit prints for them are in
// engine/fit/fault_texts.cpp. Codes that only one family reports stay next to that family.
#ifndef LUMEXA_ENGINE_MODEL_FAULT_CODES_H
#define LUMEXA_ENGINE_MODEL_FAULT_CODES_H

#include <cstdint>

namespace fault_codes {

// Left by the design set-up until the first iteration clears it.
constexpr int32_t kNotYetIterated = 1;
// A negative sum of squares; the fit loop ends the estimation.
constexpr int32_t kNegativeSumOfSquares = 3;
// Workspace, a list or a pool too small; the fit loop reports it as insufficient workspace.
constexpr int32_t kSpace = 6;
// The ordering's cell pool too small for the graph and its fill (from its own count, 13 up).
constexpr int32_t kOrderingPool = 13;
// The iteration's module lists could not be allocated.
constexpr int32_t kListAllocation = 88;
// A known matrix in a storage form the structure-row reader does not know.
constexpr int32_t kKnownStorage = 116;
// A structure's rows cannot be read (inconsistent descriptors, forms or parameters).
constexpr int32_t kRowsUnreadable = 119;
// The list of the G working variables could not grow.
constexpr int32_t kGListGrowth = 966;
// The assembled equations hold a NaN.
constexpr int32_t kNotANumber = 999;
// A variance structure that is not positive definite (the spatial layout reports it too).
constexpr int32_t kNotPositiveDefinite = 1006;
// The list of the record working variables could not grow.
constexpr int32_t kRecordListGrowth = 1230;
// The term table, structures or work areas of the working variables inconsistent with each other.
constexpr int32_t kWorkingVariableTables = 2018;
// A path of the working variables or the AI matrix that this build does not have yet.
constexpr int32_t kPathNotYet = 2019;
// Record weights with multivariate records, whose weight totals per pattern are not built.
constexpr int32_t kWeightsNotYet = 2023;
// No or negative residual variation.
constexpr int32_t kNoResidualVariation = 2130;
// The record-block list of structured residual sections could not grow.
constexpr int32_t kRecordBlockListGrowth = 2200;
// Constraint equations still out of order after the absorber's restarts.
constexpr int32_t kLagrangianOrder = 2990;
// kSpace met while the prediction reduction ran out of room.
constexpr int32_t kSpacePrediction = 66666;

}  // namespace fault_codes

#endif
