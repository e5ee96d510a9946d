// Everything a fit reads and writes beyond its own records: the module data the engine's routines
// share (grouped as the modules that hold them), the message record, the interrupt watch, the GLM
// step's per-value exchange, the bisquare grid, the random-number streams, the timing line's
// clocks, the BLAS switch and the missing-value code. One context lives for one entry-point call
// or one fit, so a fit starts from the values below by construction and can leave nothing behind
// for the next.
//
// Routines take the context they are handed (a parameter, or a record that carries it such as the
// fit bundle's `ctx`); nothing reaches a context any other way. The fit driver owns the fit's; a
// copy would split one fit's state in two, so there is none.
#ifndef LUMEXA_ENGINE_MODEL_STATE_FIT_CONTEXT_H
#define LUMEXA_ENGINE_MODEL_STATE_FIT_CONTEXT_H

#include <array>
#include <cstdint>

#include "engine/model/messages/error_handler.h"
#include "engine/model/state/interrupt_poller.h"
#include "engine/model/state/linked_lists.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"

namespace lumexa {

struct FitContext {
  FitContext();
  FitContext(const FitContext&) = delete;
  FitContext& operator=(const FitContext&) = delete;

  // The iteration's settings and linked-row stores.
  struct Ecode {
    OwnedArray2<double> lecode;  // 5 x dimlecode
    int32_t dimlecode = 0;
    tylinklist::linklist_store lbwvll;
    int32_t llbwvll = 0;
    int32_t lenwvs = 0;
    tylinklist::linklist_store xdwwll;
    int32_t lxdwwll = 0;
    tylinklist::linklist_store pvdsgn;
    int32_t ldggiu = 0;
    double lls_mult = 0.0;
    bool smi_ginverse = false;
    bool dump_cmat = false;
    bool dump_camat = false;
    bool dump_cpmat = false;
    bool cmat_binary = false;
    FText cmat_root;  // run-time length
    FText cmat_ext;   // run-time length
  } ecode;

  // The model-building store.
  struct Linklists {
    tylinklist::linklist_store cnv;
    int64_t lencnv = 0;
    int64_t maxcnv = 0;
    int64_t lendp = 0;
    int64_t maxdp = 0;
    int64_t mbyte = 0;
  } linklists;

  // The marker settings.
  struct Markercommon {
    int32_t nmkrids = 0;
    int32_t nmkrs = 0;
    int32_t nmkrse = 0;
    int32_t smode = 0;
    int32_t sbits = 0;
    int32_t mkrmvs = 0;
    float sscale = 0.0f;
  } markercommon;

  // The old message table.
  struct W6vxer {
    std::array<FText, 20> errstr;  // 72 characters each
    std::array<int32_t, 20> sever{};
  } w6vxer;

  // The message record of the call.
  error_handler_type::error_handler einfo;

  // The watch for the user's interrupt; it reports into einfo.
  InterruptPoller interrupt{einfo};

  // What passes between the GLM working-variate step and `aiglms`, per value.
  struct Glmmcm {
    double mu = 0.0;        // mean of the current value
    double dmudy = 0.0;     // d mu / d eta
    double yobs = 0.0;      // observed value (a proportion for binomial data); aiglms may overwrite it
    double wt = 0.0;        // prior weight (the binomial total)
    double ybmin = 0.0;     // smallest Poisson mean
    double prevybar = 0.0;  // floor of the next threshold of a cumulative multinomial record
    int32_t nmin = 0;       // predictors below / above their bounds in this pass
    int32_t nmax = 0;
    double smin = 0.0;  // their sums before clamping
    double smax = 0.0;
    int32_t ir = 0;  // data value index of the current record
  } glmmcm;

  // The grid of the bisquare basis, set by `bisquare`.
  struct Bisqucom {
    double spacing = 0.0;
    double xorig = 0.0;
    double yorig = 0.0;
    double lastd2 = 0.0;
    double rsq1 = 0.0;
    double rsq2 = 0.0;
    double rsq3 = 0.0;
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t offx = 0;
    int32_t offy = 0;
    int32_t nfine = 0;
    int32_t nmid = 0;
    int32_t ntot = 0;
  } bisqucom;

  // The ten uniform streams (w6kcrn) and their held normal deviates (w6vcrv).
  static constexpr int kStreams = 10;
  struct W6kcrn {
    int32_t irseq = 0;  // current stream of w6vnrv, 1 to 10
    int32_t cseed = 0;  // kept for the record layout; nothing uses it
    int32_t tseed = 0;  // the seed that w6ursi takes when given seed 0
    std::array<int32_t, kStreams> randic_store{};
    std::array<int32_t, 3 * kStreams> nrands_store{};
  } w6kcrn;
  struct W6vcrv {
    std::array<double, kStreams> hold_store{};
    std::array<int32_t, kStreams> state_store{};
  } w6vcrv;

  // The timing line's CPU seconds (single precision) and wall-clock seconds at the first call, the
  // last printed line and the current call.
  struct Timecall {
    float start_time = 0.0F;
    float last_time = 0.0F;
    float now_time = 0.0F;
    double wcstart = 0.0;
    double wclast = 0.0;
    double wctime = 0.0;
    bool headout = false;  // the header line is still to be printed
  } timecall;

  // True: the dispatch wrappers call the reference BLAS/LAPACK; false: the optimised provider.
  // The fit driver takes it from the option record.
  struct Options {
    bool use_van_blas = true;
  } options;

  // The missing-value code of the data; the fit driver takes it from the data record.
  struct MissingValue {
    double stored_dpmv = 0.0;
  } missing_value;
};

}  // namespace lumexa

#endif
