// Device presets: builders, housing tuning and screen heights.
#include "sq_presets.h"

#include <string.h>

#include "sq_plates.h"

namespace {

// One value a builder or a tuning row writes: field index, value, and
// mul = 1 when the value multiplies the builder's value instead.
struct SQSet {
    int field;
    double v;
    int mul;
};

struct SQTuning {
    const char *id;
    const SQSet *set;
    int n;
};

struct SQScreenCm {
    const char *id;
    double cm;
};

#define SQ_N(a) ((int)(sizeof a / sizeof a[0]))

void sq_set(SQParams *p, const SQSet *s, int n)
{
    for (int i = 0; i < n; i++) {
        // The reference writes straight into p, so a later entry for the same field builds on the
        // earlier one; with mul set, v = 0.5 turns 0.8 into 0.4.
        double &f = sq_at(p, s[i].field);
        f = s[i].mul ? f * s[i].v : s[i].v;
    }
}

} // namespace

void plate_place(SQParams *p, int plate, double fill)
{
    const SQPlateInfo *r = sq_plate_info(plate - 1);
    if (!p || !r)
        return;
    p->housing_plate = plate;
    double aw = (float)(r->ax1 - r->ax0), ah = (float)(r->ay1 - r->ay0);
    double ow = (float)(r->ox1 - r->ox0), oh = (float)(r->oy1 - r->oy0);
    p->screen_aspect = aw / ah;
    // Screen height in frame heights that makes the device extent fill high.
    double s = fill * ah / oh;
    // Wide devices are limited by width instead, to fill of a 16:9 frame. With ah 600, oh 800, ow
    // 1600 and fill 0.9, s starts at 0.675, the width 1.8 exceeds 1.6, and s drops to 0.6.
    if (ow / ah * s > 16 * fill / 9)
        s = (16 * fill / 9) / (ow / ah);
    p->screen_scale = s;
    double acx = (float)(r->ax0 + r->ax1) / 2, acy = (float)(r->ay0 + r->ay1) / 2;
    double ocx = (float)(r->ox0 + r->ox1) / 2, ocy = (float)(r->oy0 + r->oy1) / 2;
    // Shifts the screen off centre so that the middle of the device extent, not of the screen,
    // lands on the origin.
    p->screen_cx = s * (acx - ocx) / ah;
    p->screen_cy = s * (acy - ocy) / ah;

    p->yaw = p->pitch = p->roll = 0;
    p->pin_tlx = p->pin_tly = p->pin_trx = p->pin_try = 0;
    p->pin_brx = p->pin_bry = p->pin_blx = p->pin_bly = 0;
    p->edge_soft = p->corner_radius = p->glass_radius = 0;
    p->led_ind = p->punch_hole = p->webcam = p->keypad = p->speaker = 0;
    p->glass_reflect = p->glass_sheen = 0;
    p->housing_mat = p->seam = p->trim_w = p->controls = 0;
    p->cab_depth = p->cab_taper = p->edge_bow = 0;
    p->bg_type = 0;
    p->housing_depth = 0.5;
    p->housing_key = 0.55;
    p->bezel_glow = 0.7;
    p->inner_shadow = 0.55;
    p->glass_hilite = 0.6;
    p->glass_fresnel = 0.6;
    p->contact_shadow = 0.7;
    p->bg_bright = 1;
}

#define SQ_TABLES_PRESETS
#include "sq_tables.inc"

int sq_preset_count()
{
    return 44;
}

int sq_preset_classic_first()
{
    return sq_plate_count();
}

const char *sq_preset_name(int i)
{
    return i >= 0 && i < 44 ? g_presets[i].label : nullptr;
}

void sq_apply_preset(int i, SQParams *p)
{
    if (!p)
        return;
    sq_defaults(p);
    if (i < 0 || i >= 44)
        return;
    const SQPreset &row = g_presets[i];
    row.build(p);
    // Tuning must follow the builder, because mul entries scale the values it wrote. The loop does
    // not stop at a match, so several rows with one id add up in table order.
    for (const SQTuning &t : kTuning)
        if (!strcmp(t.id, row.id))
            sq_set(p, t.set, t.n);
    // Height for presets that have no row in kScreenCm.
    p->mc_screen_cm = 30;
    for (const SQScreenCm &c : kScreenCm)
        if (!strcmp(c.id, row.id))
            p->mc_screen_cm = c.cm;
}
