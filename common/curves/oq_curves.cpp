// Host build of the shared curve block: the same text the kernels compile.
#include "oq_curves.h"

#include "nr_prelude.h"

#include <string.h>

namespace oqk_text {
#include "oq_curves_k.h"
}

// Gives ordinary C++ code the curve functions that the kernels use and builds conversion matrices
// between camera gamuts. The shared curve text is included inside a namespace of its own, and thin
// global functions forward to it, so CPU and kernel results come from the same formulas. The
// matrices are computed on request from a table of chromaticities: each gamut is turned into an
// RGB to XYZ matrix, and the target's inverse is multiplied by the source's. The order of the
// names and gamuts is the numbering that callers use.
const char *const kOqCurveNames[OQ_CURVE_COUNT] = {
    "Linear",           "Rec.709 / Gamma 2.4", "DaVinci Intermediate", "Sony S-Log3",
    "Sony S-Log2",      "ARRI LogC3 (EI 800)", "ARRI LogC4",           "RED Log3G10",
    "Canon Log 2",      "Canon Log 3",         "Panasonic V-Log",      "Blackmagic Film Gen 5",
    "Apple Log",        "Nikon N-Log",         "Fujifilm F-Log2",      "DJI D-Log",
};

// The namespace qualifier is essential in these forwarders: without it the call would find the
// function itself and recurse without end.
float oqk_dec(float v, int curve)
{
    return oqk_text::oqk_dec(v, curve);
}

float oqk_enc(float x, int curve)
{
    return oqk_text::oqk_enc(x, curve);
}

float oqk_luma(float r, float g, float b)
{
    return oqk_text::oqk_luma(r, g, b);
}

float oqk_expand(float l, float t, float K)
{
    return oqk_text::oqk_expand(l, t, K);
}

float oqk_compress(float e, float t, float K)
{
    return oqk_text::oqk_compress(e, t, K);
}

// Forwards to the same oqk_compress text, so the two names cannot drift apart.
float compress_l(float e, float t, float K)
{
    return oqk_text::oqk_compress(e, t, K);
}

void oqk_m3(const float *m, float *c)
{
    oqk_text::oqk_m3(m, c);
}

// Some primaries are imaginary colours with a negative y, which is valid here. A y of zero is not,
// because npm divides by it.
const double kGamutXY[OQ_GAMUT_COUNT][8] = {
    {0.64, 0.33, 0.3, 0.6, 0.15, 0.06, 0.3127, 0.329},
    {0.708, 0.292, 0.17, 0.797, 0.131, 0.046, 0.3127, 0.329},
    {0.73, 0.28, 0.14, 0.855, 0.1, -0.05, 0.3127, 0.329},
    {0.766, 0.275, 0.225, 0.8, 0.089, -0.087, 0.3127, 0.329},
    {0.684, 0.313, 0.221, 0.848, 0.0861, -0.102, 0.3127, 0.329},
    {0.7347, 0.2653, 0.1424, 0.8576, 0.0991, -0.0308, 0.3127, 0.329},
    {0.780308, 0.304253, 0.121595, 1.493994, 0.095612, -0.084589, 0.3127, 0.329},
    {0.74, 0.27, 0.17, 1.14, 0.08, -0.1, 0.3127, 0.329},
    {0.73, 0.28, 0.165, 0.84, 0.1, -0.03, 0.3127, 0.329},
    {0.7177215, 0.3171181, 0.228041, 0.861569, 0.1005841, -0.0820452, 0.312717, 0.3290312},
    {0.71, 0.31, 0.21, 0.88, 0.09, -0.08, 0.3127, 0.329},
    {0.8, 0.313, 0.1682, 0.9877, 0.079, -0.1155, 0.3127, 0.329},
};

namespace {

// Normalised primary matrix: RGB of gamut g to XYZ.
void npm(int g, double n[9])
{
    // Starts with each primary at luminance 1, then finds the scales that make equal RGB give the
    // white point.
    const double *xy = kGamutXY[g];
    double p[9];  // columns: the primaries' XYZ
    for (int c = 0; c < 3; c++) {
        const double x = xy[2 * c], y = xy[2 * c + 1];
        // XYZ for luminance 1: red at (0.64, 0.33) gives about 1.939, 1 and 0.091.
        p[0 * 3 + c] = x / y;
        p[1 * 3 + c] = 1.0;
        p[2 * 3 + c] = (1.0 - x - y) / y;
    }
    // The white point in the same form; (0.3127, 0.329) gives about 0.950, 1 and 1.089.
    const double w[3] = {xy[6] / xy[7], 1.0, (1.0 - xy[6] - xy[7]) / xy[7]};
    // Solve p * s = w for the column scales s (Cramer's rule).
    const double det = p[0] * (p[4] * p[8] - p[5] * p[7]) - p[1] * (p[3] * p[8] - p[5] * p[6]) +
                       p[2] * (p[3] * p[7] - p[4] * p[6]);
    double s[3];
    for (int c = 0; c < 3; c++) {
        double q[9];
        // Cramer's rule swaps column c for the white vector, so each pass needs a fresh copy of p.
        memcpy(q, p, sizeof q);
        for (int r = 0; r < 3; r++)
            q[r * 3 + c] = w[r];
        s[c] = (q[0] * (q[4] * q[8] - q[5] * q[7]) - q[1] * (q[3] * q[8] - q[5] * q[6]) +
                q[2] * (q[3] * q[7] - q[4] * q[6])) /
               det;
    }
    // After scaling, the three columns add up to the white point, so RGB (1, 1, 1) maps to it
    // exactly, apart from rounding.
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            n[r * 3 + c] = p[r * 3 + c] * s[c];
}

// Divides the cofactors by the determinant, which must not be zero. The arrays must not overlap,
// since m[0] is still needed after o[0] is written.
void inverse3(const double m[9], double o[9])
{
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    const double id = 1.0 / det;
    o[0] = (m[4] * m[8] - m[5] * m[7]) * id;
    o[1] = (m[2] * m[7] - m[1] * m[8]) * id;
    o[2] = (m[1] * m[5] - m[2] * m[4]) * id;
    o[3] = (m[5] * m[6] - m[3] * m[8]) * id;
    o[4] = (m[0] * m[8] - m[2] * m[6]) * id;
    o[5] = (m[2] * m[3] - m[0] * m[5]) * id;
    o[6] = (m[3] * m[7] - m[4] * m[6]) * id;
    o[7] = (m[1] * m[6] - m[0] * m[7]) * id;
    o[8] = (m[0] * m[4] - m[1] * m[3]) * id;
}

}  // namespace

// Goes from the source gamut to XYZ and on to the target. When both share a white point, each row
// sums to about 1 and neutral colours stay neutral.
void oq_gamut_matrix(int from, int to, float out[12])
{
    if (from < 0 || from >= OQ_GAMUT_COUNT)
        from = 0;
    if (to < 0 || to >= OQ_GAMUT_COUNT)
        to = 0;
    double a[9], b[9], bi[9];
    npm(from, a);
    npm(to, b);
    inverse3(b, bi);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++) {
            double v = 0;
            for (int k = 0; k < 3; k++)
                v += bi[r * 3 + k] * a[k * 3 + c];
            // The work is done in double and rounded to float once, at the end.
            out[r * 3 + c] = (float)v;
        }
    out[9] = out[10] = out[11] = 0.0f;
}
