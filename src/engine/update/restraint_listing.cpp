/*
 * Writes the restraint diagnostics to whatever stream the caller passes: the step listing's header
 * and rows, the "SMod" header and lines, the penalty note and the temporary-fix note. Every real
 * value goes through one formatter, so all columns share one number format.
 */
#include "engine/update/restraint_listing.h"

#include <cstdio>
#include <string>

namespace update {

namespace {

// Prefixes a space and keeps eight significant digits (%.8g); 32 bytes hold any double in that
// format, so nothing is cut.
std::string real(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, " %.8g", x);
  return buf;
}

}  // namespace

void list_step_header(std::ostream& out) {
  out << "  I II TGAM RGMSTR GAMMA_I    UPDATE    GAMMA_I+1    SQRT(AI(K+I))\n";
}

void list_step_row(std::ostream& out, int32_t i, int32_t k, int32_t type, int32_t code, double g, double delta,
                   double new0, double se) {
  out << ' ' << i << ' ' << k << ' ' << type << ' ' << code << real(g) << real(delta) << real(new0) << real(se)
      << '\n';
}

void list_smod_header(std::ostream& out, double stepsz, int32_t iteration) {
  // The step size and iteration follow the last heading on the same line.
  out << " SMOD II CH TG RG PrevG        Gamfix       Gamrej"
      << "       Gammod       UPdate       "
      << "UPdate0      GammSE      AIMii      AIM1i" << real(stepsz) << ' ' << iteration << '\n';
}

void list_smod(std::ostream& out, const SmodLine& s) {
  // Fields run in heading order, count under CH; q is appended after AIM1i with no heading of its
  // own.
  out << " SMod " << s.k << ' ' << s.count << ' ' << s.type << ' ' << s.code << real(s.previous) << real(s.g)
      << real(s.rejected) << real(s.modified) << real(s.delta) << real(s.own_step) << real(s.se) << real(s.aii)
      << real(s.a1i) << real(s.q) << '\n';
}

void list_penalty(std::ostream& out, double penalty, double progress) {
  out << " Applying AI matrix penalty" << real(penalty) << " DeltaLL " << real(progress) << '\n';
}

void list_temp_fix(std::ostream& out, int32_t k, int32_t code, double previous, double g, double held) {
  out << " Update Temp Fix " << k << ' ' << code << real(previous) << real(g) << real(held) << '\n';
}

}  // namespace update
