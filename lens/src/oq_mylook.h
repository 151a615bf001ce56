// NARV Lens 5.1, saved looks: the look record, its key=value text, the five
// slot files in the user's look folder and the slot cache.
#ifndef OQ_MYLOOK_H
#define OQ_MYLOOK_H

#include <stddef.h>

#include "oq_core.h"

// A lens character with the user's lens controls.  The twelve multiplicative
// amounts are 1 and the additive ones 0 when neutral; an option of 0 is the
// character's own.
struct MyLook {
    int valid;
    int character, blendChar;
    int squeeze, streakColor, blades;
    double blendMix;
    double swirl, softness, coma, bokeh, fringe, vignette, mist, flare, streak, streakLength,
        streakThick, catEye;  // `flare` holds the `ghosts` control
    double warmth, frontBack, bladeRound, axialCA, distortion, fieldCurve;
    int ghostColor;
    double spikes, bokehRings;
    int distProfile;
};

enum { OQ_MYLOOK_SLOTS = 5, OQ_MYLOOK_TEXT = 2048 };

void oq_mylook_from_params(const LensSettings *s, MyLook *look);
// 0, or -1 when the text does not fit `size` bytes.
int oq_mylook_to_text(const MyLook *look, char *buf, size_t size);
// 0 and a valid look, or -1.  A value that is not a finite number fails the
// parse; finite amounts are taken as written, also beyond a control's range.
int oq_mylook_from_text(const char *text, MyLook *look);
// The look folder: NARV_LENS_MYLOOK_DIR, else the user's home folder's
// "Library/Application Support/NARV Lens".  -1 when it does not fit or there
// is no home folder.
int oq_mylook_path(char *buf, size_t size);
// Writes slot 0..4's file (through a private temporary file and a rename);
// 0 or -1.
int oq_mylook_save_slot(unsigned slot, const char *text);
// Reads slot 0..4's file through the cache; 0 or -1 (also when the file is
// no regular file: nothing waits on a FIFO or a device).
int oq_mylook_load_slot(unsigned slot, MyLook *look);
// Applies a look on top of a node's controls.
void oq_mylook_apply(const MyLook *look, LensSettings *s);

#endif
