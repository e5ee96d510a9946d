// The update of an intercept-and-slope matrix in the frame of the covariate taken about its mean.
// On a covariate far from zero (years) the elements of the user's matrix are nearly collinear in
// the AI matrix; the same Newton step taken on the centred elements keeps its conditioning, and
// the restraints act where they mean something. REML is invariant to the change, so the optimum
// is the user's; only the path differs.
#ifndef LUMEXA_ENGINE_UPDATE_CENTRED_SLOPE_H
#define LUMEXA_ENGINE_UPDATE_CENTRED_SLOPE_H

#include <array>
#include <cstdint>
#include <vector>

#include "engine/model/arrays/owned_array.h"
#include "engine/model/iteration/centred_factors.h"
#include "engine/model/iteration/centred_frame.h"
#include "engine/model/iteration/iteration_buffers.h"

namespace update {

struct UpdateContext;

using CentredBlock = lumexa::CentredSlope;

// A block moved by one update: its parameters, their AI positions and the linear map of its
// parameters into the frame (the first `size` rows and columns: 3, or 4 for the block between two
// pairs of a larger matrix), with its inverse; `partner` the AI position of a scaled slope's
// intercept variance (0 when none or not free), which stays in the user's frame but trades with it.
struct MovedBlock {
  int32_t size = 0;
  int32_t partner = 0;
  std::array<int32_t, 4> ks{};
  std::array<int32_t, 4> at{};
  std::array<std::array<double, 4>, 4> map{};
  std::array<std::array<double, 4>, 4> back{};
  // A record of a matrix over several pairs: the matrix's first parameter and order (0 otherwise).
  int32_t first = 0;
  int32_t order = 0;
  // A 2 x 2 block's covariate mean and spread, and whether the slope leads the structure.
  double c = 0.0;
  double s = 1.0;
  bool slope_first = false;
  // A Cholesky block: `map` and `back` are the Jacobian of its factors' map at the update's entry
  // and its inverse (for the scores and the AI matrices); the factors themselves go through
  // `frame` exactly, both ways.
  bool cholesky = false;
  centred_frame::Frame frame;
  // A Cholesky matrix over several pairs moves whole (`size` 0): its parameters, their AI
  // positions, the factors' Jacobian at the update's entry and its inverse (row-major).
  std::vector<int32_t> wide_ks;
  std::vector<int32_t> wide_at;
  std::vector<double> wide_map;
  std::vector<double> wide_back;
  centred_frame::PairsFrame pairs;
};

// Moves the parameters (gamma and its companions), the scores, the step and the AI matrices of
// every block free to move (no element fixed, constrained or linked; not in an EM phase) into
// its frame (centred, or the slope's variance scaled), and lists the blocks moved.
std::vector<MovedBlock> to_centred(UpdateContext& u);
// After a first pass: a scaled slope whose growth the restraint capped while its partner, taken
// before it, was restrained on the strength of the uncapped step, frees the partner again, so that
// the second pass takes the partner's step given the slope's capped change. True when one was freed.
bool free_partners(UpdateContext& u, const std::vector<MovedBlock>& moved);
// The AI matrix `ai` (order m) as the working variables formed it: the rows of the blocks `framed`
// (indices into `blocks`) belong to their centred elements, or to the centred factors of a Cholesky
// block. Keeps it in `framed_ai` and takes `ai` to the user's parameters by the exact map,
// A <- M' A M (M of theta_c = M theta; for factors the Jacobian at the parameters `gamma`), for
// every reader of the user's matrix.
void ai_to_user(lumexa::View1<double> ai, int32_t m, const std::vector<CentredBlock>& blocks,
                const std::vector<int32_t>& framed, lumexa::View1<const int32_t> wv_of, lumexa::View1<const double> gamma,
                std::vector<double>& framed_ai);
// The scores of the user's parameters, taken to the frames of the blocks `framed` (s <- M^-T s).
void scores_into_frame(lumexa::View1<double> score, int32_t m, const std::vector<CentredBlock>& blocks,
                       const std::vector<int32_t>& framed, lumexa::View1<const int32_t> wv_of,
                       lumexa::View1<const double> gamma);
// The way back after the passes, where `ai` and `work_ai` hold inverses.
void from_centred(UpdateContext& u, const std::vector<MovedBlock>& moved);
// One copy's effects x and their prediction-error matrix pev (packed, 2 x 2) of the structure whose
// first parameter is `first`, moved into the frame of its block when the update moved the block
// (x <- T x, pev <- T pev T'); untouched otherwise. The EM updates form their values from the
// copies, which the equations give in the user's frame.
void copy_into_frame(const UpdateContext& u, int32_t first, int32_t t, double* x, double* pev);
// Parameter k's value in its frame: the scaled slope variance's share, a centred block's variances
// (or a Cholesky block's pivots) as the frame has them; others as they are.
double value_in_frame(const UpdateContext& u, int32_t k);

}  // namespace update

#endif
