// Camera transfer curves of the lens and atmosphere plug-ins: the sixteen
// curves by number (the option index of the Input Curve choice), code value
// to scene linear and back, 0.18 being mid grey.  Host build of the shared
// curve block oq_curves_k.h, which the kernel texts include as it is.
#ifndef OQ_CURVES_H
#define OQ_CURVES_H

enum { OQ_CURVE_COUNT = 16 };

// Option labels of the sixteen curves, by curve number.
extern const char *const kOqCurveNames[OQ_CURVE_COUNT];

// Code value to scene linear; a curve outside 0..15 passes the value through.
float oqk_dec(float v, int curve);
// Scene linear to code value; a curve outside 0..15 passes the value through.
float oqk_enc(float x, int curve);
// Rec.709 luminance.
float oqk_luma(float r, float g, float b);

// Highlight expansion of a luminance above the start t with strength K, and
// its inverse; compress_l is the copy the downsampler and the lens gather use.
float oqk_expand(float l, float t, float K);
float oqk_compress(float e, float t, float K);
float compress_l(float e, float t, float K);
// m (row-major 3 x 3 in m[0..8]) times the colour c, in place.
void oqk_m3(const float *m, float *c);

// Camera gamuts by number (the option index of the Input Gamut choice):
// primaries and white point as x, y chromaticities (red, green, blue, white).
enum { OQ_GAMUT_COUNT = 12 };
extern const double kGamutXY[OQ_GAMUT_COUNT][8];
// Linear conversion from gamut `from` to gamut `to` (no chromatic adaptation),
// row-major into out[0..8], out[9..11] = 0.  Gamuts outside 0..11 count as 0.
void oq_gamut_matrix(int from, int to, float out[12]);

#endif
