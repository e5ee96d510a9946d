// Log-determinants of known inverse (GIV) relationship matrices of the known store: dense packed
// (form 9) and sparse by rows (form 7). Both work on copies and leave the store unchanged.
#ifndef LUMEXA_ENGINE_VARSTRUCT_KNOWN_INVERSE_H
#define LUMEXA_ENGINE_VARSTRUCT_KNOWN_INVERSE_H

#include <cstdint>

#include "engine/model/messages/error_handler.h"

// Dense GIV of order n, packed lower triangle by rows in `a`. `w` holds at least
// n + n(n+1)/2 + 2n - 1 words, `iw` 2n integers. Form 9: logdet of the matrix from the pivoted
// factorisation (mode -98); status the number of rejected pivots; a nonzero count of negative
// pivots raises the level-2 warning "GIV matrix not positive definite: Negative pivots ".
// Form 7: the level-3 error "Unexpected call TO VVSD (aisub3_992). Report to QEM ", status 0,
// logdet untouched. Other forms: status 0.
void w6vvsd(error_handler_type::error_handler& err, int32_t n, const double* a, double* w, int32_t* iw, int32_t form,
            double& logdet, int32_t& status);

// Sparse GIV of order n: values v (nz of them), row offsets s(1..n) (row i holds values
// s(i)+1 .. s(i+1), row n up to its diagonal; each row's columns ascending, ending with the
// diagonal), columns c. `w` of `lw` words is the dense path's work. Chooses the dense
// factorisation, the approximation from average (co)variances (three level-2 warnings) or the
// sparse elimination. logdet of the matrix; nsing singular pivots; nneg negative ones.
// A matrix whose offsets or columns break that layout (or reach past nz values) is reported as
// a fatal error on `err` under "W6VLD7" with logdet 0.
void w6vld7(error_handler_type::error_handler& err, int32_t n, const double* v, int64_t nz, const int32_t* s, const int32_t* c, double* w, int64_t lw,
            double& logdet, int32_t& nsing, int32_t& nneg);

#endif
