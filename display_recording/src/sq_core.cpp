// Display engine: settings table, Macro Camera and the per-frame kernel
// parameter block.
#include "sq_core.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "nr_prelude.h" // nr_hmix, the runtime's integer hash
#include "sq_plates.h"

#define SQ_TABLES_CAMERA
// The eighteen values of v follow the order of kField in sq_campreset_apply. Reordering one side
// alone would send values to the wrong settings.
struct SQCamPreset {
    const char *id;
    const char *label;
    double v[18];
};
#include "sq_tables.inc"

// ================================================================ settings table

namespace {

// One row per setting. The stored byte offset is what lets sq_defaults reach a member of SQParams
// without knowing its name.
#define SQ_P_ROW(name, def, lo, hi, grp, label) {#name, def, lo, hi, grp, label, offsetof(SQParams, name)},
// Rows stand in SQ_PARAM_LIST order, the same order as the float head of SQG, so index n means the
// same setting in both.
const SQParamInfo g_params[SQ_NPARAMS] = {SQ_PARAM_LIST(SQ_P_ROW)};
#undef SQ_P_ROW

const double kPi = 3.14159265358979323846;

double rad(double deg)
{
    return deg * kPi / 180.0;
}

double clampd(double v, double a, double b)
{
    return v < a ? a : (v > b ? b : v);
}

} // namespace

// The returned table is static, so the caller must not free it; count may be null.
const SQParamInfo *sq_param_table(int *count)
{
    if (count)
        *count = SQ_NPARAMS;
    return g_params;
}

// Copies sizeof(double) bytes to each row's offset, so every setting in the list has to be a
// double in SQParams. Members outside the list are left as they were.
void sq_defaults(SQParams *p)
{
    if (!p)
        return;
    for (int i = 0; i < SQ_NPARAMS; i++)
        memcpy(reinterpret_cast<char *>(p) + g_params[i].offset, &g_params[i].def, sizeof(double));
}

// Thresholds are tested from high to low and are exclusive: persistence 0.6 gives 3, 0.5 gives 3
// and 0.3 gives 2. Interlace counts only once persistence is at most 0.001.
int sq_frames_needed(const SQParams *p)
{
    if (p->persistence > 0.6)
        return 4;
    if (p->persistence > 0.3)
        return 3;
    if (p->persistence > 0.001)
        return 2;
    return p->interlace > 0 ? 1 : 0;
}

// Saturating conversion. A plain cast of a number outside the int range, or of a NaN, is undefined
// in C++, so those cases are settled before the cast: NaN gives 0 and large values stop at the int
// limits.
int sq_trunc_i(double v)
{
    if (!(v == v))
        return 0;
    if (v >= (double)INT_MAX)
        return INT_MAX;
    if (v <= (double)INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Adds a half and truncates, which rounds to nearest from 0 up: 2.4 gives 2 and 2.5 gives 3. NaN
// and huge values are handled by sq_trunc_i.
int sq_round_i(double v)
{
    return sq_trunc_i(v + 0.5);
}

// ================================================================ Macro Camera

namespace {

// fbm1 on an unsigned seed, so callers can offset seeds with wrap-around.
double fbm1u(uint32_t seed, int octaves, double x)
{
    uint32_t xs = seed * 0x27D4EB2Fu;
    double sum = 0.0, wsum = 0.0, amp = 1.0;
    // Each octave doubles the frequency and halves the weight. The 7.31 shift per octave keeps the
    // lattice points of the octaves from coinciding at x = 0.
    for (int i = 0; i < octaves; i++) {
        double e = ldexp(1.0, i) * x + 7.31 * i;
        // The lattice index is reduced below 2^20 in size before the conversion, so a large time
        // cannot saturate it. Negative indices wrap in the unsigned cast.
        uint32_t j = (uint32_t)sq_trunc_i(fmod(floor(e), 1048576.0));
        uint32_t h = nr_hmix(xs);
        // The low 24 bits of the hash over 2^24 give a value from 0 up to, but not including, 1.
        // The same seed and index give the same value, so the motion can be evaluated at any time
        // without state.
        double v0 = (double)(nr_hmix(h ^ (j * 0x9E3779B1u)) & 0xFFFFFFu) / 16777216.0;
        double v1 = (double)(nr_hmix(h ^ ((j + 1u) * 0x9E3779B1u)) & 0xFFFFFFu) / 16777216.0;
        double s = e - floor(e);
        // Smoothstep weight between the two lattice values: its slope is zero at both ends, so the
        // curve has no kinks at lattice points.
        double v = v0 + (v1 - v0) * s * s * (3.0 - 2.0 * s);
        sum += (2.0 * v - 1.0) * amp;
        wsum += amp;
        amp *= 0.5;
        xs += 97513827u;
    }
    // Dividing by the summed weights (1.5 for two octaves) keeps the result within -1 to 1. At
    // least one octave is required, otherwise this is 0 / 0.
    return sum / wsum;
}

double smooth01(double v)
{
    v = clampd(v, 0.0, 1.0);
    return v * v * (3.0 - 2.0 * v);
}

// A vector shorter than 1e-12 is left unchanged instead of being divided by almost zero.
void normalise(double *v)
{
    double l = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (l > 1e-12) {
        v[0] /= l;
        v[1] /= l;
        v[2] /= l;
    }
}

double dot3(const double *a, const double *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// All 24 border rays of the frame hit the screen's raster area (shrunk by
// the tube's bulge margin and the underscan border) with focal length f.
bool frame_inside(const SQParams *p, const MacroCam *mc, double f)
{
    double W = mc->W, H = mc->H;
    // Margin and half sizes are in screen heights, so the hit points below are divided by S before
    // they are compared.
    double m = 0.07 * p->bulge + 0.012 + p->inset;
    double hx = mc->A / 2 - m, hy = 0.5 - m;
    // The corner radius is limited to the smaller half size, since the rounded-rectangle distance
    // below needs hx - rr and hy - rr not to be negative.
    double rr = fmin(fmin(fmax(p->corner_radius, p->glass_radius), hx), hy);
    for (int e = 0; e < 4; e++)
        for (int k = 0; k < 6; k++) {
            // q stops at 5/6 because the next edge starts at the corner where this one ends, so
            // each corner is tested once.
            double q = k / 6.0, px, py;
            if (e == 0) {
                px = q * W;
                py = 0;
            } else if (e == 1) {
                px = W;
                py = q * H;
            } else if (e == 2) {
                px = (1 - q) * W;
                py = H;
            } else {
                px = 0;
                py = (1 - q) * H;
            }
            double x = (px - W / 2) / H, y = (py - H / 2) / H;
            // The same distortion as in sq_cam_unproject; the two must agree or the autozoom would
            // frame a different picture from the one the camera maps.
            double s = 1 + p->cam_distort * (x * x + y * y);
            double d[3];
            for (int c = 0; c < 3; c++)
                d[c] = mc->F[c] * f + mc->R[c] * x * s + mc->D[c] * y * s;
            // The ray must head towards the screen plane z = 0. The negated comparison also
            // rejects a NaN.
            if (!(d[2] <= -1e-9))
                return false;
            double tau = -mc->C[2] / d[2];
            double dx = fabs(mc->C[0] + tau * d[0] - mc->cx) / mc->S;
            double dy = fabs(mc->C[1] + tau * d[1] - mc->cy) / mc->S;
            // Signed distance to a rounded rectangle, with the fold into one quadrant done by the
            // fabs above: zero or less is inside.
            double qx = dx - (hx - rr), qy = dy - (hy - rr);
            double mx = fmax(qx, 0.0), my = fmax(qy, 0.0);
            if (!(fmin(fmax(qx, qy), 0.0) + sqrt(mx * mx + my * my) - rr <= 0))
                return false;
        }
    return true;
}

} // namespace

// The cast keeps the bits of a negative seed and moves the arithmetic to unsigned, where overflow
// wraps instead of being undefined.
double fbm1(int seed, int octaves, double x)
{
    return fbm1u((uint32_t)seed, octaves, x);
}

// Solves the camera from the settings, frame size and t alone, so frames can be computed in any
// order. The steps depend on each other: the target places the camera, the position and axes must
// be final before frame_inside reads them for the autozoom, and the focal plane uses the finished
// axes.
void sq_cam_solve(const SQParams *p, int W, int H, MacroCam *mc, double t)
{
    memset(mc, 0, sizeof *mc);
    double sp = p->mc_speed, hh = p->mc_handheld, ad = p->mc_angle_drift;
    double A = p->screen_aspect, S = p->screen_scale;
    uint32_t l = 7u * (uint32_t)sq_trunc_i(p->seed);
    // k selects a noise channel. Each motion below has its own number from 301 to 310, so one can
    // be changed without altering the course of the others.
    auto n = [&](uint32_t k, int oct, double x) { return fbm1u(l + k, oct, x); };

    mc->on = p->mc_on > 0.5;
    mc->W = W;
    mc->H = H;
    mc->A = A;
    mc->S = S;
    mc->cx = p->screen_cx;
    mc->cy = p->screen_cy;
    mc->distort = p->cam_distort;

    // Drift moves the target by at most 0.16 of the screen width and 0.11 of its height at
    // mc_drift 1, as the noise stays within -1 to 1.
    double tu = p->mc_target_x + 0.16 * p->mc_drift * n(301, 2, 0.11 * t * sp);
    double tv = p->mc_target_y + 0.11 * p->mc_drift * n(302, 2, 0.09 * t * sp + 3.7);
    double m = p->mc_read;
    if (m > 0) {
        // reading sweep: five lines top to bottom, left to right over 84 % of
        // a cycle, then a fast return that steps to the next line
        double r = 0.06 * t * sp;
        // The whole part counts finished lines and the rest is the position in the current cycle.
        // At speed 1 a cycle takes 1 / 0.06, about 16.7 seconds.
        double line = floor(r);
        r -= line;
        // The product w * M equals 0.28 m on both sides of m = 1, so the sideways sweep keeps
        // growing with m, while the line spacing, scaled by a, stops growing at 1.
        double a = fmin(m, 1.0), w = 0.28 * a, M = fmax(m, 1.0);
        // c runs from -1 to 1 while reading and back to -1 during the return, so successive cycles
        // join without a jump.
        double c = r < 0.84 ? 2 * smooth01(r / 0.84) - 1 : 1 - 2 * smooth01((r - 0.84) / 0.16);
        int k = sq_trunc_i(fmod(line, 5.0));
        double b = r >= 0.84 ? smooth01((r - 0.84) / 0.16) : 0.0;
        // Line offsets run from 0.09 for k = 0 down to -0.09 for k = 4. After the fifth line the
        // modulo selects k = 0 again, so b blends from the lowest line back to the top one.
        double yk = (2 - k) * 0.045, yn = (2 - ((k + 1) % 5)) * 0.045;
        // Dividing by the aspect keeps the sweep equally wide in screen heights on different
        // shapes. With A = 1.7778 and m = 1 the target moves 0.14 to either side.
        tu += 1.7778 * w * M * c * 0.5 / fmax(A, 0.3);
        tv += 1.2 * a * (yk + (yn - yk) * b);
    }
    mc->target[0] = tu;
    mc->target[1] = tv;

    // The 80 degree limits keep E at or above cos(80)^2, about 0.03. With a positive distance the
    // camera therefore stays in front of the screen, and r0 below cannot vanish.
    double orbit = clampd(p->mc_orbit + 11 * ad * n(303, 2, 0.055 * t * sp + 11.3), -80, 80);
    double tilt = clampd(p->mc_tilt + 7 * ad * n(304, 2, 0.047 * t * sp + 5.1), -80, 80);
    double roll = p->mc_roll + 2 * ad * n(305, 2, 0.04 * t * sp + 2.9) + 0.45 * hh * n(306, 3, 0.9 * t * sp + 1.1);
    double E = cos(rad(orbit)) * cos(rad(tilt)), Fo = sin(rad(orbit)) * cos(rad(tilt)), G = sin(rad(tilt));

    double dist = p->mc_distance * S * (1 + 0.018 * hh * n(307, 2, 0.6 * t * sp + 8.2));
    // The plane's y axis points down while v runs upwards, hence 0.5 - tv here against tu - 0.5
    // for x.
    double T[3] = {mc->cx + A * S * (tu - 0.5), mc->cy + S * (0.5 - tv), 0};
    mc->C[0] = T[0] + dist * Fo;
    mc->C[1] = T[1] - dist * G;
    mc->C[2] = dist * E;

    // The view direction is the exact opposite of the offset (Fo, -G, E) from target to camera, so
    // before hand shake the target lies on the optical axis.
    double f0[3] = {-Fo, G, -E};
    // The right vector has no y part, so the camera is level until roll is applied. The cross
    // product of right and forward then points down.
    double r0[3] = {E, 0, -Fo};
    normalise(r0);
    double d0[3] = {r0[1] * f0[2] - r0[2] * f0[1], r0[2] * f0[0] - r0[0] * f0[2], r0[0] * f0[1] - r0[1] * f0[0]};
    normalise(d0);
    double cr = cos(rad(roll)), sr = sin(rad(roll));
    double r1[3], d1[3], f1[3];
    for (int c = 0; c < 3; c++) {
        r1[c] = r0[c] * cr + d0[c] * sr;
        d1[c] = d0[c] * cr - r0[c] * sr;
    }
    // Hand shake turns the view after the position is fixed, first sideways and then up and down.
    // Each step rotates a pair of axes, so R, D and F stay perpendicular and of unit length.
    double ya = rad(-0.55 * hh * n(308, 3, 1.25 * t * sp + 4.4));
    for (int c = 0; c < 3; c++) {
        mc->R[c] = r1[c] * cos(ya) - f0[c] * sin(ya);
        f1[c] = f0[c] * cos(ya) + r1[c] * sin(ya);
    }
    double pb = rad(-0.45 * hh * n(309, 3, 1.05 * t * sp + 9.9));
    for (int c = 0; c < 3; c++) {
        mc->F[c] = f1[c] * cos(pb) + d1[c] * sin(pb);
        mc->D[c] = d1[c] * cos(pb) - f1[c] * sin(pb);
    }

    // Focal lengths are kept in frame heights for a frame 24 mm high: 48 mm becomes 2.
    double f = p->mc_focal / 24.0, res = f;
    if (p->mc_autozoom > 0.5 && !frame_inside(p, mc, f)) {
        // Autozoom only lengthens the focal length, up to 96 times. If the frame still leaves the
        // screen at that limit, the limit itself is used.
        double hi = 96 * f;
        if (frame_inside(p, mc, hi)) {
            double lo = f;
            for (int i = 0; i < 26; i++) {
                // Bisection on the ratio, hence the geometric mean. hi passes the test and lo
                // fails it throughout, so the result taken from hi is one that was found to fit.
                // After 26 steps the two differ by less than one part in a million.
                double mid = sqrt(lo * hi);
                if (frame_inside(p, mc, mid))
                    hi = mid;
                else
                    lo = mid;
            }
        }
        res = hi;
    }
    mc->flen = res;
    mc->fmm = 24 * res;
    mc->zoom = res / f;

    double fu = tu, fv = tv;
    if (p->mc_focus_mode > 0.5) {
        fu = p->mc_focus_x;
        fv = p->mc_focus_y;
    }
    mc->focus[0] = fu;
    mc->focus[1] = fv;
    double P[3] = {mc->cx + A * S * (fu - 0.5), mc->cy + S * (0.5 - fv), 0};
    // Scales the ray from the camera to the focus point: 1 puts the focal plane through the screen
    // there, and an mc_focus_off of 1 without focus pull moves it to 1.5 times that distance.
    double k = 1 + 0.5 * (p->mc_focus_off + 0.22 * p->mc_pull * n(310, 2, 0.13 * t * sp + 6.6));
    for (int c = 0; c < 3; c++)
        mc->fp[c] = mc->C[c] + k * (P[c] - mc->C[c]);

    double pt = rad(p->mc_plane_tilt), sw = rad(p->mc_plane_swing);
    // With no tilt or swing the normal is -F, facing the camera. Tilt leans it towards D and swing
    // towards R, and its length stays 1.
    for (int c = 0; c < 3; c++)
        mc->fnrm[c] = cos(sw) * (mc->D[c] * sin(pt) - mc->F[c] * cos(pt)) + mc->R[c] * sin(sw);
}

// Inverse of sq_cam_unproject: screen u, v to output pixels. Returns 0 for a point at or behind
// the camera and then leaves px and py untouched; either pointer may be null.
int sq_cam_project(const MacroCam *mc, double u, double v, double *px, double *py)
{
    double q[3] = {(u - 0.5) * mc->A * mc->S + mc->cx - mc->C[0], (0.5 - v) * mc->S + mc->cy - mc->C[1], -mc->C[2]};
    double depth = dot3(mc->F, q);
    if (!(depth > 1e-9))
        return 0;
    double x = mc->flen * dot3(mc->R, q) / depth, y = mc->flen * dot3(mc->D, q) / depth;
    // undo the lens distortion by fixed-point iteration
    double ex = x, ey = y;
    // Solves e * (1 + distort * |e|^2) = (x, y) by dividing by the factor of the last estimate. It
    // stops early when that factor nears zero, keeping the estimate so far.
    for (int i = 0; i < 12; i++) {
        double dv = 1 + mc->distort * (ex * ex + ey * ey);
        if (fabs(dv) < 1e-6)
            break;
        ex = x / dv;
        ey = y / dv;
    }
    if (px)
        *px = ex * mc->H + mc->W / 2.0;
    if (py)
        *py = ey * mc->H + mc->H / 2.0;
    return 1;
}

// Follows the pixel's distorted ray to the plane z = 0. Returns 0 when the ray does not head for
// the plane; on success u and v may still lie outside 0 to 1, as a hit beside the screen is not
// rejected.
int sq_cam_unproject(const MacroCam *mc, double px, double py, double *u, double *v)
{
    double x = (px - mc->W / 2.0) / mc->H, y = (py - mc->H / 2.0) / mc->H;
    double s = 1 + mc->distort * (x * x + y * y);
    double d[3];
    for (int c = 0; c < 3; c++)
        d[c] = mc->F[c] * mc->flen + mc->R[c] * x * s + mc->D[c] * y * s;
    if (!(d[2] <= -1e-9))
        return 0;
    double tau = -mc->C[2] / d[2];
    if (u)
        *u = (mc->C[0] + tau * d[0] - mc->cx) / (mc->A * mc->S) + 0.5;
    if (v)
        *v = 0.5 - (mc->C[1] + tau * d[1] - mc->cy) / mc->S;
    return 1;
}

// The same 12 bounds the index in sq_campreset_name and sq_campreset_apply, so all three change
// together with the preset table.
int sq_campreset_count()
{
    return 12;
}

const char *sq_campreset_name(int i)
{
    return i >= 0 && i < 12 ? kCam[i].label : nullptr;
}

// Overwrites the listed camera settings and switches the camera on; other settings keep their
// values. An index out of range or a null p changes nothing.
void sq_campreset_apply(int i, SQParams *p)
{
    if (i < 0 || i >= 12 || !p)
        return;
    static const int kField[18] = {
        SQ_I(mc_orbit),   SQ_I(mc_tilt),        SQ_I(mc_roll),     SQ_I(mc_distance), SQ_I(mc_focal),
        SQ_I(mc_fstop),   SQ_I(mc_target_x),    SQ_I(mc_target_y), SQ_I(mc_drift),    SQ_I(mc_read),
        SQ_I(mc_angle_drift), SQ_I(mc_pull),    SQ_I(mc_handheld), SQ_I(mc_speed),    SQ_I(mc_plane_tilt),
        SQ_I(mc_autozoom), SQ_I(mc_bokeh),      SQ_I(mc_dirt)};
    p->mc_on = 1;
    for (int k = 0; k < 18; k++)
        sq_at(p, kField[k]) = kCam[i].v[k];
    // Presets carry no value for these three, so they are reset; otherwise a focus choice made
    // earlier would survive the change of preset.
    p->mc_plane_swing = 0;
    p->mc_focus_mode = 0;
    p->mc_focus_off = 0;
}

// ================================================================ parameter block

namespace {

// Square-to-quadrilateral homography: (0,0), (1,0), (1,1), (0,1) to the
// corners x[k], y[k]; row-major 3 x 3.
void square_to_quad(const double *x, const double *y, double *M)
{
    double sx = x[0] - x[1] + x[2] - x[3];
    double sy = y[0] - y[1] + y[2] - y[3];
    double g = 0, h = 0;
    // Both sums vanish for a parallelogram, where the map is affine and g and h stay 0. Only other
    // shapes need the perspective terms.
    if (!(fabs(sx) < 1e-12 && fabs(sy) < 1e-12)) {
        double dx1 = x[1] - x[2], dx2 = x[3] - x[2], dy1 = y[1] - y[2], dy2 = y[3] - y[2];
        double den = dx1 * dy2 - dx2 * dy1;
        g = (sx * dy2 - dx2 * sy) / den;
        h = (dx1 * sy - sx * dy1) / den;
    }
    M[0] = x[1] - x[0] + g * x[1];
    M[1] = x[3] - x[0] + h * x[3];
    M[2] = x[0];
    M[3] = y[1] - y[0] + g * y[1];
    M[4] = y[3] - y[0] + h * y[3];
    M[5] = y[0];
    M[6] = g;
    M[7] = h;
    M[8] = 1;
}

// adjugate(M) / det(M), with 1 / det taken as 1e18 for a vanishing det.
void invert3(const double *M, float *out)
{
    double a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5], g = M[6], h = M[7], i = M[8];
    // The adjugate is written out already transposed, row by row. The entries 0, 3 and 6 are
    // therefore the cofactors of the first row of M, which the determinant uses.
    double adj[9] = {e * i - f * h, c * h - b * i, b * f - c * e, f * g - d * i, a * i - c * g,
                     c * d - a * f, d * h - e * g, b * g - a * h, a * e - b * d};
    double det = a * adj[0] + b * adj[3] + c * adj[6];
    double inv = fabs(det) < 1e-18 ? 1e18 : 1.0 / det;
    for (int k = 0; k < 9; k++)
        out[k] = (float)(adj[k] * inv);
}

void apply_h(const double *M, double u, double v, double *x, double *y)
{
    double w = M[6] * u + M[7] * v + M[8];
    *x = (M[0] * u + M[1] * v + M[2]) / w;
    *y = (M[3] * u + M[4] * v + M[5]) / w;
}

// e0 and e1 must differ, since their difference is the divisor.
float smoothstepf(float e0, float e1, float x)
{
    float t = (x - e0) / (e1 - e0);
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    return t * t * (3.0f - 2.0f * t);
}

// Cell weights of the diamond (PenTile) layout, as the screen emission draws
// it: a green diamond in the middle, red and blue at the corners.
void pentile_cell(float x, float y, float *w)
{
    // Turns the cell by 45 degrees about its centre, so the ellipse with half axes 0.17 and 0.11
    // lies along the diagonals.
    float gx = x - 0.5f, gy = y - 0.5f;
    float a = (gx + gy) * 0.7071f, b = (gx - gy) * 0.7071f;
    float ea = a / 0.17f, eb = b / 0.11f;
    w[1] = 1.0f - smoothstepf(0.75f, 1.0f, sqrtf(ea * ea + eb * eb));
    // Smallest |dx| + |dy| to the four cell corners. Level lines of that distance are diamonds,
    // which gives the corner shapes.
    float m = fminf(fminf(x + y, fabsf(x - 1.0f) + y), fminf(x + fabsf(y - 1.0f), fabsf(x - 1.0f) + fabsf(y - 1.0f)));
    w[0] = w[2] = 0.5f * (1.0f - smoothstepf(0.82f, 1.0f, m / 0.36f));
}

// Mean weights of the sharp masks over a 96 x 96 grid of a cell (and of two
// pitches for the physical masks).
void mask_means_compute(int mask, float fill, float filly, float *mean_cell, float *mean_phys)
{
    double mc3[3] = {0, 0, 0}, mp3[3] = {0, 0, 0};
    for (int i = 0; i < 96; i++)
        for (int j = 0; j < 96; j++) {
            float x = ((float)j + 0.5f) / 96.0f, y = ((float)i + 0.5f) / 96.0f;
            float wc[3], wp[3];
            if (mask == SQ_MASK_PENTILE)
                pentile_cell(x, y, wc);
            else
                sq_k_mask_cell(mask, x, y, fill, filly, 0.0f, wc);
            // Doubling the coordinates makes the same 96 x 96 samples span two pitches in each
            // direction.
            sq_k_mask_phys(mask, 2.0f * x, 2.0f * y, fill, filly, 0.0f, wp);
            for (int k = 0; k < 3; k++) {
                mc3[k] += wc[k];
                mp3[k] += wp[k];
            }
        }
    for (int k = 0; k < 3; k++) {
        // 9216 is 96 x 96. The floor of 0.001 keeps a mask that lets nothing through from yielding
        // a zero mean.
        mean_cell[k] = fmaxf((float)(mc3[k] / 9216.0), 0.001f);
        mean_phys[k] = fmaxf((float)(mp3[k] / 9216.0), 0.001f);
    }
}

// The means depend on the mask and its two fills only, and every processed
// frame of every render asks for them: the last few answers are kept.
struct MaskMeans {
    int mask;
    // Comparing bits makes the match exact and lets a NaN fill find its own entry, which == on
    // floats would not.
    uint32_t fill, filly; // bit patterns
    float cell[3], phys[3];
};
const int kMeansKept = 4;
// A ring: gMeansN entries are valid and gMeansNext is the slot to overwrite. All three variables
// are read and written under gMeansLock.
MaskMeans gMeans[kMeansKept];
int gMeansN, gMeansNext;
std::mutex gMeansLock;

uint32_t fbits(float v)
{
    uint32_t u;
    memcpy(&u, &v, sizeof u);
    return u;
}

void mask_means(int mask, float fill, float filly, float *mean_cell, float *mean_phys)
{
    const uint32_t fb = fbits(fill), fyb = fbits(filly);
    {
        std::lock_guard<std::mutex> hold(gMeansLock);
        for (int i = 0; i < gMeansN; i++)
            if (gMeans[i].mask == mask && gMeans[i].fill == fb && gMeans[i].filly == fyb) {
                memcpy(mean_cell, gMeans[i].cell, sizeof gMeans[i].cell);
                memcpy(mean_phys, gMeans[i].phys, sizeof gMeans[i].phys);
                return;
            }
    }
    // Computed with the lock released, so other threads are not held up by 9216 samples. Two
    // threads may compute the same answer and store it twice, which costs a slot but yields equal
    // values.
    MaskMeans m = {mask, fb, fyb, {0, 0, 0}, {0, 0, 0}};
    mask_means_compute(mask, fill, filly, m.cell, m.phys);
    memcpy(mean_cell, m.cell, sizeof m.cell);
    memcpy(mean_phys, m.phys, sizeof m.phys);
    std::lock_guard<std::mutex> hold(gMeansLock);
    gMeans[gMeansNext] = m;
    gMeansNext = (gMeansNext + 1) % kMeansKept;
    if (gMeansN < kMeansKept)
        gMeansN++;
}

} // namespace

// Fills the block in dependent order: the raw settings first, then derived values, some of which
// replace settings. Without the Macro Camera it returns early and the camera fields keep their
// zeros.
void setup_g(SQG *g, const SQParams *p, int W, int H, int frame, double t)
{
    memset(g, 0, sizeof *g);
    // Treats the start of SQG as an array of SQ_NPARAMS floats. This holds only while the block
    // begins with the settings in SQ_PARAM_LIST order.
    float *head = reinterpret_cast<float *>(g);
    for (int i = 0; i < SQ_NPARAMS; i++)
        head[i] = (float)sq_get(p, i);
    g->W = W;
    g->H = H;
    g->sw = W;
    g->sh = H;
    g->frame = frame;
    g->anim = 1;
    g->iseed = sq_trunc_i(p->seed);
    g->asp = (float)p->screen_aspect;
    g->t = (float)t;

    // signal grid
    int rx = p->res_x >= 1 ? sq_trunc_i(p->res_x) : 1280;
    int ry;
    // Without a line count the rows follow from the aspect so that cells come out square: 1280
    // columns at 16:9 give 720.
    if (p->res_y >= 1)
        ry = sq_trunc_i(p->res_y);
    else
        ry = sq_trunc_i((double)((float)rx / (float)p->screen_aspect + 0.5f));
    g->rx = rx < 1 ? 1 : rx;
    g->ry = ry < 1 ? 1 : ry;

    g->mask = sq_round_i(p->mask_type);
    g->irecon = sq_round_i(p->recon);
    g->scroll = (float)(p->scroll_speed * t);
    for (int k = 0; k < 3; k++) {
        float c = (float)(k == 0 ? p->bezel_cr : k == 1 ? p->bezel_cg : p->bezel_cb);
        // Standard sRGB decoding, since bez is kept as linear light.
        g->bez[k] = c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
    }

    g->gflick = 1.0f;
    if (p->flicker > 0) {
        float s = sinf(2.0f * 3.14159265358979f * (float)p->flicker_hz * (float)t);
        float nz = (float)(nr_hmix((uint32_t)frame * 0x9E3779B1u ^ 0x7FA10E17u) & 0xFFFFFFu) / 16777216.0f;
        // The sine takes away up to 0.18 and the noise up to 0.12, so at flicker 1 the factor
        // stays between 0.70 and 1. The noise is hashed from the frame number and repeats when a
        // frame is rendered again.
        g->gflick = 1.0f - (float)p->flicker * (0.18f * (0.5f + 0.5f * s) + 0.12f * nz);
    }
    g->cam = p->mc_on > 0.5 ? 1 : 0;

    // housing: a plate replaces the procedural material
    g->imat = sq_round_i(p->housing_mat);
    g->plate = sq_round_i(p->housing_plate);
    // An unknown plate number counts as no plate. This has to precede the next test, or such a
    // number would also switch off the procedural material.
    if (g->plate < 0 || g->plate > sq_plate_count())
        g->plate = 0;
    if (g->plate > 0)
        g->imat = 0;
    g->adaptive = ((g->plate > 0 || g->imat >= 1) && !getenv("NARV_NO_ADAPTIVE")) ? 1 : 0;

    double ka = rad(p->key_angle);
    // 0.8138784 and 0.5810351 are the two sides of a unit vector, so the light direction has
    // length 1 at every angle.
    g->Lk[0] = (float)(0.8138784566625339 * cos(ka));
    g->Lk[1] = (float)(-0.8138784566625339 * sin(ka));
    g->Lk[2] = 0.5810351f;

    // Starts as an inverted, empty box: the first visible face replaces all four limits, and with
    // no visible face it stays empty.
    g->sideBox[0] = 1e9f;
    g->sideBox[1] = 1e9f;
    g->sideBox[2] = -1e9f;
    g->sideBox[3] = -1e9f;

    double A = p->screen_aspect, S = p->screen_scale;
    if (g->cam) {
        // Plain scale and shift, as the perspective comes from the camera pose. With A = 2, S = 1
        // and the screen centred at 0, x from -1 to 1 maps to u from 0 to 1.
        g->Hi[0] = (float)(1 / (A * S));
        g->Hi[1] = 0;
        g->Hi[2] = (float)(0.5 - p->screen_cx / (A * S));
        g->Hi[3] = 0;
        g->Hi[4] = (float)(1 / S);
        g->Hi[5] = (float)(0.5 - p->screen_cy / S);
        g->Hi[6] = 0;
        g->Hi[7] = 0;
        g->Hi[8] = 1;
    } else {
        double sy = sin(rad(p->yaw)), cy = cos(rad(p->yaw));
        double sp = sin(rad(p->pitch)), cp = cos(rad(p->pitch));
        double sr = sin(rad(p->roll)), cr = cos(rad(p->roll));
        double hw = A * S / 2, hh = S / 2;
        // Corners go round from (0,0) by (1,0) and (1,1) to (0,1), the order square_to_quad
        // expects.
        const double lx[4] = {-hw, hw, hw, -hw}, ly[4] = {-hh, -hh, hh, hh};
        const double pinx[4] = {p->pin_tlx, p->pin_trx, p->pin_brx, p->pin_blx};
        const double piny[4] = {p->pin_tly, p->pin_try, p->pin_bry, p->pin_bly};
        double qx[4], qy[4];
        for (int k = 0; k < 4; k++) {
            // The viewer is 2.2 units from the screen centre; a point at z = 2.2 keeps its scale.
            // The pin offsets are added after projection and roll, so they move corners in the
            // frame plane.
            double z = 2.2 + lx[k] * sy - ly[k] * sp;
            double X = 2.2 * lx[k] * cy / z, Y = 2.2 * ly[k] * cp / z;
            qx[k] = X * cr - Y * sr + p->screen_cx + pinx[k];
            qy[k] = X * sr + Y * cr + p->screen_cy + piny[k];
        }
        double M[9];
        square_to_quad(qx, qy, M);
        invert3(M, g->Hi);

        // cabinet side faces of the procedural body
        if (p->housing_mat >= 0.5 && g->plate == 0 && p->cab_depth > 0.001) {
            double ox = (p->bezel_r - p->bezel_l) / 2, oy = (p->bezel_b - p->bezel_t) / 2;
            double bx = A / 2 + (p->bezel_l + p->bezel_r) / 2, by = 0.5 + (p->bezel_t + p->bezel_b) / 2;
            const double cxs[4] = {ox - bx, ox + bx, ox + bx, ox - bx};
            const double cys[4] = {oy - by, oy - by, oy + by, oy + by};
            double fx[4], fy[4], bkx[4], bky[4];
            double d = S * p->cab_depth, q = p->cab_taper;
            for (int k = 0; k < 4; k++) {
                // Front corners go through M so that they follow the pinned screen. The bezel lies
                // around the raster, so these unit-square coordinates may fall outside 0 to 1.
                apply_h(M, cxs[k] / A + 0.5, cys[k] + 0.5, &fx[k], &fy[k]);
                double xb = ((cxs[k] - ox) * (1 - q) + ox) * S, yb = ((cys[k] - oy) * (1 - q) + oy) * S;
                // The lower limit of 0.05 keeps a deep or steeply turned cabinet from reaching the
                // viewer, where the division would blow up or change sign.
                double zb = fmax(2.2 + xb * sy - yb * sp + d * cy * cp, 0.05);
                double Xb = 2.2 * (xb * cy - d * sy) / zb, Yb = 2.2 * (yb * cp + d * sp) / zb;
                double xf = cxs[k] * S, yf = cys[k] * S;
                double zf = fmax(2.2 + xf * sy - yf * sp, 0.05);
                double Xf = 2.2 * xf * cy / zf, Yf = 2.2 * yf * cp / zf;
                // Only the shift from front to back is taken from the unpinned projection. Added
                // to the pinned front corner, it keeps the side faces attached to the screen edge.
                double dX = Xb - Xf, dY = Yb - Yf;
                bkx[k] = fx[k] + dX * cr - dY * sr;
                bky[k] = fy[k] + dX * sr + dY * cr;
            }
            // Corner pairs at the ends of each face, for left, right, top and bottom. The normals
            // below and the Hs, sideN and sideVis entries use this order too.
            static const int ea[4] = {3, 1, 0, 2}, eb[4] = {0, 2, 1, 3};
            static const double lnx[4] = {-1, 1, 0, 0}, lny[4] = {0, 0, -1, 1};
            double bq = fmax(p->cab_depth, 0.001);
            for (int f = 0; f < 4; f++) {
                double s = (f < 2 ? bx : by) * q / bq;
                double nv[3] = {lnx[f], lny[f], s};
                normalise(nv);
                double nz = nv[2];
                double n_z = nz * cy * cp + nv[0] * sy - nv[1] * sp;
                double n_y = nv[1] * cp + nz * sp;
                double n_x = nv[0] * cy - nz * sy;
                g->sideN[3 * f] = (float)(n_x * cr - n_y * sr);
                g->sideN[3 * f + 1] = (float)(n_x * sr + n_y * cr);
                g->sideN[3 * f + 2] = (float)(-n_z);
                const double mx[4] = {ox - bx, ox + bx, ox, ox}, my[4] = {oy, oy, oy - by, oy + by};
                double x = mx[f] * S, y = my[f] * S;
                // Dot product of the view ray to the face centre with the outward normal: negative
                // means the face looks at the viewer. The small threshold also drops faces seen
                // edge-on, whose quadrilateral would have almost no area.
                double dt = (x * sy - y * sp + 2.2) * n_z + x * cy * n_x + y * cp * n_y;
                if (!(dt < -1e-4))
                    continue;
                g->sideVis[f] = 1;
                // Front, back, back, front: the face's first unit coordinate runs into the depth
                // and the second along the screen edge.
                double qx4[4] = {fx[ea[f]], bkx[ea[f]], bkx[eb[f]], fx[eb[f]]};
                double qy4[4] = {fy[ea[f]], bky[ea[f]], bky[eb[f]], fy[eb[f]]};
                double Mf[9];
                square_to_quad(qx4, qy4, Mf);
                invert3(Mf, g->Hs + 9 * f);
                for (int k = 0; k < 4; k++) {
                    g->sideBox[0] = fminf(g->sideBox[0], (float)qx4[k]);
                    g->sideBox[1] = fminf(g->sideBox[1], (float)qy4[k]);
                    g->sideBox[2] = fmaxf(g->sideBox[2], (float)qx4[k]);
                    g->sideBox[3] = fmaxf(g->sideBox[3], (float)qy4[k]);
                }
            }
        }
    }

    mask_means(g->mask, (float)p->mask_fill, (float)p->mask_fill_y, g->mean_cell, g->mean_phys);

    g->iss = sq_trunc_i(p->ss);
    if (g->iss < 2)
        g->iss = 1;
    g->mo = (float)p->moire;
    g->fs = (float)(1 - 0.3 * p->moire);
    g->phys = (g->mask == 2 || g->mask == 3 || g->mask == 4) ? 1 : 0;
    bool cellish = g->mask == 5 || g->mask == 8 || g->mask == 9 || g->mask == 10 || g->mask == 11;
    g->lod0 = cellish ? 0.9f : 1.3f;
    g->lod1 = cellish ? 2.4f : 3.2f;
    g->miss_r = g->miss_g = g->miss_b = 0.0015f;
    if (!g->cam)
        return;

    // Cell and physical masks keep the ranges set above; the remaining mask types get a later,
    // wider blend under the Macro Camera.
    if (!g->phys && !cellish) {
        g->lod0 = 2.6f;
        g->lod1 = 4.8f;
    }
    MacroCam mc;
    sq_cam_solve(p, W, H, &mc, t);
    for (int k = 0; k < 3; k++) {
        g->C[k] = (float)mc.C[k];
        g->R[k] = (float)mc.R[k];
        g->D[k] = (float)mc.D[k];
        g->F[k] = (float)mc.F[k];
        g->fp[k] = (float)mc.fp[k];
        g->fnrm[k] = (float)mc.fnrm[k];
    }
    g->flen = (float)mc.flen;
    // Centimetres to millimetres, spread over the screen's height in plane units: 30 cm at scale
    // 0.75 gives 400 mm per unit.
    g->fpd = (float)(p->mc_screen_cm * 10 / fmax(p->screen_scale, 0.001));
    g->coc_f = 0;
    // H / 24 converts millimetres on the 24 mm frame to pixels, focal length squared over the
    // f-number is the lens term, and the half turns a diameter into a radius.
    g->coc_k = (float)((H / 24.0) * mc.fmm * mc.fmm / fmax(p->mc_fstop, 0.1) * 0.5);
    // The tap count grows with anti-aliasing: 32 for one sample per axis, 52 for two.
    g->dofN = 20 * g->iss + 12;
    g->bokeh = sq_round_i(p->mc_bokeh);
    g->max_blur_px = (float)(W * p->mc_max_blur);
    g->cateye = (float)p->mc_cateye;
    g->pop = (float)p->mc_bokeh_pop;
    g->ae_amt = (float)p->mc_auto_exp;
    // The bias counts in stops around 0.18: +1 gives 0.36 and -1 gives 0.09.
    g->ae_target = (float)(0.18 * pow(2.0, p->mc_ae_bias));
    // This and the dust and smudge lines replace values in the settings head, so they must run
    // after the copy loop at the top.
    g->reflect_soft = (float)(p->reflect_soft + 0.07);
    if (p->mc_dirt > 0) {
        g->dust = (float)(p->dust + 0.5 * p->mc_dirt);
        g->smudge = (float)(p->smudge + 0.6 * p->mc_dirt);
    }
    double k = 0.4 * p->bg_bright;
    // Under the Macro Camera a ray that misses sees the dimmed background colour instead of the
    // near-black set before the early return.
    g->miss_r = (float)(k * p->bg_r);
    g->miss_g = (float)(k * p->bg_g);
    g->miss_b = (float)(k * p->bg_b);
}
