/*
 * Fills a control record from JSON options text, key by key. Most options keep their previous
 * value when their key is absent. The BLAS switch, the logical flags, lls_mult, draw_variance,
 * cmat_root, cmat_ext and cmat_binary are reset to a default on every call instead. Workspace
 * sizes and the AI penalty are forced into range after reading. The echo mask is set before the
 * echo, so this text's own echo already follows it.
 */
#include "engine/api/read_options.h"

#include <algorithm>
#include <string>

#include "engine/api/json_reader.h"

namespace {

using option_bounds::kMaxAmount;
using option_bounds::kMaxPenalty;

// Integer keys read as logicals: true when nonzero.
bool flag(json_reader::Node root, std::string_view key, bool absent) {
  int32_t v = 0;
  // An absent key returns the caller's default rather than false.
  if (!json_reader::read(root, key, v)) return absent;
  return v != 0;
}

// Sizes become 64-bit word counts: a value that has none (non-finite, negative, 2^62 or more)
// reads as no workspace at all, which the set-up reports as too little.
double bounded_amount(double v) { return v >= 0.0 && v < kMaxAmount ? v : 0.0; }

}  // namespace

void fresh_options(options::control& c, const char* text, int64_t length) {
  using json_reader::read;
  const json_reader::Document doc(text, length);
  const json_reader::Node root = doc.root();

  int32_t mask = 0;
  // Values above 63 are cut to 63; for example, 100 becomes 63. An absent key leaves the mask as
  // it was.
  if (read(root, "json_debug_what", mask)) f_external_interface::json_debug_what = mask > 63 ? 63 : mask;
  doc.echo(8, "From FRESH_OPTIONS");

  c.use_van_blas = true;
  int32_t van = 0;
  if (read(root, "use_van_blas", van)) c.use_van_blas = van != 0;

  read(root, "workspace", c.workspace);
  read(root, "pworkspace", c.pworkspace);
  // Applied whether or not the key was present. For example, -5 becomes 0, and NaN fails both
  // comparisons and also becomes 0.
  c.workspace = bounded_amount(c.workspace);
  c.pworkspace = bounded_amount(c.pworkspace);
  read(root, "ailoadings", c.ailoadings);
  read(root, "aipenalty", c.aipenalty);
  // For example, -2 becomes 0 and 2000000 becomes kMaxPenalty.
  c.aipenalty = std::clamp(c.aipenalty, 0, kMaxPenalty);
  read(root, "aising", c.aising);
  read(root, "aodev", c.aodev);
  read(root, "aom", c.aom);
  read(root, "cfixed", c.cfixed);
  read(root, "debug", c.debug);
  read(root, "eqorder", c.eqorder);
  read(root, "extra", c.extra);
  read(root, "fail", c.fail);
  read(root, "fixgammas", c.fixgammas);
  read(root, "gamma_par", c.gamma_par);
  read(root, "gkrige", c.gkrige);
  read(root, "glmminloop", c.glmminloop);
  read(root, "kenwrd", c.kenwrd);
  read(root, "typeiii", c.typeiii);
  read(root, "kenadj", c.kenadj);
  read(root, "ftest", c.ftest);
  read(root, "knots", c.knots);
  read(root, "maxit", c.maxit);
  read(root, "nsppoints", c.nsppoints);
  read(root, "oscillate", c.oscillate);
  read(root, "pxem", c.pxem);
  read(root, "rotate_fa", c.rotate_fa);
  read(root, "score", c.score);
  read(root, "splscale", c.splscale);
  read(root, "splstp", c.splstp);
  read(root, "stepsz", c.stepsz);
  read(root, "threads", c.threads);
  read(root, "tol", c.tol);
  read(root, "trace", c.trace);
  read(root, "yxz", c.yxz);
  c.return_working_variables = flag(root, "return_working_variables", false);
  c.design = flag(root, "design", false);
  read(root, "Csparse", c.Csparse);
  read(root, "dense", c.dense);

  double mult = 0.0;
  // Only a present multiplier above 1 is kept; 0.5, 1 or an absent key all give 1.
  c.lls_mult = read(root, "lls_mult", mult) && mult > 1.0 ? mult : 1.0;

  read(root, "draw_low", c.draw_low);
  read(root, "draw_high", c.draw_high);
  read(root, "draw_seed", c.draw_seed);
  double dv = 0.0;
  // Only a positive variance is kept; 0, -1 or an absent key give 1.
  c.draw_variance = read(root, "draw_variance", dv) && dv > 0.0 ? dv : 1.0;
  c.order_file = flag(root, "order_file", false);

  c.dump_cmat = flag(root, "dump_cmat", false);
  c.dump_camat = flag(root, "dump_camat", false);
  c.dump_cpmat = flag(root, "dump_cpmat", false);

  // Re-created on every call, so a key missing from this text does not keep an earlier value.
  c.cmat_root.emplace(0);
  read(root, "cmat_root", *c.cmat_root);

  c.cmat_ext.emplace(0);
  lumexa::FText ext;
  if (read(root, "cmat_ext", ext) && !ext.str().empty()) {
    // An extension without a leading dot gets one, so "bin" becomes ".bin". An empty or absent
    // extension leaves the re-created value.
    if (ext(1) == '.') {
      *c.cmat_ext = ext;
    } else {
      c.cmat_ext->set("." + std::string(ext.str()));
    }
  }

  c.cmat_binary = flag(root, "cmat_binary", true);
}
