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

#endif
