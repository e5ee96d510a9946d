/*
 * Allocates and frees each part of a term's constructor record. Every allocate routine first calls
 * its own free routine, so an allocated part can be allocated again without first being freed.
 * Afterwards it has empty texts and vectors with no elements and lower bound 1. Scalars such as
 * ntimes, saved_flev, mbf_index and degree are never touched. and_t and mbf_t own no storage, so
 * their routines do nothing.
 */
#include "engine/model/records/term_constructors.h"

namespace c_model {

void allocate_constructor_t_type(constructor_t& c) {
  deallocate_constructor_t_type(c);
  allocate_and_t_type(c.and_spec);
  allocate_at_t_type(c.at_spec);
  allocate_mbf_t_type(c.mbf_spec);
  allocate_spl_t_type(c.spl_spec);
  allocate_pol_t_type(c.pol_spec);
  allocate_leg_t_type(c.leg_spec);
  allocate_contrast_t_type(c.contrast_spec);
}

void deallocate_constructor_t_type(constructor_t& c) {
  deallocate_and_t_type(c.and_spec);
  deallocate_at_t_type(c.at_spec);
  deallocate_mbf_t_type(c.mbf_spec);
  deallocate_spl_t_type(c.spl_spec);
  deallocate_pol_t_type(c.pol_spec);
  deallocate_leg_t_type(c.leg_spec);
  deallocate_contrast_t_type(c.contrast_spec);
}

// and_t holds only the ntimes scalar, so allocating it reduces to a free that itself does nothing.
void allocate_and_t_type(and_t& a) { deallocate_and_t_type(a); }
void deallocate_and_t_type(and_t&) {}

void allocate_at_t_type(at_t& a) {
  deallocate_at_t_type(a);
  // The selected level starts as an empty text; saved_flev keeps whatever count it already held.
  a.level = lumexa::FText(0);
}
void deallocate_at_t_type(at_t& a) { a.level = lumexa::FText(); }

void allocate_mbf_t_type(mbf_t& m) { deallocate_mbf_t_type(m); }
void deallocate_mbf_t_type(mbf_t&) {}

namespace {
// spl_t, pol_t and leg_t all keep two real vectors named vals1 and vals2, so one template serves
// all three; each vector becomes empty with lower bound 1.
template <class Part>
void allocate_vals(Part& p) {
  p.vals1.allocate(1, 0);
  p.vals2.allocate(1, 0);
}
template <class Part>
void free_vals(Part& p) {
  p.vals1.deallocate();
  p.vals2.deallocate();
}
}  // namespace

void allocate_spl_t_type(spl_t& s) {
  deallocate_spl_t_type(s);
  allocate_vals(s);
}
void deallocate_spl_t_type(spl_t& s) { free_vals(s); }

void allocate_pol_t_type(pol_t& p) {
  deallocate_pol_t_type(p);
  allocate_vals(p);
}
void deallocate_pol_t_type(pol_t& p) { free_vals(p); }

void allocate_leg_t_type(leg_t& l) {
  deallocate_leg_t_type(l);
  allocate_vals(l);
}
void deallocate_leg_t_type(leg_t& l) { free_vals(l); }

void allocate_contrast_t_type(contrast_t& c) {
  deallocate_contrast_t_type(c);
  // The codes start as an empty integer vector with lower bound 1.
  c.codes.allocate(1, 0);
}
void deallocate_contrast_t_type(contrast_t& c) { c.codes.deallocate(); }

}  // namespace c_model
