/* Screen kernels, display functions: the procedural housing (body, trim,
 * controls and cabinet sides under one light model), the screen emission
 * of every display kind and the surface stage that follows it.  Part of the
 * screen family of the kernel text (common subset of C and Metal). */
#ifndef SQ_DISPLAY_H
#define SQ_DISPLAY_H

#include "sq_kfuncs.h"

/* The six signal buffers every display function takes: displayed linear
 * signal, after the beam spot, encoded signal, edge alpha, previous raw
 * signal, avg header (+ plate planes). */
#define SQB_ARGS                                                                       \
    DEV const float *lin, DEV const float *linh, DEV const float *enc, DEV const float *edge, \
        DEV const float *rawp, DEV const float *avg
/* Passes the six buffers on under the names that SQB_ARGS declares, in the same order. It
   therefore works only where those names are in scope, and a change to one list must be made in
   the other. */
#define SQB lin, linh, enc, edge, rawp, avg

FN float sq_dot3(float ax, float ay, float az, float bx, float by, float bz)
{
    return ax * bx + ay * by + az * bz;
}

/* Normalises v in place (a zero vector stays zero). */
FN void sq_norm3(THR float *v)
{
    float l = nr_sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (l > 0.0f) {
        v[0] /= l;
        v[1] /= l;
        v[2] /= l;
    }
}

/* ================================================================ housing */

FN float fbm3(float x, float y, int s)
{
    /* The octave weights 0.5, 0.25 and 0.125 add up to 0.875, so the final division brings the sum
       back to the range of a single vnoise call. A fourth octave would need a new divisor. */
    float v = 0.0f, amp = 0.5f;
    for (int o = 0; o < 3; o++) {
        /* The seed is stepped in unsigned arithmetic so that a large s wraps instead of
           overflowing a signed int. */
        v += amp * vnoise(x, y, (int)((NR_U32)s + 17u * (NR_U32)o));
        x *= 2.07f;
        y *= 2.07f;
        amp *= 0.5f;
    }
    return v / 0.875f;
}

/* Distance to the glass opening's outline (negative inside), in housing
 * coordinates (screen heights from the opening's centre). */
FN float glass_sdf(GCST const SQG *g, float hx, float hy)
{
    float A = g->asp;
    float x = hx, y = hy;
    /* The bow shrinks the point instead of growing the box. At hy = 0 the x factor is (A/2) / (A/2
       + edge_bow), so the outline is reached at hx = A/2 + edge_bow; at hy = 0.5 the factor is 1
       and that edge stays put. The result is then only roughly a distance. Material 0 ignores the
       bow. */
    if (g->imat > 0 && g->edge_bow > 0.0f) {
        float nx = hx / (A * 0.5f), ny = 2.0f * hy;
        x = hx * (A * 0.5f) / (A * 0.5f + g->edge_bow * sq_sat(1.0f - ny * ny));
        y = hy * 0.5f / (0.5f + g->edge_bow * sq_sat(1.0f - nx * nx));
    }
    return sdrr(x, y, A * 0.5f, 0.5f, g->glass_radius);
}

/* Material m: roughness, F0, metal, anisotropy. */
FN void hz_mat(int m, THR float *o)
{
    /* These defaults stand for material 0 and any unlisted number; the branches below overwrite
       just the entries that differ. Material 5 is the one metal. */
    o[0] = 0.40f;
    o[1] = 0.04f;
    o[2] = 0.0f;
    o[3] = 0.0f;
    if (m == 1)
        o[0] = 0.42f;
    else if (m == 2) {
        o[0] = 0.15f;
        o[1] = 0.045f;
    } else if (m == 3) {
        o[0] = 0.78f;
        o[1] = 0.03f;
    } else if (m == 4)
        o[0] = 0.28f;
    else if (m == 5) {
        o[0] = 0.26f;
        o[2] = 1.0f;
        o[3] = 0.8f;
    } else if (m == 6) {
        o[0] = 0.22f;
        o[1] = 0.05f;
    } else if (m == 7) {
        o[0] = 0.055f;
        o[1] = 0.05f;
    } else if (m == 8)
        o[0] = 0.36f;
}

FN float hz_rough(GCST const SQG *g, float base)
{
    /* A housing_rough of 0.5 keeps the material's own roughness (0.4 + 0.6 = 1), 0 gives 0.4 times
       and 1 gives 1.6 times, before the clamp. */
    return nr_clampf(base * (0.4f + 1.2f * g->housing_rough), 0.03f, 1.0f);
}

/* The material's pattern at surface point (x, y): multiplies the albedo and
 * adds the micro-relief slopes to bx, by. */
FN void hz_surface(GCST const SQG *g, int m, float x, float y, THR float *alb, THR float *bx, THR float *by)
{
    /* The texture scale multiplies the coordinates, so a larger housing_texs gives a finer
       pattern. A material without a branch keeps k = 1 and zero slopes. The slopes are added to
       *bx and *by, so the caller must have set both beforehand. */
    float ts = g->housing_texs;
    float u = x * ts, v = y * ts;
    float k = 1.0f, sx = 0.0f, sy = 0.0f;
    if (m == 1 || m == 3) {
        float f = m == 1 ? 340.0f : 520.0f, am = m == 1 ? 0.030f : 0.045f;
        sx = am * (vnoise(u * f, v * f, 3) - 0.5f);
        /* Another seed and an offset make the y slope independent of the x slope; equal noise
           would tilt the relief along one diagonal. */
        sy = am * (vnoise(u * f + 17.0f, v * f, 4) - 0.5f);
        k = 0.965f + 0.07f * fbm3(18.0f * u, 18.0f * v, 5) +
            0.02f * (h2(sq_f2i(2400.0f * u), sq_f2i(2400.0f * v), 6) - 0.5f);
    } else if (m == 2 || m == 6) {
        float am = m == 2 ? 0.010f : 0.016f;
        sx = am * (vnoise(150.0f * u, 150.0f * v, 7) - 0.5f);
        sy = am * (vnoise(150.0f * u + 9.0f, 150.0f * v, 8) - 0.5f);
        k = 0.985f + 0.03f * fbm3(9.0f * u, 9.0f * v, 9);
    } else if (m == 4) {
        /* The same warp bends both the broad bands and the fine lines in fl, so the two stay
           aligned. */
        float warp = fbm3(1.1f * u, 4.5f * v, 41);
        float sb = 0.5f + 0.5f * nr_sin(6.2831853f * (15.0f * v + 2.4f * warp + 0.6f * fbm3(0.35f * u, 0.9f * v, 42)));
        /* Squaring narrows the peaks. Where band is 1 the first factor of k is 0.70, where it is 0
           it is 1.12, so the bands are the darker parts, and the red and blue factors below make
           them warmer too. */
        float band = sb * sb;
        float fl = vnoise(7.0f * u, 300.0f * v + 30.0f * warp, 43);
        float pore = sq_smooth(0.74f, 0.86f, vnoise(55.0f * u, 700.0f * v, 44));
        k = (0.70f + 0.42f * (1.0f - band)) * (0.90f + 0.2f * fl) * (1.0f - 0.30f * pore);
        sy = 0.012f * (fl - 0.5f) - 0.01f * pore;
        alb[0] *= 1.0f + 0.06f * band;
        alb[2] *= 1.0f - 0.08f * band;
    } else if (m == 5) {
        /* The noise runs slowly in u and very fast in v, which draws long streaks along x. Their
           height changes almost entirely across v, so only sy gets a slope. */
        float st = 0.6f * vnoise(5.0f * u, 1700.0f * v, 51) + 0.4f * vnoise(1.5f * u, 520.0f * v, 52);
        k = 0.92f + 0.16f * st;
        sy = 0.03f * (st - 0.5f);
    } else if (m == 7) {
        sx = 0.003f * (vnoise(60.0f * u, 60.0f * v, 71) - 0.5f);
        sy = 0.003f * (vnoise(60.0f * u, 60.0f * v, 72) - 0.5f);
    } else if (m == 8) {
        float mo = fbm3(3.5f * u, 3.5f * v, 61);
        float sp = fbm3(40.0f * u, 40.0f * v, 62);
        k = 0.82f + 0.30f * mo + 0.06f * (sp - 0.5f);
        alb[0] *= 1.0f + 0.05f * mo;
        alb[2] *= 1.0f - 0.10f * mo;
        sx = 0.02f * (vnoise(280.0f * u, 280.0f * v, 63) - 0.5f);
        sy = 0.02f * (vnoise(280.0f * u + 5.0f, 280.0f * v, 64) - 0.5f);
    }
    alb[0] *= k;
    alb[1] *= k;
    alb[2] *= k;
    *bx += sx;
    *by += sy;
}

/* Shaded colour of a housing point (px, py) with normal n (any length): a
 * soft box key light, a hemisphere fill from the room, an anisotropic
 * specular lobe, a room reflection and Schlick fresnel. */
FN void hz_light(GCST const SQG *g, float px, float py, float nx, float ny, float nz, THR const float *alb,
                 float rough, float f0, float metal, float aniso, float ao, THR float *out)
{
    /* The normal is copied and normalised here, so callers can pass plain slopes with z = 1. */
    float n[3] = {nx, ny, nz};
    sq_norm3(n);
    float D = 1.6f;
    float l[3] = {g->Lk[0] * D - px, g->Lk[1] * D - py, g->Lk[2] * D};
    /* The squared distance has to be taken before l is normalised, because the falloff needs the
       real length. At distance D the falloff is 1; at twice the squared distance it is 0.5. */
    float ld2 = l[0] * l[0] + l[1] * l[1] + l[2] * l[2];
    sq_norm3(l);
    float fall = D * D / nr_fmax(ld2, 1e-12f);
    /* The viewer is a fixed point 2.2 in front of the housing centre, so highlights do not depend
       on the Macro Camera. */
    float v[3] = {-px, -py, 2.2f};
    sq_norm3(v);
    float ndl = nr_fmax(sq_dot3(n[0], n[1], n[2], l[0], l[1], l[2]), 0.0f);
    /* The floor of 0.02 keeps the division by ndv in the specular lobe finite at grazing angles. */
    float ndv = nr_fmax(sq_dot3(n[0], n[1], n[2], v[0], v[1], v[2]), 0.02f);
    float room = 0.35f + 0.65f * nr_fmin(g->bg_bright, 3.0f);
    /* y runs downward, so a negative n[1] faces up and receives more of the room fill. */
    float hemi = 0.62f + 0.38f * sq_sat(0.5f - 0.6f * n[1] + 0.2f * (n[2] - 1.0f));
    float key = g->housing_key * fall;
    float diffuse = (0.55f * room * hemi + 0.75f * key * ndl) * ao;
    float h[3] = {l[0] + v[0], l[1] + v[1], l[2] + v[2]};
    sq_norm3(h);
    float ndh = nr_fmax(sq_dot3(n[0], n[1], n[2], h[0], h[1], h[2]), 0.01f);
    /* What remains of the half vector after its part along n is removed. Divided by ndh, its
       length is the tangent of the angle between the two, which the exponent in e needs. */
    float dx = h[0] - n[0] * ndh, dy = h[1] - n[1] * ndh, dz = h[2] - n[2] * ndh;
    /* Anisotropy tightens the lobe in x and widens it in y. At aniso 0.8 the widths are 0.52 and
       3.4 times the roughness; at 0 they are equal. */
    float rx = rough * (1.0f - 0.6f * aniso), ry2 = rough * (1.0f + 3.0f * aniso);
    /* The added 0.0016 keeps both widths at 0.04 or more, so a very smooth material cannot divide
       by nearly zero. */
    float ax = nr_sqrt(rx * rx + 0.0016f), ay = nr_sqrt(ry2 * ry2 + 0.0016f);
    float e = (dx * dx / (ax * ax) + dy * dy / (ay * ay) + dz * dz / (ax * ax)) / (ndh * ndh);
    float lobe = nr_exp(-e) / (3.14159f * ax * ay * ndh * ndh * ndh * ndh) * 0.25f / ndv;
    /* The cap of 60 bounds the peak of a narrow lobe, and ndl removes the highlight from faces
       turned away from the key light. */
    float sk = key * nr_fmin(lobe, 60.0f) * ndl;
    /* The y part of the view direction mirrored about n. Negative values look up, where both
       environment formulas below are brighter. */
    float rfy = 2.0f * ndv * n[1] - v[1];
    float env;
    if (metal > 0.5f)
        env = room * (0.30f + 0.45f * sq_smooth(0.2f, -0.8f, rfy) + 0.1f * sq_sat(1.0f - 2.0f * nr_fabs(rfy)));
    else
        env = room * (0.05f + 0.16f * sq_smooth(0.1f, -0.75f, rfy) * (1.0f - 0.5f * rough)) * (1.0f - 0.55f * rough);
    float c1 = 1.0f - ndv;
    float c5 = c1 * c1 * c1 * c1 * c1;
    for (int q = 0; q < 3; q++) {
        /* A metal reflects in its own albedo colour and loses its diffuse part through (1 -
           metal); other materials reflect f0 equally in all three channels. */
        float F0q = metal > 0.5f ? alb[q] : f0;
        float F = F0q + (1.0f - F0q) * c5 * (1.0f - 0.7f * rough);
        /* Occlusion acts fully on the diffuse term, already inside diffuse, but leaves at least 35
           percent of the reflections. */
        out[q] = (1.0f - metal) * alb[q] * diffuse + F * (sk + env) * (0.35f + 0.65f * ao);
    }
}

/* Shaded front face of the body: trim ring or body with its rolled outer
 * edge, recess into the glass and parting seam, material relief, rim light
 * and the screen's own light on the bezel.  sg = glass_sdf, shs = distance to
 * the outer outline (ox, oy, bx, by), avg = the avg header. */
FN void hz_front(GCST const SQG *g, DEV const float *avg, float hx, float hy, float sg, float shs, float ox,
                 float oy, float bx, float by, THR float *out)
{
    float mat[4];
    hz_mat(g->imat, mat);
    float rough = hz_rough(g, mat[0]), f0 = mat[1], metal = mat[2], aniso = mat[3];
    const float eps = 0.0015f;
    /* Forward differences give the direction in which each distance grows. The caller's sg and shs
       serve as the base samples, so they must belong to this same (hx, hy), otherwise the slopes
       become huge. */
    float gix = (glass_sdf(g, hx + eps, hy) - sg) / eps, giy = (glass_sdf(g, hx, hy + eps) - sg) / eps;
    float gox = (sdrr(hx + eps - ox, hy - oy, bx, by, g->bezel_radius) - shs) / eps;
    float goy = (sdrr(hx - ox, hy + eps - oy, bx, by, g->bezel_radius) - shs) / eps;
    /* Both distances count inward into the bezel: dOut from the outer outline, dIn from the glass. */
    float dOut = -shs, dIn = sg, dep = g->housing_depth;
    float alb[3] = {g->bez[0], g->bez[1], g->bez[2]};
    float tw = nr_fmax(g->trim_w, 0.0f);
    float hgx, hgy, ao, ro = 0.008f + 0.05f * dep;
    int trim = tw > 0.0f && dIn < tw;
    if (trim) {
        /* c runs from -1 at the glass to 1 at the outer side of the ring, and the slope is that of
           a half circle, level at c = 0. Near the ends the floor and clamp stop it at 4, which
           halves to 2. */
        float t = dIn / tw, c = 2.0f * t - 1.0f;
        float sl = nr_clampf(-c / nr_sqrt(nr_fmax(1.0f - c * c, 0.02f)), -4.0f, 4.0f) * 0.5f;
        hgx = sl * gix;
        hgy = sl * giy;
        float tn = 0.94f + 0.1f * vnoise(12.0f * hx, 900.0f * hy, 81);
        /* The trim colour is converted from sRGB here, whereas g->bez is used as it is, as linear
           albedo. */
        alb[0] = sq_srgb2lin(g->trim_r) * tn;
        alb[1] = sq_srgb2lin(g->trim_g) * tn;
        alb[2] = sq_srgb2lin(g->trim_b) * tn;
        rough = 0.10f + 0.25f * g->housing_rough;
        f0 = 0.04f;
        metal = 1.0f;
        aniso = 0.0f;
        ao = 1.0f - g->housing_ao * 0.45f * nr_exp(-dIn / 0.003f);
    } else {
        /* The recess is measured from the outer side of the trim, so a wider ring pushes the bevel
           outward instead of covering it. */
        float dI = dIn - tw;
        float s1 = 0.0f, s2 = 0.0f, gr = 0.0f;
        if (dOut < ro) {
            /* t goes from 0 where the rolled edge begins to 1 at the outline. The slope follows a
               quarter circle and is capped at 6, since a true circle would become vertical there. */
            float t = 1.0f - dOut / ro;
            s1 = nr_fmin(t / nr_sqrt(nr_fmax(1.0f - t * t, 0.01f)), 6.0f);
        }
        float bi = nr_fmax(g->bezel_bevel, 0.004f) * (0.6f + dep);
        if (dI < bi) {
            float t = 1.0f - dI / bi;
            s2 = 1.6f * (0.35f + 0.9f * dep) * nr_pow(nr_fmax(t, 0.0f), 0.6f) * 0.55f;
        }
        if (g->seam > 0.0f) {
            float sd = ro + 0.012f + 0.01f * dep;
            /* The seam is a Gaussian groove placed just inside the rolled edge. z * ez is
               proportional to the derivative of that Gaussian, so the two walls tilt opposite ways
               and the bottom stays level; gr darkens it through ao. */
            float z = (dOut - sd) / 0.0016f;
            float ez = nr_exp(-z * z);
            gr = g->seam * ez;
            s1 += g->seam * 1.4f * z * ez;
        }
        /* Height gradient of the face: it drops toward the outer outline, hence the minus, and
           rises away from the glass. The light call negates it to obtain the normal. */
        hgx = -s1 * gox + s2 * gix;
        hgy = -s1 * goy + s2 * giy;
        ao = 1.0f - g->housing_ao * (0.55f * nr_exp(-dI / 0.010f) + 0.22f * nr_exp(-dOut / 0.005f) + 0.5f * gr);
        if (tw > 0.0f)
            ao *= 1.0f - g->housing_ao * 0.5f * nr_exp(-dI / 0.004f);
        /* Must follow the two assignments above, because the relief is added to hgx and hgy and
           would otherwise be overwritten. The trim ring skips it. */
        hz_surface(g, g->imat, hx, hy, alb, &hgx, &hgy);
    }
    hz_light(g, hx, hy, -hgx, -hgy, 1.0f, alb, rough, f0, metal, aniso, sq_sat(ao), out);
    if (!trim && g->housing_rim > 0.0f && dOut < 1.2f * ro) {
        float t = sq_sat(1.0f - dOut / (1.2f * ro));
        float dl = nr_fmax(-(gox * g->Lk[0] + goy * g->Lk[1]), 0.0f) + 0.15f;
        float rim = g->housing_rim * 0.035f * t * t * dl * (metal > 0.5f ? 1.6f : 1.0f) * (1.0f - 0.6f * rough);
        out[0] += rim;
        out[1] += rim;
        out[2] += rim;
    }
    if (g->bezel_glow > 0.0f) {
        /* Two reaches of the screen's light on the bezel: the wide one feeds the diffuse part, the
           short one a glossy part that fades as roughness rises. */
        float fall = nr_exp(-dIn / 0.028f), near = nr_exp(-dIn / 0.008f);
        /* The product is the slope away from the glass. A face that rises outward is turned toward
           the screen and catches more of its light. */
        float face = sq_sat(0.45f + 0.9f * 3.0f * (gix * hgx + giy * hgy));
        for (int q = 0; q < 3; q++)
            out[q] += g->bezel_glow * avg[q] *
                      (alb[q] * 0.55f * fall * face * (1.0f - 0.6f * metal) + 0.06f * near * (1.0f - rough));
    }
}

/* Knobs, push buttons or a speaker grille on the side panel or the chin,
 * applied to the shaded colour out. */
FN void hz_controls(GCST const SQG *g, float hx, float hy, THR float *out)
{
    /* The choice is rounded to an integer: 1 knobs, 2 push buttons, 3 grille, 4 knobs with grille;
       0 or less draws nothing. */
    int c = sq_f2i(g->controls + 0.5f);
    if (c <= 0)
        return;
    float A = g->asp;
    /* The controls go on the right panel once it is at least 0.22 wide, otherwise on the chin
       below the glass. Position, size and the grille layout all follow from this one test. */
    int side = g->bezel_r >= 0.22f;
    float px = side ? A * 0.5f + g->bezel_r * 0.5f : 0.0f;
    float py = side ? -0.33f : 0.5f + g->bezel_b * 0.5f;
    /* The knob radius follows the width of the chosen bezel up to a limit. A bezel of zero width
       gives kr = 0, and the return below then avoids the divisions by kr. */
    float kr = side ? nr_fmin(0.22f * g->bezel_r, 0.07f) : nr_fmin(0.22f * g->bezel_b, 0.035f);
    float Lx = g->Lk[0], Ly = g->Lk[1];
    if (kr <= 0.0f)
        return;
    if (c == 1 || c == 4) {
        for (int i = 0; i < 2; i++) {
            /* On the side panel the two knobs are stacked downward; on the chin the second sits to
               the left of the first. */
            float cx = side ? px : A * 0.5f - 0.10f - 2.8f * (float)i * kr;
            float cy = side ? py + 2.6f * (float)i * kr : py;
            float dx = hx - cx, dy = hy - cy, r = nr_sqrt(dx * dx + dy * dy);
            /* Outside the knob only its shadow is applied. The loop goes on afterwards, since the
               point may still lie on the other knob. */
            if (r > kr) {
                float sdx = dx - 0.35f * kr * Lx, sdy = dy - 0.35f * kr * Ly;
                float m = 1.0f - 0.6f * (1.0f - sq_smooth(0.9f * kr, 1.5f * kr, nr_sqrt(sdx * sdx + sdy * sdy)));
                out[0] *= m;
                out[1] *= m;
                out[2] *= m;
                continue;
            }
            float an = nr_atan2(dy, dx), t = r / kr;
            int cap = t < 0.72f;
            float base, lit, spec = 0.0f, pm = 1.0f;
            if (cap) {
                base = 0.050f + 0.02f * vnoise(2400.0f * r, 0.0f, 91 + i);
                lit = 1.0f + 0.25f * (-(dx * Lx + dy * Ly) / kr);
                float da = an - nr_atan2(Ly, Lx);
                spec = 0.10f * nr_exp(-8.0f * da * da) * t;
                /* The pointer mark is a thin line from the centre at 0.9 radians on the first knob
                   and 2.6 on the second. The sign test keeps one half of the line, so the mark
                   does not cross the whole cap. */
                float pang = 0.9f + 1.7f * (float)i;
                float cp = nr_cos(pang), sp = nr_sin(pang);
                if (dx * cp + dy * sp > 0.0f && nr_fabs(-dx * sp + dy * cp) < 0.05f * kr)
                    pm = 0.4f;
            } else {
                /* The rim ripples 40 times per turn. The count must be a whole number, or the
                   pattern would break where atan2 jumps from pi to -pi. */
                base = 0.020f * (0.75f + 0.5f * (0.5f + 0.5f * nr_sin(40.0f * an)));
                lit = 0.7f + 0.9f * sq_sat(-(dx * Lx + dy * Ly) / (r + 0.0001f));
            }
            /* Blends the knob into the panel over the outer 4 percent of its radius, which softens
               the edge. */
            float edge = sq_smooth(kr, 0.96f * kr, r);
            float val = (base * lit + spec) * pm;
            for (int q = 0; q < 3; q++)
                out[q] = sq_mix(out[q], val, edge);
        }
    }
    if (c == 2) {
        for (int i = 0; i < 5; i++) {
            float cx = -0.18f * A + 2.6f * (float)i * kr, cy = py;
            float d = sdrr(hx - cx, hy - cy, kr, 0.55f * kr, 0.33f * kr);
            if (d >= 0.25f * kr)
                continue;
            /* The shadow multiplies by 0.55 right at the button's outline and returns to 1 at a
               quarter of kr, where the test above stops drawing, so no step shows. */
            float shadow = d > 0.0f ? 1.0f - 0.45f * (1.0f - d / (0.25f * kr)) : 1.0f;
            float top = d <= 0.0f ? 1.0f + 0.6f * sq_sat(-(hy - cy) / (0.55f * kr) * -Ly) : 1.0f;
            float hl = (d > -0.0025f && d < 0.0f) ? 0.04f : 0.0f;
            float on = d <= 0.0f ? 0.9f * top : 1.0f;
            for (int q = 0; q < 3; q++)
                out[q] = out[q] * shadow * on + hl;
        }
    }
    if (c == 3 || c == 4) {
        float gcx, gcy, ghx, ghy, per;
        if (side) {
            gcx = px;
            /* The side grille fills the space from 3.9 kr below py down to 0.47. With bezel_r =
               0.22, kr is 0.0484, the top is about -0.141, the centre 0.164 and the half height
               0.306. The space for knobs is kept even when choice 3 draws none. */
            gcy = 0.5f * (py + 3.9f * kr + 0.47f);
            ghx = 0.34f * g->bezel_r;
            ghy = 0.5f * (0.47f - py - 3.9f * kr);
            per = 0.016f;
        } else {
            gcx = 0.0f;
            gcy = py;
            ghx = 0.22f * A;
            ghy = 0.28f * g->bezel_b;
            per = 0.012f;
        }
        if (ghx <= 0.0f || ghy <= 0.0f)
            return;
        float d = sdrr(hx - gcx, hy - gcy, ghx, ghy, 0.01f);
        if (d >= 0.005f)
            return;
        /* A frame 0.005 wide around the grille is only shaded; the slats start inside it. */
        if (d > 0.0f) {
            float t = d / 0.005f;
            float m = (0.55f + 0.45f * t) * (1.0f + 0.5f * sq_sat(-Ly) * (1.0f - t));
            out[0] *= m;
            out[1] *= m;
            out[2] *= m;
            return;
        }
        /* Each period is 62 percent slat and 38 percent gap. Within the slat cz goes from -1 at
           its top to 1 at its bottom and stands in for a rounded profile. */
        float f = sq_frac((hy - gcy) / per);
        if (f < 0.62f) {
            float cz = (f / 0.62f) * 2.0f - 1.0f;
            float lit = 0.75f + 0.5f * sq_sat(-cz * (-Ly) * 0.8f + 0.4f) - 0.2f * cz * cz;
            float hl = 0.03f * nr_exp(-(cz + 0.75f) * (cz + 0.75f) / 0.02f) * (0.5f + g->housing_rim);
            for (int q = 0; q < 3; q++)
                out[q] = out[q] * lit * 0.85f + hl;
        } else {
            float sh = 1.0f - 0.5f * nr_exp(d / 0.008f);
            for (int q = 0; q < 3; q++)
                out[q] = out[q] * 0.08f * sh;
        }
    }
}

/* 1 when the frame-plane point (x, y) lies on a visible cabinet side face,
 * with its shaded colour in out. */
FN int hz_side(GCST const SQG *g, float x, float y, THR float *out)
{
    float A = g->asp;
    for (int f = 0; f < 4; f++) {
        if (g->sideVis[f] == 0)
            continue;
        int o = 9 * f;
        /* Hs holds nine numbers per face, a projective map from the frame plane to face
           coordinates (s, t) in 0..1. The negated comparisons here and below also reject a
           non-number, and out stays untouched until a face has passed every test. */
        float w = g->Hs[o + 6] * x + g->Hs[o + 7] * y + g->Hs[o + 8];
        if (!(w > 1e-9f))
            continue;
        float s = (g->Hs[o] * x + g->Hs[o + 1] * y + g->Hs[o + 2]) / w;
        float t = (g->Hs[o + 3] * x + g->Hs[o + 4] * y + g->Hs[o + 5]) / w;
        if (!(s >= 0.0f && s <= 1.0f && t >= 0.0f && t <= 1.0f))
            continue;
        float elen = f < 2 ? 1.0f + g->bezel_t + g->bezel_b : A + g->bezel_l + g->bezel_r;
        /* The corner radius as a fraction of the face's length. Most of that stretch at either end
           is skipped, because the rounded corner leaves no flat side there. */
        float rc = g->bezel_radius / nr_fmax(elen, 0.1f);
        if (t < 0.8f * rc || t > 1.0f - 0.8f * rc)
            continue;
        float d = s * g->cab_depth;
        float alb[3] = {g->bez[0], g->bez[1], g->bez[2]};
        float sx = 0.0f, sy = 0.0f;
        /* The pattern coordinates are swapped between the two pairs of faces: depth runs along the
           pattern's x on faces 0 and 1, and along its y on 2 and 3. */
        if (f < 2)
            hz_surface(g, g->imat, d, 2.0f * t, alb, &sx, &sy);
        else
            hz_surface(g, g->imat, 2.0f * t, d, alb, &sx, &sy);
        float mat[4];
        hz_mat(g->imat, mat);
        float ao = 0.8f - 0.25f * s;
        float edge = nr_exp(-s * g->cab_depth / 0.006f) * g->housing_rim * 0.03f;
        /* Face 2 of a deep cabinet gets dark slots, 40 per unit of t. Between t = 0.2 and 0.8 that
           makes 24, each 30 percent of its period wide. */
        if (f == 2 && g->cab_depth > 0.35f && s > 0.45f && s < 0.85f && t > 0.2f && t < 0.8f) {
            float fr = sq_frac(40.0f * t);
            if (fr > 0.2f && fr < 0.5f)
                ao *= 0.45f;
        }
        hz_light(g, x - g->screen_cx, y - g->screen_cy, g->sideN[3 * f] + 0.3f * sx, g->sideN[3 * f + 1] + 0.3f * sy,
                 g->sideN[3 * f + 2], alb, hz_rough(g, mat[0]), mat[1], mat[2], mat[3], ao, out);
        out[0] += edge;
        out[1] += edge;
        out[2] += edge;
        return 1;
    }
    return 0;
}

/* ================================================================ surface stage */

/* Brightness factor of the raster row at height vi in this frame: flicker
 * and the rolling refresh bar. */
FN float temporal_gain(GCST const SQG *g, float vi)
{
    float gg = g->gflick;
    if (g->bar > 0.0f) {
        float ph = sq_frac(g->bar_phase + g->bar_speed * g->t);
        float w = g->bar_width;
        /* Wraps the distance to the nearest bar into -0.5..0.5, so a bar leaving one end enters at
           the other without a jump. For example 0.9 becomes frac(1.4) - 0.5 = -0.1. */
        float d = sq_frac(vi * g->bar_count - ph + 0.5f) - 0.5f;
        gg *= 1.0f - g->bar * 0.85f * nr_exp(-d * d / (2.0f * w * w));
        /* A narrower bright band accompanies the dark bar, centred 1.8 widths to its negative
           side. */
        float d2 = d + 1.8f * w, w2 = 0.35f * w;
        gg *= 1.0f + g->bar * 0.35f * nr_exp(-d2 * d2 / (2.0f * w2 * w2));
    }
    return gg;
}

/* What the physical surface sends out of the reconstructed picture e. */
FN void sq_surface(GCST const SQG *g, THR float *e, float ui, float vi, float fcell)
{
    float A = g->asp;
    /* The scaling steps come first and the added light later, so flicker and brightness leave the
       black level and the room's reflection unchanged. */
    float gain = temporal_gain(g, vi) * g->brightness;
    for (int k = 0; k < 3; k++)
        e[k] *= gain;
    if (g->hotspot > 0.0f || g->falloff > 0.0f) {
        float dx = (ui - 0.5f) * A, dy = vi - 0.5f;
        /* Scaled so that r2 is 0 at the centre and 1 in every corner, whatever the aspect. With
           hotspot 1 the centre gain is 1.9 / 1.35, about 1.41. */
        float r2 = (dx * dx + dy * dy) / (0.25f * (A * A + 1.0f));
        float gg = (1.0f - 0.45f * g->falloff * r2) * (1.0f + 0.9f * g->hotspot * nr_exp(-2.5f * r2)) /
                   (1.0f + 0.35f * g->hotspot);
        gg = nr_fmax(gg, 0.0f);
        for (int k = 0; k < 3; k++)
            e[k] *= gg;
    }
    if (g->wall_tex > 0.0f) {
        float m = 1.0f + g->wall_tex * (0.22f * (fbm(90.0f * ui * A, 90.0f * vi, 13) - 0.5f) +
                                        0.08f * (h2(sq_f2i(2400.0f * ui), sq_f2i(1400.0f * vi), 3) - 0.5f));
        for (int k = 0; k < 3; k++)
            e[k] *= m;
    }
    if (g->perforation > 0.0f) {
        float xx = ui * 900.0f * A, yy = vi * 900.0f;
        /* Every other row of holes is shifted by half a pitch. The fade fcell removes the pattern
           along with the cell mask. */
        float jx = (sq_floori(yy) & 1) ? 0.5f : 0.0f;
        float dx = sq_frac(xx + jx) - 0.5f, dy = sq_frac(yy) - 0.5f;
        float hole = 1.0f - sq_smooth(0.16f, 0.24f, nr_sqrt(dx * dx + dy * dy));
        float m = 1.0f - g->perforation * hole * 0.9f * fcell;
        for (int k = 0; k < 3; k++)
            e[k] *= m;
    }
    if (g->mask == SQ_MASK_APERTURE && g->mask_strength > 0.0f) {
        float d1 = vi - 0.31f, d2 = vi - 0.69f, s2 = 2.0f * 0.0011f * 0.0011f;
        float wire = 1.0f - 0.55f * (nr_exp(-d1 * d1 / s2) + nr_exp(-d2 * d2 / s2));
        for (int k = 0; k < 3; k++)
            e[k] *= wire;
    }
    if (g->vfd_mesh > 0.0f) {
        float xx = ui * 150.0f * A, yy = vi * 150.0f;
        float gx = nr_fabs(sq_frac(xx + 0.5f * (float)(sq_floori(yy) & 1)) - 0.5f);
        float gy = nr_fabs(sq_frac(yy) - 0.5f);
        float line = sq_smooth(0.40f, 0.47f, nr_fmax(gx, gy));
        float m = 1.0f - g->vfd_mesh * 0.45f * line * fcell;
        for (int k = 0; k < 3; k++)
            e[k] *= m;
        /* Three thin horizontal filaments at vi = 0.17, 0.50 and 0.83. Each dims the picture
           behind it by half and adds a faint reddish light of its own. */
        for (int f = 0; f < 3; f++) {
            float d = nr_fabs(vi - (0.17f + 0.33f * (float)f));
            float fl = nr_exp(-d * d / (2.0f * 0.0009f * 0.0009f));
            e[0] = e[0] * (1.0f - 0.5f * fl) + 0.06f * fl;
            e[1] = e[1] * (1.0f - 0.5f * fl) + 0.012f * fl;
            e[2] = e[2] * (1.0f - 0.5f * fl);
        }
    }
    e[0] += 0.92f * g->black_level + g->ambient * g->amb_r;
    e[1] += 0.97f * g->black_level + g->ambient * g->amb_g;
    e[2] += 1.1f * g->black_level + g->ambient * g->amb_b;
    if (g->bleed > 0.0f || g->ips_glow > 0.0f) {
        float xx = ui * A, yy = vi;
        float de = nr_fmin(nr_fmin(xx, A - xx), nr_fmin(yy, 1.0f - yy));
        float blot = fbm(7.0f * ui, 4.0f * vi, 21);
        /* Squaring the noise gathers the edge bleed into a few bright patches instead of an even
           border. */
        float bv = g->bleed * 0.045f * nr_exp(-de / 0.045f) * (0.25f + 1.5f * blot * blot);
        float cx = nr_fmin(xx, A - xx), cy = nr_fmin(yy, 1.0f - yy);
        float dc = nr_sqrt(cx * cx + cy * cy);
        float gv = g->ips_glow * 0.05f * (nr_exp(-dc / 0.22f) + 0.25f * nr_exp(-(1.0f - yy) / 0.12f));
        e[0] += bv + gv;
        e[1] += 0.97f * bv + 0.92f * gv;
        e[2] += 0.92f * bv + 0.86f * gv;
    }
    if (g->graticule > 0.0f) {
        /* Distance to the nearest of the lines ten to the width, in screen heights. At ui = 0.32,
           frac(3.7) - 0.5 = 0.2, which gives 0.02 A. Working in heights keeps both line directions
           equally thick. */
        float gx = nr_fabs(sq_frac(10.0f * ui + 0.5f) - 0.5f) * 0.1f * A;
        float gy = nr_fabs(sq_frac(8.0f * vi + 0.5f) - 0.5f) * 0.125f;
        float tx = nr_fabs(sq_frac(50.0f * ui + 0.5f) - 0.5f) * 0.02f * A;
        float ty = nr_fabs(sq_frac(40.0f * vi + 0.5f) - 0.5f) * 0.025f;
        float lw = 0.0016f;
        float line = nr_fmax(1.0f - sq_smooth(lw * 0.5f, lw, gx), 1.0f - sq_smooth(lw * 0.5f, lw, gy));
        /* The fine ticks, five to a division, are drawn only within 0.012 of the two centre axes. */
        if (nr_fabs(vi - 0.5f) < 0.012f)
            line = nr_fmax(line, 1.0f - sq_smooth(lw * 0.5f, lw, tx));
        if (nr_fabs(ui - 0.5f) * A < 0.012f)
            line = nr_fmax(line, 1.0f - sq_smooth(lw * 0.5f, lw, ty));
        float gl = line * g->graticule;
        e[0] = e[0] * (1.0f - 0.4f * gl) + gl * 0.05f;
        e[1] = e[1] * (1.0f - 0.4f * gl) + gl * 0.035f;
        e[2] = e[2] * (1.0f - 0.4f * gl) + gl * 0.02f;
    }
    for (int k = 0; k < 3; k++)
        e[k] = nr_fmax(e[k], 0.0f);
}

/* ================================================================ emission */

/* Cell (i, j) of a 3-channel signal buffer, clamped to the grid. */
FN DEV const float *cellp(GCST const SQG *g, DEV const float *buf, int i, int j)
{
    /* Cells are stored row by row with three floats each. The clamp repeats the border cells, so
       callers may ask for neighbours outside the grid. */
    return buf + (sq_ci(j, g->ry) * g->rx + sq_ci(i, g->rx)) * 3;
}

/* The signal of cell (i, j) seen at raster height vi (a twisted-nematic
 * panel shifts gamma and colour with the viewing angle). */
FN void cell_sig(GCST const SQG *g, SQB_ARGS, int i, int j, float vi, THR float *out)
{
    if (!(g->tn_shift > 0.0f)) {
        DEV const float *p = cellp(g, lin, i, j);
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
        return;
    }
    float tn = g->tn_shift;
    /* Gamma depends on the height here, so this path starts from the encoded signal and applies
       tint and white balance itself. With tn_shift 1 the exponent is 2.72 times gamma at vi = 0
       and 0.37 times at vi = 1, where blacks are also lifted by 0.12. */
    DEV const float *e = cellp(g, enc, i, j);
    float dv = 0.5f - vi;
    float gg = g->gamma * nr_exp(2.0f * tn * dv);
    float lift = nr_fmax(0.0f, -dv) * tn * 0.24f;
    float vt[3] = {1.0f - 0.16f * tn * dv, 1.0f - 0.04f * tn * nr_fabs(dv), 1.0f + 0.40f * tn * dv};
    float tint[3] = {g->tint_r * g->wb_r, g->tint_g * g->wb_g, g->tint_b * g->wb_b};
    for (int k = 0; k < 3; k++)
        out[k] = nr_pow(nr_fmax(e[k] * (1.0f - lift) + lift, 0.0f), gg) * vt[k] * tint[k];
}

FN float edge_at(GCST const SQG *g, DEV const float *edge, int i, int j)
{
    return edge[sq_ci(j, g->ry) * g->rx + sq_ci(i, g->rx)];
}

FN float edge_bilin(GCST const SQG *g, DEV const float *edge, float x, float y)
{
    /* Cell centres lie at half coordinates. x = 3.5 becomes 3.0 and reads cell 3 alone; x = 4.0
       mixes cells 3 and 4 equally. */
    x -= 0.5f;
    y -= 0.5f;
    float fx = nr_floor(x), fy = nr_floor(y);
    int ix = sq_f2i(fx), iy = sq_f2i(fy);
    float ax = x - fx, ay = y - fy;
    float a0 = sq_mix(edge_at(g, edge, ix, iy), edge_at(g, edge, ix + 1, iy), ax);
    float a1 = sq_mix(edge_at(g, edge, ix, iy + 1), edge_at(g, edge, ix + 1, iy + 1), ax);
    return sq_mix(a0, a1, ay);
}

/* m^e of a mask mean m and an exponent from mask_norm.  Both are fixed for a
 * frame, so a CPU build may define it to answer from values it worked out
 * once (the same powers). */
#ifndef SQ_MEAN_POW
#define SQ_MEAN_POW(g, m, e) nr_pow(m, e)
#endif

/* Energy-compensated mask factor of weight w with mean m and fade f. */
FN float sq_maskf(GCST const SQG *g, float w, float m, float f)
{
    /* Both ends of the mix have the same average, because w averages m. With m = 0.25 and
       mask_norm 1 they are 1 and 4w; with mask_norm 0 they are 0.25 and w. The picture therefore
       keeps its brightness as the mask fades out. */
    float mn = g->mask_norm;
    return sq_mix(SQ_MEAN_POW(g, m, 1.0f - mn), w * SQ_MEAN_POW(g, m, -mn), g->mask_strength * f);
}

/* Mean of an RGB triple, clamped to [0, 1] and taken to the 1/2.2 power. */
FN float sq_enc_mean(THR const float *s)
{
    return nr_pow(sq_sat((s[0] + s[1] + s[2]) / 3.0f), 1.0f / 2.2f);
}

FN void sq_emit_pentile(GCST const SQG *g, SQB_ARGS, float xs, float ys, float vi, float fcell, THR float *e)
{
    float fci = nr_floor(xs), fcj = nr_floor(ys);
    int ci = sq_f2i(fci), cj = sq_f2i(fcj);
    float gx = xs - fci - 0.5f, gy = ys - fcj - 0.5f;
    float sig[3];
    cell_sig(g, SQB, ci, cj, vi, sig);
    /* The parity is taken on unsigned values so that it stays right for negative indices. It turns
       the green ellipse 45 degrees one way or the other from cell to cell. */
    float rot = (((NR_U32)ci + (NR_U32)cj) & 1u) ? 1.0f : -1.0f;
    float a = (gx + rot * gy) * 0.7071f, b = (gx - rot * gy) * 0.7071f;
    float ea = a / 0.17f, eb = b / 0.11f;
    float gv = 1.0f - sq_smooth(0.75f, 1.0f, nr_sqrt(ea * ea + eb * eb));
    e[0] = 0.0f;
    e[1] = sig[1] * gv;
    e[2] = 0.0f;
    /* Red and blue sit on the cell corners, so the nearest corner is found by rounding. Even
       corners are red and odd ones blue, which gives each half as many sites as green. */
    float fii = nr_floor(xs + 0.5f), fjj = nr_floor(ys + 0.5f);
    int ii = sq_f2i(fii), jj = sq_f2i(fjj);
    float dx = xs - fii, dy = ys - fjj;
    float dv = 1.0f - sq_smooth(0.82f, 1.0f, (nr_fabs(dx) + nr_fabs(dy)) / 0.36f);
    if (dv > 0.0f) {
        int k = (((NR_U32)ii + (NR_U32)jj) & 1u) ? 2 : 0;
        float s[3], val = 0.0f;
        cell_sig(g, SQB, ii - 1, jj - 1, vi, s);
        val += s[k];
        cell_sig(g, SQB, ii, jj - 1, vi, s);
        val += s[k];
        cell_sig(g, SQB, ii - 1, jj, vi, s);
        val += s[k];
        cell_sig(g, SQB, ii, jj, vi, s);
        val += s[k];
        /* A corner site shows the average of the four cells that touch it. */
        e[k] += val * 0.25f * dv;
    }
    float mn = g->mask_norm;
    for (int k = 0; k < 3; k++) {
        float m = g->mean_cell[k];
        /* The same mix as in sq_maskf, written out because the faded end uses this cell's own
           signal while the masked end uses the corner average. */
        float flat = sig[k] * SQ_MEAN_POW(g, m, 1.0f - mn);
        e[k] = sq_mix(flat, e[k] * SQ_MEAN_POW(g, m, -mn), g->mask_strength * fcell);
    }
}

FN void sq_emit_beam(GCST const SQG *g, SQB_ARGS, float ui, float vi, float fphys, float fpp, THR float *e)
{
    int rx = g->rx, ry = g->ry;
    float smin = sq_mix(0.5f, g->beam_min, g->scanlines), smax = g->beam_max;
    float sy = vi * (float)ry - 0.5f;
    int j0 = sq_floori(sy);
    float conv = g->convergence;
    /* Red and blue are read half the convergence error to either side of green, and vjs adds a
       smaller vertical split. */
    float xk[3] = {ui * (float)rx - 0.5f + conv * 0.5f, ui * (float)rx - 0.5f, ui * (float)rx - 0.5f - conv * 0.5f};
    float vjs[3] = {0.12f * conv, 0.0f, -0.12f * conv};
    int il = g->interlace > 0.0f;
    /* Selects which rows, even or odd, belong to the current field. With anim at 0 the time term
       vanishes and the field setting alone decides. */
    NR_U32 fld = ((NR_U32)sq_f2i(g->field + 0.5f) + (NR_U32)sq_f2i(g->t * 59.94f + 0.5f) * (NR_U32)g->anim) & 1u;
    float tk[3] = {g->tint_r, g->tint_g, g->tint_b};
    e[0] = e[1] = e[2] = 0.0f;
    /* Only the four rows around the point add light. The wider beam_max is, the more of a row's
       tail this range cuts off. */
    for (int j = j0 - 1; j <= j0 + 2; j++) {
        if (j < 0 || j >= ry)
            continue;
        float wl = 1.0f;
        DEV const float *src = linh;
        /* Rows of the other field are dimmed and, when an earlier frame exists, taken from it, so
           moving edges show combing. */
        if (il && ((NR_U32)j & 1u) != fld) {
            wl = 1.0f - 0.55f * g->interlace;
            if (g->have_prev != 0)
                src = rawp;
        }
        for (int k = 0; k < 3; k++) {
            float fx = nr_floor(xk[k]);
            int ix = sq_f2i(fx);
            float ax = xk[k] - fx;
            float I = sq_mix(cellp(g, src, ix, j)[k], cellp(g, src, ix + 1, j)[k], ax) * wl;
            /* The tint is divided out so that the spot width follows the drive level and not the
               colour of the tube. A channel with almost no tint uses 1, which avoids dividing by
               zero. */
            float t = tk[k] <= 0.001f ? 1.0f : tk[k];
            float lvl = nr_sqrt(sq_sat(I / t));
            float sigma = sq_mix(smin, smax, lvl);
            float d = sy - (float)j - vjs[k];
            /* Dividing by sigma times the square root of 2 pi gives each row the same total light
               at any spot width: a brighter spot is wider, not overcounted. */
            e[k] += I * nr_exp(-d * d / (2.0f * sigma * sigma)) / (sigma * 2.5066283f);
        }
    }
    if (g->mask == SQ_MASK_CRT_TRIAD || g->mask == SQ_MASK_APERTURE || g->mask == SQ_MASK_SLOT) {
        float w[3];
        /* Dividing the vertical count by the aspect makes the mask pitch the same length in both
           directions. */
        mask_phys(g->mask, ui * g->mask_count, vi * g->mask_count / g->asp, g->mask_fill, g->mask_fill_y, fpp, w);
        for (int k = 0; k < 3; k++)
            e[k] *= sq_maskf(g, w[k], g->mean_phys[k], fphys);
    }
}

/* A CPU build may take the beam's exponentials in vector lanes: it then
 * defines SQ_EMIT_BEAM to its own form of sq_emit_beam. */
#ifndef SQ_EMIT_BEAM
#define SQ_EMIT_BEAM sq_emit_beam
#endif

FN void sq_emit_cells(GCST const SQG *g, SQB_ARGS, float xs, float ys, float vi, float fcell, float fpc,
                      THR float *e)
{
    float fi = nr_floor(xs), fj = nr_floor(ys);
    int i = sq_f2i(fi), j = sq_f2i(fj);
    float sig[3];
    cell_sig(g, SQB, i, j, vi, sig);
    if (g->convergence != 0.0f) {
        /* Red and blue are taken from whichever whole cell lies half the error to either side. At
           xs = 10.7 with convergence 1, red reads cell 11 while green and blue read cell 10. */
        float c = g->convergence * 0.5f, s[3];
        cell_sig(g, SQB, sq_floori(xs + c), j, vi, s);
        sig[0] = s[0];
        cell_sig(g, SQB, sq_floori(xs - c), j, vi, s);
        sig[2] = s[2];
    }
    float w[3];
    mask_cell(g->mask, xs - fi, ys - fj, g->mask_fill, g->mask_fill_y, fpc, w);
    float gm = 1.0f;
    if (g->module_size >= 1.0f) {
        int ms = sq_f2i(g->module_size);
        float fms = (float)ms;
        /* Hashing the module index gives all cells of one module the same gain, so panels differ
           as units. The seam below covers the first 0.6 cell of a module in each direction. */
        int mi = sq_f2i(nr_floor(fi / fms)), mj = sq_f2i(nr_floor(fj / fms));
        gm *= 1.0f + g->module_var * 0.16f * (h2(mi, mj, 77) - 0.5f);
        if (sq_frac(xs / fms) < 0.6f / fms || sq_frac(ys / fms) < 0.6f / fms)
            gm *= 1.0f - 0.5f * fcell;
    }
    if (g->diode_var > 0.0f)
        gm *= 1.0f + g->diode_var * 0.3f * (h2(i, j, 31) - 0.5f);
    for (int k = 0; k < 3; k++)
        e[k] = sig[k] * gm * sq_maskf(g, w[k], g->mean_cell[k], fcell);
}

/* Light the display surface sends out at raster point (ui, vi), never
 * negative.  fcell, fphys: fades of the cell and physical masks; fpc, fpp:
 * mask footprints in cells and pitches. */
FN void screen_emit(GCST const SQG *g, SQB_ARGS, float ui, float vi, float fcell, float fphys, float fpc, float fpp,
                    THR float *out)
{
    float xs = ui * (float)g->rx, ys = vi * (float)g->ry;
    /* Choices 1 and 2 return early and skip sq_surface: their light is ambient light off the page,
       so gain, flicker, black level and glow do not apply. Any other value goes on to the emitting
       kinds. */
    int refl = sq_f2i(g->reflective + 0.5f);
    float paper[3] = {g->amb_r, g->amb_g, g->amb_b};
    float ink[3] = {g->ink_r, g->ink_g, g->ink_b};
    if (refl == 1) {
        /* e-ink: the page only reflects room light */
        float sig[3];
        cell_sig(g, SQB, sq_floori(xs), sq_floori(ys), vi, sig);
        float yv = sq_enc_mean(sig);
        float grain = 0.92f + 0.08f * vnoise(2.3f * xs, 2.3f * ys, 41) +
                      0.04f * (h2(sq_f2i(3000.0f * ui), sq_f2i(3000.0f * vi), 5) - 0.5f);
        float t = sq_srgb2lin(yv);
        for (int k = 0; k < 3; k++)
            out[k] = nr_fmax(g->ambient * sq_mix(ink[k], paper[k] * grain, t), 0.0f);
        return;
    }
    if (refl == 2) {
        /* reflective LCD: dark segments over a reflector, with their shadow */
        float fi = nr_floor(xs), fj = nr_floor(ys), sig[3], w[3];
        cell_sig(g, SQB, sq_f2i(fi), sq_f2i(fj), vi, sig);
        /* How dark the segment is: a black cell gives 1 and full ink, a white cell gives 0 and
           leaves the reflector bare. */
        float dk = 1.0f - sq_enc_mean(sig);
        mask_cell(SQ_MASK_DOT_LCD, xs - fi, ys - fj, g->mask_fill, g->mask_fill_y, fpc, w);
        float cov = sq_mix(1.0f, w[0], fcell * g->mask_strength);
        /* The picture is read again 0.22 cells to the left and 0.28 back in row order, which makes
           the segments' shadow fall the opposite way on the reflector. */
        float sx = xs - 0.22f, sy = ys - 0.28f;
        float fsi = nr_floor(sx), fsj = nr_floor(sy);
        cell_sig(g, SQB, sq_f2i(fsi), sq_f2i(fsj), vi, sig);
        float dk2 = 1.0f - sq_enc_mean(sig);
        mask_cell(SQ_MASK_DOT_LCD, sx - fsi, sy - fsj, g->mask_fill, g->mask_fill_y, fpc, w);
        float shadow = dk2 * sq_mix(1.0f, w[0], fcell) * 0.45f * fcell;
        float grain = 0.95f + 0.05f * vnoise(900.0f * ui, 700.0f * vi, 7);
        for (int k = 0; k < 3; k++)
            out[k] = nr_fmax(g->ambient * sq_mix(paper[k] * grain * (1.0f - shadow), ink[k], dk * cov), 0.0f);
        return;
    }
    /* irecon picks the reconstruction: 1 scanning beam, 2 smooth interpolation, anything else
       discrete cells. Every one of them leaves its result in out for the surface stage. */
    if (g->irecon == 1) {
        SQ_EMIT_BEAM(g, SQB, ui, vi, fphys, fpp, out);
    } else if (g->irecon == 2) {
        if (g->edge_mode > 1.5f) {
            /* neon: a coloured glass tube with a whiter core */
            float v = edge_bilin(g, edge, xs, ys), col[3];
            bilin(g, lin, xs, ys, col);
            /* The thresholds on the blurred edge value nest the parts: the tube begins at 0.30,
               the whiter core at 0.72, and the halo follows v itself beyond the glass. */
            float tube = sq_smooth(0.30f, 0.62f, v), core = sq_smooth(0.72f, 0.98f, v), halo = 0.18f * v;
            for (int k = 0; k < 3; k++)
                out[k] = col[k] * (1.6f * tube + halo) + 1.4f * core * (0.45f + 0.55f * col[k]);
        } else {
            bilin(g, lin, xs, ys, out);
        }
        if (g->mask == SQ_MASK_SCREEN_DOOR) {
            float w[3];
            mask_cell(g->mask, sq_frac(xs), sq_frac(ys), g->mask_fill, g->mask_fill_y, fpc, w);
            /* One factor from the first channel serves all three, so the grid darkens the picture
               without colouring it. */
            float m = sq_maskf(g, w[0], g->mean_cell[0], fcell);
            for (int k = 0; k < 3; k++)
                out[k] *= m;
        }
    } else if (g->mask == SQ_MASK_PENTILE) {
        sq_emit_pentile(g, SQB, xs, ys, vi, fcell, out);
    } else {
        sq_emit_cells(g, SQB, xs, ys, vi, fcell, fpc, out);
    }
    /* Comes last because it adds black level and reflected light, which a mask applied afterwards
       would wrongly dim, and because it clamps the result to zero or more. */
    sq_surface(g, out, ui, vi, fcell);
}

#endif /* SQ_DISPLAY_H */
