// Device presets: 44 complete descriptions of a display device over the
// screen settings, the ten housing presets (one per plate, in plate order)
// first, then the 34 screen presets with procedural bodies.
#ifndef NARV_SQ_PRESETS_H
#define NARV_SQ_PRESETS_H

#include "sq_core.h"

struct SQPreset {
    const char *id;
    const char *label;
    const char *desc;
    void (*build)(SQParams *p); // writes the device's values over the defaults
};

extern const SQPreset g_presets[44];

int sq_preset_count();          // 44
int sq_preset_classic_first();  // first screen preset (= the plate count, 10)
const char *sq_preset_name(int i); // label, none outside 0..43
// Defaults, then preset i (nothing more when i is outside 0..43): its
// builder, its housing tuning and its screen height (mc_screen_cm).
void sq_apply_preset(int i, SQParams *p);
// Fits housing plate `plate` (1-based) into the frame so that the device
// takes the fraction fill of the frame height, and resets the procedural
// housing; nothing for a plate outside 1..10.
void plate_place(SQParams *p, int plate, double fill);

#endif
