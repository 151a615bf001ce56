// NARV Vistrel, OpenFX front: the parameter set, the settings record read
// from it at one time, and the presets the instance-changed action writes
// into the parameters.
#ifndef VQ_PARAMS_H
#define VQ_PARAMS_H

#include "narv_ofx.h"
#include "rt_core.h"
#include "sq_core.h"

// The settings of one time.
struct VQSettings {
    RTParams rt;      // recording-look settings
    int format;       // 0 "Off", 1..10 the format presets, 11 "Custom"
    int mode;         // 0 no recording look and no framing, 1 recording look, 2 framing only
    SQParams sq;      // screen settings
    int device;       // 0 none, 1 custom, i + 2 device preset i
    int quality;      // 0..3 (Draft, Normal, High, Max)
    int input_space;  // 0 display-referred, 1 scene linear
    int cpu_only;     // 1 when "processing" is "CPU only"
};

// How a screen setting is shown: 0 double, 1 integer, 2 boolean, 3 choice,
// 4 not shown at all.  A field without an override is a double.
enum { VQ_OVER_DOUBLE = 0, VQ_OVER_INT, VQ_OVER_BOOL, VQ_OVER_CHOICE, VQ_OVER_NONE };

struct VQOver {
    const char *name;  // screen settings field
    int kind;
    const char *const *opts;
    int nopts;
    double dmin, dmax;  // doubles and integers
    const char *label;  // none: the settings table's label
};
extern const VQOver kOver[];
extern const int kOverCount;
// The kind of a screen settings field (0 when it has no override row).
int vq_over_kind(const char *field);

enum { VQ_NRT = 70, VQ_NRT_GROUPS = 10 };
// The 70 recording-look rows (script name "rt_" + key), in definition order.
extern const NfxParam kRtRows[VQ_NRT];

// The whole parameter table of describe-in-context, built once (at Load).
const NfxParamTable *vq_param_table();

// Index of key among the 34 format-driven keys, or -1.
int preset_key_index(const char *key);

// Integer parameter at t, or fallback when it cannot be fetched or read.
int geti(OfxParamSetHandle ps, const char *name, int fallback, double t);
// The effect's frame rate when readable and in (1, 1000), else the clip's
// under the same test, else 24.
double frame_rate(OfxImageEffectHandle instance, OfxImageClipHandle clip);
// The clip's frame range; (-1e18, 1e18) when it cannot be read.
void clip_range(OfxImageClipHandle clip, double range[2]);

// Fills s from the parameters at time t.  Never fails: unreadable
// parameters keep their defaults.
void read_settings(OfxImageEffectHandle instance, VQSettings *s, double t);

// Writes a screen-settings record into the screen parameters: every field
// but the camera's (camera_only 0, mc_screen_cm included) or only the
// camera's (camera_only 1, mc_screen_cm excluded); never `seed`.
void write_sq_preset(OfxParamSetHandle ps, const SQParams *sq, int camera_only);

// The instance-changed action.
OfxStatus instance_changed(OfxImageEffectHandle instance, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs);

// Settings callback of the viewer overlay: the screen settings at t and the
// screen engine's time (t / frame rate).  0, or -1 (nothing written).
int ov_params(OfxImageEffectHandle instance, SQParams *sq, double *time, double t);

// Per-instance flag set while the front writes parameters itself.  The
// front's instance data begins with the overlay state; this record follows
// it.  None when the instance has no data.
int *vq_applying_flag(OfxImageEffectHandle instance);

#endif
