// Holding R's interrupts while the layer works in R's memory.
//
// R takes a pending interrupt inside an allocation (after a garbage collection) and jumps from
// there, over whatever C++ frames are on the stack. zl_main holds interrupts for the whole call
// and lets them through only while the engine runs, which asks for them itself in a way that
// returns (src/interface/interrupt_check.cpp); an interrupt that comes while the model is read
// waits for the engine's first look, one that comes while the results are built waits for R once
// the call is over.
#ifndef LUMEXA_INTERFACE_INTERRUPT_HOLD_H
#define LUMEXA_INTERFACE_INTERRUPT_HOLD_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>

namespace lumexa::rside {

// While alive, R leaves interrupts pending (`held`) or takes them again (not `held`: within a
// hold, where the engine asks for them); the state before comes back at the end, without taking
// an interrupt that arrived meanwhile.
class InterruptsHeld {
 public:
  explicit InterruptsHeld(bool held = true);
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  Rboolean was_;
};

}  // namespace lumexa::rside

#endif
