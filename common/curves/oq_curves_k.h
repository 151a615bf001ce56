/* Camera transfer curves in the common subset of C and the Metal Shading
 * Language: the sixteen curves by number (0 "Linear" .. 15 "DJI D-Log"),
 * code value to scene linear (oqk_dec) and back (oqk_enc), 0.18 being mid
 * grey.  All arithmetic in 32-bit floats; a curve number outside 0..15 passes
 * the value through both ways.
 *
 * This block is shared: the lens and atmosphere kernel texts include it after
 * the kernel prelude (which gives FN and the nr_ math names), and the host
 * build of the curves (oq_curves.cpp) compiles the very same text. */
#ifndef OQK_CURVES_K_H
#define OQK_CURVES_K_H

FN float oqk_luma(float r, float g, float b)
{
    return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

FN float oqk_log10(float u)
{
    return nr_log2(u) * 0.30102999566f;
}

FN float oqk_pow10(float u)
{
    return nr_exp2(u * 3.32192809489f);
}

FN float oqk_ln(float u)
{
    return nr_log2(u) * 0.69314718056f;
}

FN float oqk_cbrt(float u)
{
    return u >= 0.0f ? nr_pow(u, 1.0f / 3.0f) : -nr_pow(-u, 1.0f / 3.0f);
}

/* Curves 4 to 15. */
FN float oqk_dec_cam(float v, int curve)
{
    float u;
    switch (curve) {
    case 4: {
        float y = (1023.0f * v - 64.0f) / 876.0f;
        if (y >= 0.432699f * oqk_log10(0.037584f) + 0.646596f)
            u = oqk_pow10((y - 0.646596f) / 0.432699f) - 0.037584f;
        else
            u = (y - 0.030001222851889303f) / 5.0f;
        return u * 0.9f * 219.0f / 155.0f;
    }
    case 5:
        if (v > 0.149658f)
            return (oqk_pow10((v - 0.385537f) / 0.247190f) - 0.052272f) / 5.555556f;
        return (v - 0.092809f) / 5.367655f;
    case 6:
        if (v >= 0.0f)
            return (nr_exp2(14.0f * (v - 0.09286412512218964f) / 0.9071358748778103f + 6.0f) -
                    64.0f) /
                   2231.8263090676883f;
        return v * 0.1135972086105891f - 0.01805699611991131f;
    case 7:
        if (v < 0.0f)
            return v / 15.1927f - 0.01f;
        return (oqk_pow10(v / 0.224282f) - 1.0f) / 155.975327f - 0.01f;
    case 8:
        if (v < 0.092864125f)
            u = -(oqk_pow10((0.092864125f - v) / 0.24136077f) - 1.0f) / 87.09937546f;
        else
            u = (oqk_pow10((v - 0.092864125f) / 0.24136077f) - 1.0f) / 87.09937546f;
        return 0.9f * u;
    case 9:
        if (v < 0.097465473f)
            u = -(oqk_pow10((0.12783901f - v) / 0.36726845f) - 1.0f) / 14.98325f;
        else if (v <= 0.15277891f)
            u = (v - 0.12512219f) / 1.9754798f;
        else
            u = (oqk_pow10((v - 0.12240537f) / 0.36726845f) - 1.0f) / 14.98325f;
        return 0.9f * u;
    case 10:
        if (v < 0.181f)
            return (v - 0.125f) / 5.6f;
        return oqk_pow10((v - 0.598206f) / 0.241514f) - 0.00873f;
    case 11:
        if (v < 8.283605932402494f * 0.005f + 0.09246575342465753f)
            return (v - 0.09246575342465753f) / 8.283605932402494f;
        return nr_exp((v - 0.5300133392291939f) / 0.08692876065491224f) - 0.005494072432257808f;
    case 12: {
        float p = 47.28711236f * (0.01f + 0.05641088f) * (0.01f + 0.05641088f);
        if (v >= p)
            return nr_exp2((v - 0.69336945f) / 0.08550479f) - 0.00964052f;
        if (v >= 0.0f)
            return nr_sqrt(v / 47.28711236f) - 0.05641088f;
        return -0.05641088f;
    }
    case 13:
        if (v < (150.0f / 1023.0f) * oqk_ln(0.328f) + 619.0f / 1023.0f) {
            float q = v / (650.0f / 1023.0f);
            return q * q * q - 0.0075f;
        }
        return nr_exp((v - 619.0f / 1023.0f) / (150.0f / 1023.0f));
    case 14:
        if (v < 0.100686685370811f)
            return (v - 0.092864f) / 8.799461f;
        return (oqk_pow10((v - 0.384316f) / 0.245281f) - 0.064829f) / 5.555556f;
    case 15:
        if (v <= 6.025f * 0.0078f + 0.0929f)
            return (v - 0.0929f) / 6.025f;
        return (oqk_pow10((v - 0.584555f) / 0.256663f) - 0.0108f) / 0.9892f;
    default:
        return v;
    }
}

FN float oqk_enc_cam(float x, int curve)
{
    float t;
    float y;
    switch (curve) {
    case 4:
        t = x * 155.0f / 219.0f / 0.9f;
        if (t >= 0.0f)
            y = 0.432699f * oqk_log10(t + 0.037584f) + 0.646596f;
        else
            y = 5.0f * t + 0.030001222851889303f;
        return (876.0f * y + 64.0f) / 1023.0f;
    case 5:
        if (x > 0.010591f)
            return 0.247190f * oqk_log10(5.555556f * x + 0.052272f) + 0.385537f;
        return 5.367655f * x + 0.092809f;
    case 6:
        if (x >= -0.01805699611991131f)
            return (nr_log2(2231.8263090676883f * x + 64.0f) - 6.0f) / 14.0f *
                       0.9071358748778103f +
                   0.09286412512218964f;
        return (x + 0.01805699611991131f) / 0.1135972086105891f;
    case 7:
        t = x + 0.01f;
        if (t < 0.0f)
            return 15.1927f * t;
        return 0.224282f * oqk_log10(155.975327f * t + 1.0f);
    case 8:
        t = x / 0.9f;
        if (t < 0.0f)
            return -(0.24136077f * oqk_log10(-87.09937546f * t + 1.0f) - 0.092864125f);
        return 0.24136077f * oqk_log10(87.09937546f * t + 1.0f) + 0.092864125f;
    case 9:
        t = x / 0.9f;
        if (t < -0.014f)
            return -0.36726845f * oqk_log10(-14.98325f * t + 1.0f) + 0.12783901f;
        if (t <= 0.014f)
            return 1.9754798f * t + 0.12512219f;
        return 0.36726845f * oqk_log10(14.98325f * t + 1.0f) + 0.12240537f;
    case 10:
        if (x < 0.01f)
            return 5.6f * x + 0.125f;
        return 0.241514f * oqk_log10(x + 0.00873f) + 0.598206f;
    case 11:
        if (x < 0.005f)
            return 8.283605932402494f * x + 0.09246575342465753f;
        return 0.08692876065491224f * oqk_ln(x + 0.005494072432257808f) + 0.5300133392291939f;
    case 12:
        if (x >= 0.01f)
            return 0.08550479f * nr_log2(x + 0.00964052f) + 0.69336945f;
        if (x >= -0.05641088f)
            return 47.28711236f * (x + 0.05641088f) * (x + 0.05641088f);
        return 0.0f;
    case 13:
        if (x < 0.328f)
            return (650.0f / 1023.0f) * oqk_cbrt(x + 0.0075f);
        return (150.0f / 1023.0f) * oqk_ln(x) + 619.0f / 1023.0f;
    case 14:
        if (x < 0.000889f)
            return 8.799461f * x + 0.092864f;
        return 0.245281f * oqk_log10(5.555556f * x + 0.064829f) + 0.384316f;
    case 15:
        if (x <= 0.0078f)
            return 6.025f * x + 0.0929f;
        return 0.256663f * oqk_log10(0.9892f * x + 0.0108f) + 0.584555f;
    default:
        return x;
    }
}

/* The largest finite float: a decode is cut there, so that a code value far
 * above white never becomes an infinity (a NaN stays a NaN). */
#define OQK_LIN_MAX 3.40282347e38f

FN float oqk_cut(float x)
{
    return x > OQK_LIN_MAX ? OQK_LIN_MAX : (x < -OQK_LIN_MAX ? -OQK_LIN_MAX : x);
}

/* Code value to scene linear. */
FN float oqk_dec(float v, int curve)
{
    if (curve == 0)
        return v;
    if (curve == 1)
        return v > 0.0f ? oqk_cut(nr_pow(v, 2.4f)) : v;
    if (curve == 2) {
        if (v <= 0.02740668f)
            return v / 10.44426855f;
        return oqk_cut(nr_exp2(v / 0.07329248f - 7.0f) - 0.0075f);
    }
    if (curve == 3) {
        float c = 1023.0f * v;
        if (c >= 171.2102946929f)
            return oqk_cut(nr_exp2((c - 420.0f) / 261.5f * 3.3219280949f) * 0.19f - 0.01f);
        return (c - 95.0f) * 0.01125f / (171.2102946929f - 95.0f);
    }
    if (curve >= 4 && curve <= 15)
        return oqk_cut(oqk_dec_cam(v, curve));
    return v;
}

/* Scene linear to code value. */
FN float oqk_enc(float x, int curve)
{
    if (curve == 0)
        return x;
    if (curve == 1)
        return x > 0.0f ? nr_pow(x, 1.0f / 2.4f) : x;
    if (curve == 2) {
        if (x <= 0.00262409f)
            return x * 10.44426855f;
        return (nr_log2(x + 0.0075f) + 7.0f) * 0.07329248f;
    }
    if (curve == 3) {
        if (x >= 0.01125f)
            return (420.0f + nr_log2((x + 0.01f) / 0.19f) * 0.30102999566f * 261.5f) / 1023.0f;
        return (x * (171.2102946929f - 95.0f) / 0.01125f + 95.0f) / 1023.0f;
    }
    if (curve >= 4 && curve <= 15)
        return oqk_enc_cam(x, curve);
    return x;
}

/* Highlight expansion of a luminance l above the start t with strength K, and
 * its inverse (exactly 8 Newton steps).  The expansion takes u / (1 + u)
 * first, so a large u does not overflow on its square. */
FN float oqk_expand(float l, float t, float K)
{
    float u = l - t;
    if (u <= 0.0f || K <= 0.0f)
        return l;
    return l + K * u * (u / (1.0f + u));
}

FN float oqk_compress(float e, float t, float K)
{
    float r = e - t;
    if (r <= 0.0f || K <= 0.0f)
        return e;
    float x = nr_sqrt(r / K);
    if (x > r)
        x = r;
    for (int i = 0; i < 8; i++) {
        float d = 1.0f + x;
        float f = x + K * x * x / d - r;
        float fp = 1.0f + K * (x * x + 2.0f * x) / (d * d);
        x = x - f / fp;
        x = nr_fmax(x, 0.0f);
    }
    return t + x;
}

/* 3 x 3 matrix (row-major in m[0..8]) times a colour, in place. */
FN void oqk_m3(CST const float *m, THR float *c)
{
    float r = c[0], g = c[1], b = c[2];
    c[0] = m[0] * r + m[1] * g + m[2] * b;
    c[1] = m[3] * r + m[4] * g + m[5] * b;
    c[2] = m[6] * r + m[7] * g + m[8] * b;
}

#endif /* OQK_CURVES_K_H */
