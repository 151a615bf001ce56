/* Burn block of the glitch kernel text (follows gl_kernels.h). */
/*NR-BURN-BEGIN*/
/* Film burn-through.  T(x, y) is a pixel's burn time in pixels (distance
 * from the seed points or an edge, warped, with melt drips); F is the front
 * position; d = F - T is the depth behind the front (d < 0 still picture,
 * d > 0 burnt through).  From outside in a pixel passes through picture,
 * warm bloom, charred rim, ember line and hot core; each colour channel sees
 * the front at a slightly different depth.  Table: 0 S, 1 warp, 2 blister
 * cell, 3 melt softness K, 4 block size, 5 wobble, 6 sweep start line,
 * 32-52 palette (7 stops of RGB), 64.. seed points (8 floats each). */

#define GB_PAL 32
/* Within a seed's 8 floats, 0 and 1 are its position, 2 a delay added to the burn time, 3 a factor
   on distance and 4 to 6 phases for the wobble. */
#define GB_SEED 64

/* Smooth step from 0 at a0 to 1 at b; equal ends become a hard step instead of a division by zero. */
FN float gk_ss(float a0, float b, float x)
{
    if (b == a0)
        return x < a0 ? 0.0f : 1.0f;
    float t = nr_clampf((x - a0) / (b - a0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

FN float gk_lrp(float a0, float b, float t)
{
    return a0 + (b - a0) * t;
}

/* Quintic with zero first and second derivatives at 0 and 1, so neighbouring noise cells join
   without a crease. */
FN float gk_fade(float f)
{
    return f * f * f * (f * (6.0f * f - 15.0f) + 10.0f);
}

/* Value noise: the four lattice corners around the point are hashed and blended. Neighbouring
   cells hash the same shared corners, which keeps it continuous. */
FN float gk_vn(float x, float y, NR_U32 seed)
{
    float ix = nr_floor(x);
    float iy = nr_floor(y);
    float fx = gk_fade(x - ix);
    float fy = gk_fade(y - iy);
    NR_U32 ux = gk_u(ix);
    NR_U32 uy = gk_u(iy);
    float v00 = gk_rnd(ux, uy, seed);
    float v10 = gk_rnd(ux + 1u, uy, seed);
    float v01 = gk_rnd(ux, uy + 1u, seed);
    float v11 = gk_rnd(ux + 1u, uy + 1u, seed);
    return gk_lrp(gk_lrp(v00, v10, fx), gk_lrp(v01, v11, fx), fy);
}

/* Octave weights halve (0.5, 0.25, 0.125), and dividing by their sum, 0.875 for three, keeps the
   range of a single octave. Zero octaves give 0. */
FN float gk_fbm(float x, float y, NR_U32 seed, int octaves)
{
    float sum = 0.0f;
    float norm = 0.0f;
    float amp = 0.5f;
    for (int i = 0; i < octaves; i++) {
        sum += amp * gk_vn(x, y, seed + 131u * (NR_U32)i);
        norm += amp;
        amp *= 0.5f;
        /* A scale slightly off 2 plus an offset keeps the lattices of successive octaves from
           lining up. */
        x = 2.03f * x + 17.1f;
        y = 2.03f * y + 9.7f;
    }
    return norm > 0.0f ? sum / norm : 0.0f;
}

/* Height of the tallest blister over the point. Centres lie 0.15 to 0.85 into their cell and radii
   reach 0.5, so a blister stays within the adjacent cells and a 3 by 3 search finds them all. */
FN float gk_bubbles(float x, float y, float cell, float travel, NR_U32 seed)
{
    float gx = x / cell;
    float gy = y / cell;
    int fx = (int)nr_floor(gx);
    int fy = (int)nr_floor(gy);
    float best = 0.0f;
    for (int cy = fy - 1; cy <= fy + 1; cy++)
        for (int cx = fx - 1; cx <= fx + 1; cx++) {
            NR_U32 ux = (NR_U32)cx;
            NR_U32 uy = (NR_U32)cy;
            /* A cell that draws above 0.62 holds no blister. */
            if (gk_rnd(ux, uy, seed + 1u) > 0.62f)
                continue;
            float ccx = (float)cx + 0.15f + 0.7f * gk_rnd(ux, uy, seed + 2u);
            float ccy = (float)cy + 0.15f + 0.7f * gk_rnd(ux, uy, seed + 3u);
            float rad = 0.2f + 0.3f * gk_rnd(ux, uy, seed + 4u);
            float ph = gk_rnd(ux, uy, seed + 5u);
            float gg = 3.0f * travel + ph;
            gg = gg - nr_floor(gg);
            /* Grows linearly over the first 80% of its cycle, then bursts to 0: gg = 0.4 gives
               half height. The random phase keeps blisters from bursting together. */
            float life = gg < 0.8f ? gg / 0.8f : 0.0f;
            float dx = gx - ccx;
            float dy = gy - ccy;
            float q = (dx * dx + dy * dy) / (rad * rad);
            float dome = nr_sqrt(nr_fmax(0.0f, 1.0f - q)) * life;
            best = nr_fmax(best, dome);
        }
    return best;
}

/* Maps heat 0 to 1.2 onto the seven palette stops, 0.2 apart: 0.5 falls halfway between stops 2
   and 3. */
FN float gk_ramp(DEV const float *tb, float heat, int c)
{
    float x = nr_clampf(heat, 0.0f, 1.2f) * 5.0f;
    /* Capped at 5 so that i + 1 is at most the last stop; heat 1.2 then reads stop 6 with t = 1. */
    int i = (int)nr_floor(x);
    if (i > 5)
        i = 5;
    float t = x - (float)i;
    return gk_lrp(tb[GB_PAL + i * 3 + c], tb[GB_PAL + (i + 1) * 3 + c], t);
}

/* Returns the burn time and writes to ox, oy the direction in which the front travels, which
   k_burn uses to drag the picture. Styles 1 and 3 can sweep from an edge; in other cases the front
   spreads from the seed points. */
FN float gk_burnT(float x, float y, DEV const float *tb, int style, int nseed, int edge,
                  NR_U32 sd, THR float *ox, THR float *oy)
{
    float S = tb[0];
    float warp = tb[1];
    float K = tb[3];
    float bs = tb[4];
    float wob = tb[5];
    float start = tb[6];
    if (style == 3) {
        /* Some thin bands are shifted sideways by up to 1.5 blocks. This comes before the snap, so
           the torn pieces still land on whole blocks. */
        float band = nr_floor(y / (0.3f * bs));
        if (gk_rnd(gk_u(band), sd, 71u) < 0.2f)
            x += (gk_rnd(gk_u(band), sd, 72u) - 0.5f) * 3.0f * bs;
        /* Snaps to the block centre, so a block shares one time: with bs = 16, x = 37 becomes 40. */
        x = (nr_floor(x / bs) + 0.5f) * bs;
        y = (nr_floor(y / bs) + 0.5f) * bs;
    }
    float qx = x;
    float qy = y;
    if (warp > 0.0f) {
        float f = (style == 1 ? 90.0f : 230.0f) * S;
        /* Centring the noise on 0.5 bends the position by up to warp either way. The y shift uses
           another seed and offset so the two axes move independently. */
        qx = x + warp * 2.0f * (gk_fbm(x / f, y / f, sd + 11u, 3) - 0.5f);
        qy = y + warp * 2.0f * (gk_fbm(x / f + 31.0f, y / f + 17.0f, sd + 12u, 3) - 0.5f);
    }
    if (edge > 0 && (style == 1 || style == 3)) {
        float ax;
        float dx = 0.0f;
        float dy = 0.0f;
        if (edge == 1) {
            ax = qx - start;
            dx = 1.0f;
        } else if (edge == 2) {
            ax = start - qx;
            dx = -1.0f;
        } else if (edge == 3) {
            ax = qy - start;
            dy = 1.0f;
        } else {
            ax = start - qy;
            dy = -1.0f;
        }
        /* Position along the edge, across the sweep; ax is the distance from the start line in the
           sweep direction. */
        float lat = edge <= 2 ? qy : qx;
        float best = 1e30f;
        for (int i = 0; i < nseed; i++) {
            DEV const float *sp = tb + GB_SEED + i * 8;
            float sl = edge <= 2 ? sp[1] : sp[0];
            /* Each seed lets the front lead near its own place on the edge: 100 pixels aside with
               factor 1 and delay 5 costs 67. The smallest cost wins. */
            float v = nr_fabs(lat - sl) * 0.62f * sp[3] + sp[2];
            best = nr_fmin(best, v);
        }
        float T = ax + best;
        if (style == 1) {
            /* Noise stretched along the sweep, 7 across to 60 along, gives a fibrous front. */
            T += 26.0f * S * 2.0f * (gk_vn(lat / (7.0f * S), ax / (60.0f * S), sd + 9u) - 0.5f);
            float p = gk_rnd(gk_u(nr_floor(lat / (6.0f * S))), sd, 73u);
            float p2 = p * p;
            /* The sixth power leaves most strips nearly unchanged and sends a few far ahead: p =
               0.5 gives about 1.1 S, p near 1 almost 70 S. */
            T -= 70.0f * S * p2 * p2 * p2;
        } else {
            T += 2.2f * bs * (gk_rnd(gk_u(nr_floor(qx / bs)), gk_u(nr_floor(qy / bs)), sd + 74u) - 0.5f);
        }
        *ox = dx;
        *oy = dy;
        return T;
    }
    /* For style 0, m is the smallest time so far and s the sum of exp(-(Ti - m) / K) over the
       seeds; together they form a soft minimum. */
    float m = 0.0f;
    float s = 1.0f;
    float tmin = 1e30f;
    float bdx = 0.0f;
    float bdy = 0.0f;
    for (int i = 0; i < nseed; i++) {
        DEV const float *sp = tb + GB_SEED + i * 8;
        float ddx = qx - sp[0];
        float ddy = qy - sp[1];
        float dist = nr_sqrt(ddx * ddx + ddy * ddy);
        float th = nr_atan2(ddy, ddx);
        /* The weights add up to 1, so the distance changes by at most the fraction wob. Whole
           multiples of the angle keep the outline closed where atan2 jumps. */
        if (wob > 0.0f)
            dist = dist * (1.0f + wob * (0.5f * nr_sin(3.0f * th + sp[4]) + 0.3f * nr_sin(5.0f * th + sp[5]) +
                                         0.2f * nr_sin(9.0f * th + sp[6])));
        if (style == 1) {
            /* Folding the noise about 0.5 makes ridges and the powers narrow them into rays. At
               full strength they cut the distance to 0.32 of itself, so the front runs ahead
               there. */
            float r1 = 1.0f - nr_fabs(2.0f * gk_vn(4.5f * th + sp[4], 1.7f, sd + 5u) - 1.0f);
            float r2 = 1.0f - nr_fabs(2.0f * gk_vn(13.0f * th + sp[5], 4.1f, sd + 6u) - 1.0f);
            r1 = r1 * r1 * r1 * r1;
            r2 = r2 * r2 * r2;
            dist = dist * (1.0f - 0.5f * r1 - 0.18f * r2);
        }
        float Ti = dist * sp[3] + sp[2];
        if (style == 0) {
            if (i == 0) {
                m = Ti;
                s = 1.0f;
            } else if (Ti < m) {
                /* A new minimum rescales the old sum to the new base, so exponents stay at or
                   below zero and cannot overflow. */
                s = s * nr_exp(-(m - Ti) / K) + 1.0f;
                m = Ti;
            } else {
                s += nr_exp(-(Ti - m) / K);
            }
        }
        if (Ti < tmin) {
            tmin = Ti;
            /* On the seed itself there is no direction; 0, 0 avoids the division and tells k_burn
               to use its fallback. */
            if (dist > 1e-3f) {
                bdx = ddx / dist;
                bdy = ddy / dist;
            } else {
                bdx = 0.0f;
                bdy = 0.0f;
            }
        }
    }
    /* Two equal times melt together at m - 0.69 K, earlier than either alone, which bridges the
       gap between neighbouring holes. */
    float T = style == 0 ? m - K * nr_log(s) : tmin;
    if (style == 0) {
        /* Tall, narrow noise makes vertical drips; cubing it keeps them sparse, and they burn up
           to 36 S early. */
        float n = gk_vn(x / (11.0f * S), y / (130.0f * S), sd + 60u);
        T -= 36.0f * S * n * n * n;
    } else if (style == 3) {
        T += 2.2f * bs * (gk_rnd(gk_u(nr_floor(x / bs)), gk_u(nr_floor(y / bs)), sd + 74u) - 0.5f);
    }
    *ox = bdx;
    *oy = bdy;
    return T;
}

/* Bilinear sample of a host frame, channel 3 of an RGB frame reads 1. */
FN float gk_bilf(DEV const float *f, int top, int stride, int comps, int w, int h, float fx,
                 float fy, int c)
{
    if (c == 3 && comps < 4)
        return 1.0f;
    fx = nr_clampf(fx, 0.0f, (float)(w - 1));
    fy = nr_clampf(fy, 0.0f, (float)(h - 1));
    /* Tested before the cast, since converting a NaN to int is undefined. */
    if (!(fx == fx))
        fx = 0.0f;
    if (!(fy == fy))
        fy = 0.0f;
    int x0 = (int)fx;
    int y0 = (int)fy;
    /* The last column and row repeat, so the read stays inside the frame. */
    int x1 = x0 + 1 < w ? x0 + 1 : w - 1;
    int y1 = y0 + 1 < h ? y0 + 1 : h - 1;
    float ax = fx - (float)x0;
    float ay = fy - (float)y0;
    float p00 = f[gk_fi(top, stride, comps, x0, y0) + c];
    float p10 = f[gk_fi(top, stride, comps, x1, y0) + c];
    float p01 = f[gk_fi(top, stride, comps, x0, y1) + c];
    float p11 = f[gk_fi(top, stride, comps, x1, y1) + c];
    return (p00 + (p10 - p00) * ax) * (1.0f - ay) + (p01 + (p11 - p01) * ax) * ay;
}

/* Shades one pixel: its burn time gives the depth d, the picture is sampled with displacement near
   the front, then bloom, char, ember and core are laid over it in that order, each hiding more of
   the last. */
NR_KERNEL(k_burn)
{
    int w = g->w;
    int h = g->h;
    DEV const float *tb = b3;
    float S = tb[0];
    float bs = tb[4];
    int style = a->i[7];
    NR_U32 sd = (NR_U32)a->i[11];
    NR_U32 fsd = (NR_U32)a->i[12];
    float F = a->f[0];
    float Wc = a->f[1];
    float Wo = a->f[2];
    float Wi = a->f[3];
    float Wg = a->f[4];
    float rim = a->f[5];
    float chroma = a->f[6];
    float amp = a->f[7];
    float pull = a->f[8];
    float sag = a->f[9];
    float flash = a->f[10];
    float ign = a->f[13];
    float glow = a->f[14];
    float travel = a->f[15];
    float px = (float)x + 0.5f;
    float py = (float)y + 0.5f;

    float ox = 0.0f;
    float oy = 0.0f;
    float T = gk_burnT(px, py, tb, style, a->i[8], a->i[9], sd, &ox, &oy);
    /* Blisters lower the burn time, so they burn through before their surroundings. */
    if (amp > 0.0f)
        T -= amp * gk_bubbles(px, py, tb[2], travel, sd + 200u);
    float d = F - T;

    float nv = gk_fbm(px / (40.0f * S) + (float)(fsd & 255u) * 0.37f, py / (40.0f * S), sd + 21u, 2);
    /* Rises from 0 at 1.7 Wc ahead of the front to 1 at the front, so the picture far away stays
       unmoved. */
    float wt = gk_ss(-1.7f * Wc, 0.0f, d);
    float sx = px + a->f[11] * (float)w;
    float sy = py + a->f[12] * (float)h;
    /* Black where the shift by f[11], f[12] leaves the frame. It is decided before the pull is
       added, so the pull alone does not open black borders. */
    float gap = (sx < 0.0f || sx > (float)w || sy < 0.0f || sy > (float)h) ? 0.0f : 1.0f;
    float rip = nr_sin(0.33f * d / S + 6.0f * nv) * 0.35f * pull * wt;
    float mv = pull * wt * (0.6f + 0.8f * nv) + rip;
    /* Reading farther along the front's direction draws the picture back towards the burn; rip
       adds a sideways ripple. */
    sx += ox * mv - oy * 0.6f * rip;
    sy += oy * mv + ox * 0.6f * rip - sag * wt * (0.5f + nv);
    if (style == 3) {
        float band = nr_floor(py / (0.3f * bs));
        if (gk_rnd(gk_u(band), fsd, 75u) < 0.3f)
            sx += (gk_rnd(gk_u(band), fsd, 76u) - 0.5f) * 3.0f * bs * gk_ss(-2.0f * Wc, 0.0f, d);
    }

    float cs = chroma * 14.0f * S * gk_ss(-1.5f * Wc, Wo, d);
    float dirx = 1.0f;
    float diry = 0.0f;
    /* Without a usable direction, and for the block style, the channels split horizontally. */
    if (style != 3 && !(ox == 0.0f && oy == 0.0f)) {
        dirx = ox;
        diry = oy;
    }
    float smp[3];
    for (int c = 0; c < 3; c++) {
        /* Channels 0 and 2 are read on opposite sides of channel 1. The 0.5 turns a pixel centre
           into an index: 10.5 becomes 10. */
        float fx = sx + (float)(c - 1) * cs * dirx - 0.5f;
        float fy = sy + (float)(c - 1) * cs * diry - 0.5f;
        float v;
        if (a->i[6] != 0)
            v = gk_bilf(b1, a->i[0], a->i[1], a->i[2], w, h, fx, fy, c);
        else
            v = gk_bil(b0, w, h, fx, fy, c);
        smp[c] = v * gap;
    }

    float cn = gk_fbm(px / (6.0f * S), py / (6.0f * S), sd + 31u, 3);
    float cn2 = gk_fbm(px / (2.2f * S) + 5.0f, py / (2.2f * S), sd + 32u, 2);
    float o1 = (float)(fsd & 1023u) * 0.113f;
    float o2 = (float)((fsd >> 10) & 1023u) * 0.071f;
    float n2 = gk_fbm(px / (26.0f * S) + o1, py / (26.0f * S) - o2, sd + 33u, 3);
    float vn = gk_fbm(px / (15.0f * S) + 0.3f * o1, py / (15.0f * S) - 0.3f * o2, sd + 34u, 3);
    float nx = px;
    float ny = py;
    if (style == 3) {
        /* Sampling at the block corner gives a whole block the same value of n3. */
        nx = nr_floor(px / bs) * bs;
        ny = nr_floor(py / bs) * bs;
    }
    float n3 = gk_fbm(nx / (150.0f * S) + 0.2f * o1 + 2.0f * travel, ny / (150.0f * S) - 0.2f * o2, sd + 35u, 3);
    float vein = 1.0f - nr_fabs(2.0f * vn - 1.0f);
    vein = vein * vein * vein;
    float speck = gk_rnd(gk_u(nr_floor(px / (2.5f * S))), gk_u(nr_floor(py / (2.5f * S))), sd + 41u);
    float grain = gk_rnd((NR_U32)x, (NR_U32)y, fsd + 91u) - 0.5f;
    float bk = 0.0f;
    if (style == 3) {
        float bb = gk_rnd(gk_u(nr_floor(px / bs)), gk_u(nr_floor(py / bs)), fsd + 77u);
        if (bb < 0.12f)
            bk = -0.3f;
        else if (bb > 0.9f)
            bk = 0.3f;
    }
    float lum = gk_luma3(smp[0], smp[1], smp[2]);

    float res[3];
    for (int c = 0; c < 3; c++) {
        float v = smp[c];
        /* Shifts the front per channel: with chroma and S at 1, channel 0 is 5 pixels deeper and
           channel 2 is 5 shallower, which leaves coloured fringes. */
        float dc = d - (float)(c - 1) * chroma * 5.0f * S;
        float bloom = (dc < 0.0f ? nr_exp(dc / Wg) : 1.0f) * ign;
        float sm = gk_ss(-2.4f * Wc, -0.5f * Wc, dc) * ign;
        float mc = c == 0 ? 1.25f : (c == 1 ? 0.92f : 0.55f);
        v = v * gk_lrp(1.0f, mc, 0.85f * sm);
        v = v * (1.0f + 0.3f * bloom * glow) + gk_ramp(tb, 0.66f, c) * 0.2f * bloom * glow;
        /* Separate noises move the two ends of the char ramp, so the rim is ragged on both sides. */
        float ca = gk_ss(-Wc * (0.8f + 0.4f * cn), -Wc * (0.35f + 0.25f * cn2), dc);
        float k = rim * ca;
        float chc = c == 0 ? 0.07f : (c == 1 ? 0.028f : 0.012f);
        v = v * (1.0f - 0.95f * k) + k * chc;
        /* Scatters glowing specks in the char; scaling by ca keeps them out of the unburnt
           picture. */
        if (speck < 0.05f * ca * (0.4f + cn2))
            v = gk_lrp(v, gk_ramp(tb, 0.35f + 0.4f * cn2, c), 0.9f);
        /* Heat climbs from 0.08 at Wo ahead of the front to 0.74 at it; halfway it is 0.41. */
        float heat = gk_lrp(0.08f, 0.74f, nr_clampf((dc + Wo) / Wo, 0.0f, 1.0f)) + bk;
        /* Rounds to fifths, which are exactly the palette stops, so the block style shows flat
           colours: 0.41 becomes 0.4. */
        if (style == 3)
            heat = nr_floor(5.0f * heat + 0.5f) / 5.0f;
        float ae = gk_ss(-Wo, -0.8f * Wo, dc);
        v = gk_lrp(v, gk_ramp(tb, heat, c) * (0.85f + 0.3f * n2), 0.97f * ae);
        /* Goes from 0 at the front to 1 at depth Wi; lip is its complement and marks the fresh
           edge of the core. */
        float settle = gk_ss(0.0f, Wi, dc);
        float lip = 1.0f - settle;
        float ch = gk_lrp(0.66f + 0.32f * n2 - 0.30f * vein * lip,
                          0.80f + 0.45f * gk_ss(0.25f, 0.75f, n3) + 0.05f * n2 - 0.05f * vein, settle) +
                   bk * lip;
        if (style == 1)
            ch = gk_lrp(0.9f, 1.15f, settle);
        if (style == 3)
            ch = nr_floor(6.0f * ch + 0.5f) / 6.0f;
        float ic = gk_ramp(tb, ch, c);
        float bleed = 0.14f + 0.30f * lip;
        /* Lets the picture's brightness show through the core, 44% at the lip falling to 14% once
           settled. */
        ic = ic * (1.0f - bleed) +
             bleed * nr_fmin(1.15f, 0.55f + 1.2f * smp[c] + 0.4f * lum) * gk_ramp(tb, nr_fmin(1.2f, ch + 0.1f), c);
        ic = ic * (1.0f + 0.07f * (n2 - 0.5f) + 0.07f * grain);
        if (style == 3 && (y & 1) == 1)
            ic = ic * 0.93f;
        /* The core takes over within about 1.5 S around the front, a narrow blend that avoids a
           jagged edge. */
        v = gk_lrp(v, ic, gk_ss(-0.6f * S, 0.9f * S, dc));
        /* Positive flash blends towards a hot palette colour, negative flash darkens: -0.5 halves
           the value. */
        if (flash > 0.0f)
            v = gk_lrp(v, gk_ramp(tb, 1.15f, c), flash);
        else if (flash < 0.0f)
            v = v * (1.0f + flash);
        res[c] = v;
    }
    int o = gk_fi(a->i[3], a->i[4], a->i[5], x, y);
    b2[o] = res[0];
    b2[o + 1] = res[1];
    b2[o + 2] = res[2];
    /* Alpha comes from b0 even when colour was read from b1; a destination of three components has
       no slot for it. */
    if (a->i[5] == 4)
        b2[o + 3] = b0[(y * w + x) * 4 + 3];
}
/*NR-BURN-END*/
