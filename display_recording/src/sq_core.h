// Display engine: screen settings record and table, the frames a setting
// needs, the Macro Camera and the per-frame kernel parameter block.
//
// SQParams holds the 201 screen settings as doubles in SQ_PARAM_LIST order
// (setting n at byte 8 n); switches and choices are doubles too, read as the
// consumers say (a switch is on above 0.5).
#ifndef NARV_SQ_CORE_H
#define NARV_SQ_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "sq_block.h"
#include "sq_params.h"

#define SQ_P_FIELD(name, def, lo, hi, grp, label) double name;
struct SQParams {
    SQ_PARAM_LIST(SQ_P_FIELD)
};
#undef SQ_P_FIELD

// Index of each setting: SQ_I(bulge) is 15.
#define SQ_P_INDEX(name, def, lo, hi, grp, label) SQI_##name,
enum SQIndex { SQ_PARAM_LIST(SQ_P_INDEX) SQI_COUNT };
#undef SQ_P_INDEX
#define SQ_I(name) SQI_##name

static_assert(sizeof(SQParams) == 8 * SQ_NPARAMS, "SQParams is 201 doubles");
static_assert(SQI_COUNT == SQ_NPARAMS, "one index per setting");
static_assert(sizeof(SQG) == SQG_BYTES, "SQG layout");

// One row of the settings table.
struct SQParamInfo {
    const char *name;   // field name (also the SQG float and the host parameter)
    double def;         // default
    double lo, hi;      // range offered
    int group;          // 0 housing and placement .. 6 Macro Camera
    const char *label;  // user-interface label
    size_t offset;      // byte offset in SQParams (8 n)
};

// The 201 rows; stores 201 into *count when count is given.
const SQParamInfo *sq_param_table(int *count);
// Every setting to its default.
void sq_defaults(SQParams *p);
// Earlier frames the persistence and interlace settings need (0..4).
int sq_frames_needed(const SQParams *p);

// Setting n of a record, by index.
inline double &sq_at(SQParams *p, int n) { return reinterpret_cast<double *>(p)[n]; }
inline double sq_get(const SQParams *p, int n) { return reinterpret_cast<const double *>(p)[n]; }

// Conversions of a setting to an int: toward zero (or to the nearest), a
// non-number gives 0 and values outside the int range stop at its ends.
int sq_trunc_i(double v);
int sq_round_i(double v);

// ---------------------------------------------------------------- Macro Camera

// Solved camera (sq_cam_solve).  Screen points (u, v): u 0 left .. 1 right,
// v 0 bottom .. 1 top.  Plane coordinates: frame heights, x right, y down,
// the screen at z = 0, the camera at z > 0 looking toward -z.
struct MacroCam {
    int on;
    int W, H;
    double C[3], R[3], D[3], F[3]; // position, right, down, forward
    double flen;                   // focal length, frame heights (after auto zoom)
    double fmm;                    // focal length, mm (flen x 24)
    double distort;
    double A, S;                   // screen aspect and height
    double cx, cy;                 // screen centre
    double target[2];              // look-at point (u, v), motion included
    double focus[2];               // focus point (u, v)
    double fp[3];                  // a point of the focal plane
    double fnrm[3];                // focal plane normal
    double zoom;                   // auto-zoom factor
};

// Solves the camera of p for a W x H frame at time t (seconds); never fails.
void sq_cam_solve(const SQParams *p, int W, int H, MacroCam *mc, double t);
// Screen point to output pixel; 0 (outputs untouched) when not in front.
int sq_cam_project(const MacroCam *mc, double u, double v, double *px, double *py);
// Output pixel to the screen point it sees; 0 when the ray misses the plane.
int sq_cam_unproject(const MacroCam *mc, double px, double py, double *u, double *v);
// 1-D value-noise sum in about -1..1.
double fbm1(int seed, int octaves, double x);

// Camera moves.
int sq_campreset_count();
const char *sq_campreset_name(int i);
// Macro Camera on with move i (nothing for i outside 0..11).
void sq_campreset_apply(int i, SQParams *p);

// ---------------------------------------------------------------- parameter block

// Fills the kernels' block of one frame (W x H output, frame number, time in
// seconds).  Leaves have_prev and the plate geometry (pw .. plsc) at 0.
void setup_g(SQG *g, const SQParams *p, int W, int H, int frame, double t);

// Sub-pixel masks of the kernel text's C build (sq_kexport.c).
extern "C" void sq_k_mask_cell(int type, float fx, float fy, float fill, float filly, float fp, float *w);
extern "C" void sq_k_mask_phys(int type, float x, float y, float fill, float filly, float fp, float *w);

#endif
