// Built-in strokes that act as commands when drawn at a place.
#pragma once

#include <cstdint>

#include "base/gesture_key.h"

namespace mirvel::verbs {

// Protocol constants: every node must recognise the same strokes. Version 2, no heading.

// Twelve codes 8 then twelve codes 0: out and straight back. Also the live-audio relay's service
// identifier.
inline constexpr GestureKey OUT_AND_BACK_KEY{{0x20, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa3,
                                              0xff, 0x23, 0x9c, 0x00, 0x00, 0x00}};
// Forward, sideways at +pi/2, forward (eight codes each of 8, 12, 8).
inline constexpr GestureKey SIDESTEP_PLUS_KEY{{0x20, 0x88, 0x88, 0x88, 0x88, 0xcc, 0xcc,
                                               0xcc, 0xcc, 0x88, 0x88, 0x88, 0x88, 0x5f,
                                               0x3d, 0x23, 0x6b, 0x00, 0x00, 0x00}};
// Forward, sideways at -pi/2, forward (eight codes each of 8, 4, 8).
inline constexpr GestureKey SIDESTEP_MINUS_KEY{{0x20, 0x88, 0x88, 0x88, 0x88, 0x44, 0x44,
                                                0x44, 0x44, 0x88, 0x88, 0x88, 0x88, 0x5f,
                                                0x3d, 0x23, 0x6b, 0x00, 0x00, 0x00}};

inline constexpr uint8_t OUT_AND_BACK = 0;
inline constexpr uint8_t SIDESTEP = 1;
inline constexpr uint8_t NO_VERB = 2;

// Widest distances, inclusive, at which a drawn key still counts as the verb.
inline constexpr uint32_t kOutAndBackRadius = 40;
inline constexpr uint32_t kSidestepRadius = 26;

// OUT_AND_BACK, SIDESTEP (either direction) or NO_VERB.
uint8_t resolve(const GestureKey& k);

}  // namespace mirvel::verbs
