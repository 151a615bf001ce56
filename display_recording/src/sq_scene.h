/* Screen kernels, the scene: what one output sample sees on the screen
 * plane.  The screen face (raster mapping through the tube's bulge and the
 * underscan, emission, curved glass and glass overlays), the surroundings
 * and what lies behind a shaped housing, the photographed housing plate,
 * the flat bezel with its fittings and the audience in front, and the
 * camera rays with the circle of confusion.  Part of the screen family of
 * the kernel text (common subset of C and Metal). */
#ifndef SQ_SCENE_H
#define SQ_SCENE_H

#include "sq_display.h"

/* sRGB decode of each byte value i / 255. */
TABLE float kPlSrgb[256] = {
    0.0f, 0.000303526984f, 0.000607053967f, 0.000910580951f, 0.00121410793f, 0.00151763492f, 0.0018211619f, 0.00212468888f,
    0.00242821587f, 0.00273174285f, 0.00303526984f, 0.00334653576f, 0.00367650732f, 0.00402471702f, 0.00439144204f, 0.00477695348f,
    0.0051815167f, 0.00560539162f, 0.00604883302f, 0.00651209079f, 0.00699541019f, 0.00749903204f, 0.00802319299f, 0.00856812562f,
    0.0091340587f, 0.00972121732f, 0.010329823f, 0.010960094f, 0.0116122452f, 0.0122864884f, 0.0129830323f, 0.013702083f,
    0.0144438436f, 0.0152085144f, 0.0159962934f, 0.0168073758f, 0.0176419545f, 0.0185002201f, 0.019382361f, 0.0202885631f,
    0.0212190104f, 0.0221738848f, 0.0231533662f, 0.0241576324f, 0.0251868596f, 0.0262412219f, 0.0273208916f, 0.0284260395f,
    0.0295568344f, 0.0307134437f, 0.0318960331f, 0.0331047666f, 0.0343398068f, 0.0356013149f, 0.0368894504f, 0.0382043716f,
    0.0395462353f, 0.0409151969f, 0.0423114106f, 0.0437350293f, 0.0451862044f, 0.0466650863f, 0.0481718242f, 0.049706566f,
    0.0512694584f, 0.052860647f, 0.0544802764f, 0.05612849f, 0.0578054302f, 0.0595112382f, 0.0612460542f, 0.0630100177f,
    0.0648032667f, 0.0666259386f, 0.0684781698f, 0.0703600957f, 0.0722718507f, 0.0742135684f, 0.0761853815f, 0.0781874218f,
    0.0802198203f, 0.0822827071f, 0.0843762115f, 0.086500462f, 0.0886555863f, 0.0908417112f, 0.0930589628f, 0.0953074666f,
    0.0975873471f, 0.0998987282f, 0.102241733f, 0.104616484f, 0.107023103f, 0.109461711f, 0.111932428f, 0.114435374f,
    0.116970668f, 0.119538428f, 0.122138772f, 0.124771818f, 0.12743768f, 0.130136477f, 0.132868322f, 0.13563333f,
    0.138431615f, 0.141263291f, 0.144128471f, 0.147027266f, 0.14995979f, 0.152926152f, 0.155926464f, 0.158960835f,
    0.162029376f, 0.165132195f, 0.1682694f, 0.171441101f, 0.174647404f, 0.177888416f, 0.181164244f, 0.184474995f,
    0.187820772f, 0.191201683f, 0.19461783f, 0.19806932f, 0.201556254f, 0.205078736f, 0.20863687f, 0.212230757f,
    0.2158605f, 0.2195262f, 0.223227957f, 0.226965874f, 0.230740049f, 0.234550582f, 0.238397574f, 0.242281122f,
    0.246201327f, 0.250158285f, 0.254152094f, 0.258182853f, 0.262250658f, 0.266355605f, 0.270497791f, 0.274677312f,
    0.278894263f, 0.28314874f, 0.287440838f, 0.29177065f, 0.296138271f, 0.300543794f, 0.304987314f, 0.309468923f,
    0.313988713f, 0.318546778f, 0.323143209f, 0.327778098f, 0.332451536f, 0.337163615f, 0.341914425f, 0.346704056f,
    0.3515326f, 0.356400144f, 0.36130678f, 0.366252596f, 0.37123768f, 0.376262123f, 0.381326011f, 0.386429434f,
    0.391572478f, 0.396755231f, 0.40197778f, 0.407240212f, 0.412542613f, 0.417885071f, 0.42326767f, 0.428690497f,
    0.434153636f, 0.439657174f, 0.445201195f, 0.450785783f, 0.456411023f, 0.462077f, 0.467783796f, 0.473531496f,
    0.479320183f, 0.48514994f, 0.49102085f, 0.496932995f, 0.502886458f, 0.508881321f, 0.514917665f, 0.520995573f,
    0.527115126f, 0.533276404f, 0.539479489f, 0.545724461f, 0.552011402f, 0.55834039f, 0.564711506f, 0.571124829f,
    0.57758044f, 0.584078418f, 0.590618841f, 0.597201788f, 0.603827339f, 0.610495571f, 0.617206562f, 0.623960392f,
    0.630757136f, 0.637596874f, 0.644479682f, 0.651405637f, 0.658374817f, 0.665387298f, 0.672443157f, 0.67954247f,
    0.686685312f, 0.693871761f, 0.701101892f, 0.70837578f, 0.715693501f, 0.723055129f, 0.73046074f, 0.737910409f,
    0.74540421f, 0.752942217f, 0.760524505f, 0.768151147f, 0.775822218f, 0.783537792f, 0.79129794f, 0.799102738f,
    0.806952258f, 0.814846572f, 0.822785754f, 0.830769877f, 0.838799012f, 0.846873232f, 0.854992608f, 0.863157213f,
    0.871367119f, 0.879622397f, 0.887923118f, 0.896269353f, 0.904661174f, 0.913098652f, 0.921581856f, 0.930110858f,
    0.938685728f, 0.947306537f, 0.955973353f, 0.964686248f, 0.97344529f, 0.98225055f, 0.991102097f, 1.0f,
};

/* Plane point (x, y) to raster coordinates through the placement
 * homography; 0 on the far side of the screen's projective plane. */
FN int uv_of(GCST const SQG *g, float x, float y, THR float *u, THR float *v)
{
    /* The comparison is written negated so that a NaN w is refused too. On a 0 return u and v are
       left unwritten, so callers must test the result before using them. */
    float w = g->Hi[6] * x + g->Hi[7] * y + g->Hi[8];
    if (!(w > 1e-9f))
        return 0;
    *u = (g->Hi[0] * x + g->Hi[1] * y + g->Hi[2]) / w;
    *v = (g->Hi[3] * x + g->Hi[4] * y + g->Hi[5]) / w;
    return 1;
}

/* ================================================================ surroundings */

FN void background(GCST const SQG *g, DEV const float *avg, float x, float y, THR float *out)
{
    int n = sq_f2i(g->bg_type);
    float b = g->bg_bright;
    float base[3] = {g->bg_r * b * 0.4f, g->bg_g * b * 0.4f, g->bg_b * b * 0.4f};
    float m = 1.0f;
    float dx = x - g->screen_cx, dy = y - g->screen_cy, sc = g->screen_scale;
    /* Squared distance from the screen centre, scaled so that the middle of each screen edge gives
       1: dx = asp * sc / 2 gives 1, and so does dy = sc / 2. The spill is thus spill * 0.5 at the
       centre and about 0.26 * spill at those points. */
    float d2 = (dx * dx / (g->asp * g->asp * 0.25f) + 4.0f * dy * dy) / (sc * sc);
    float sp = g->spill * 0.5f / (1.0f + 0.9f * d2);
    /* Types 3 and 5 are built from point lights collected in add and leave through their own
       returns; the wall types further down work through the multiplier m instead. */
    if (n == 3 || n == 5) {
        int stadium = n == 5;
        /* y grows downwards from -0.5 to 0.5 over the frame, so m runs from 1 at the top to 0.4 at
           the bottom, or to 0.88 for the stadium. */
        m = 1.0f - 0.6f * (y + 0.5f) * (stadium ? 0.2f : 1.0f);
        float add[3] = {0.0f, 0.0f, 0.0f};
        if (!stadium) {
            /* Columns 0.11 wide, each with its own hashed height. The fraction bxf is taken from
               this same floor, so index and fraction cannot disagree at a column border. */
            float fb = nr_floor(x / 0.11f + 100.0f);
            int bi = sq_f2i(fb);
            float top = 0.02f + 0.32f * h2(bi, 0, 81) * h2(bi, 1, 81) + 0.05f * h2(bi, 2, 81);
            float bxf = (x / 0.11f + 100.0f) - fb;
            /* A column covers the points below its top, and top is measured upwards from y = 0.
               The first 4 % of its width stays open as a gap to the next column. */
            if (y > -top && bxf > 0.04f) {
                float wx = sq_frac(x / 0.018f), wy = sq_frac(y / 0.026f);
                int wi = sq_floori(x / 0.018f), wj = sq_floori(y / 0.026f);
                /* A window is lit when the hash of its cell falls below a threshold between 0.07
                   and 0.17 that is fixed per column, so some columns are busier than others. */
                float lit = (wx > 0.25f && wx < 0.75f && wy > 0.25f && wy < 0.7f &&
                             h2(wi, wj, 83) < 0.07f + 0.1f * h2(bi, 5, 81))
                                ? 1.0f
                                : 0.0f;
                float wc = h2(wi, wj, 84);
                float wl = lit * (0.004f + 0.02f * wc) * b;
                /* The column hides what is behind it: the return skips the base colour, the
                   distant lights and the screen's spill. */
                out[0] = 0.0016f + wl;
                out[1] = 0.0018f + 0.75f * wl;
                out[2] = 0.0026f + wl * (wc > 0.7f ? 0.9f : 0.4f);
                return;
            }
        }
        const float cs = 0.075f;
        int ci = sq_floori(x / cs), cj = sq_floori(y / cs);
        /* A light sits anywhere in its own cell, and its radius is at most 0.028 against a cell of
           0.075, so the cell of the point and its eight neighbours hold every light that can reach
           it. */
        for (int jj = cj - 1; jj <= cj + 1; jj++)
            for (int ii = ci - 1; ii <= ci + 1; ii++) {
                if (h2(ii, jj, 61) > (stadium ? 0.1f : 0.06f))
                    continue;
                float lx = ((float)ii + h2(ii, jj, 62)) * cs, ly = ((float)jj + h2(ii, jj, 63)) * cs;
                if (stadium && ly > 0.15f)
                    continue;
                float r = 0.006f + 0.022f * h2(ii, jj, 64);
                float d = sq_hypot(x - lx, y - ly);
                /* An out-of-focus disc that brightens towards its rim, from 0.7 at the centre to
                   0.85 at half the radius, while the smooth step takes it to zero at r. */
                float v = (1.0f - sq_smooth(r * 0.5f, r, d)) * (0.7f + 0.3f * d / r);
                if (!(v > 0.0f))
                    continue;
                float tone = h2(ii, jj, 65);
                float c0 = 1.0f, c1 = 0.62f, c2 = 0.25f;
                /* The default tint is warm; a hash above 0.6 makes the light bluish, and one
                   between 0.45 and 0.6 makes it red. */
                if (tone > 0.6f) {
                    c0 = 0.8f;
                    c1 = 0.85f;
                    c2 = 1.0f;
                } else if (tone > 0.45f) {
                    c1 = 0.15f;
                    c2 = 0.1f;
                }
                float h6 = h2(ii, jj, 66);
                /* Squaring one hash and multiplying by another keeps most lights dim and lets a
                   few come near the maximum of 0.054. */
                float in = 0.004f + 0.05f * h6 * h6 * h2(ii, jj, 67);
                float k = v * in * b * 4.0f;
                add[0] += k * c0;
                add[1] += k * c1;
                add[2] += k * c2;
            }
        if (stadium) {
            if (y < -0.3f) {
                for (int f = 0; f < 4; f++) {
                    /* Four lamp banks near x = -0.75, -0.25, 0.25 and 0.75, each nudged by up to
                       0.06. Inside a bank's box a finer grid of 0.012 draws the single lamps. */
                    float fx = -0.75f + 0.5f * (float)f + 0.06f * h2(f, 1, 88);
                    float fy = -0.42f + 0.03f * h2(f, 2, 88);
                    if (nr_fabs(x - fx) < 0.05f && nr_fabs(y - fy) < 0.018f) {
                        float cx = sq_frac((x - fx) / 0.012f) - 0.5f, cy = sq_frac((y - fy) / 0.012f) - 0.5f;
                        float v = 1.0f - sq_smooth(0.25f, 0.42f, sq_hypot(cx, cy));
                        add[0] += v * 3.0f;
                        add[1] += v * 2.9f;
                        add[2] += v * 2.6f;
                    }
                    float gg = 0.02f * nr_exp(-((x - fx) * (x - fx) + (y - fy) * (y - fy)) / 0.01f);
                    add[0] += gg;
                    add[1] += gg;
                    add[2] += 0.95f * gg;
                }
            }
            if (y > 0.1f) {
                int si = sq_floori(x / 0.012f), sj = sq_floori(y / 0.012f);
                /* About one cell in twenty of the lower stadium carries a faint speck. */
                if (h2(si, sj, 71) < 0.05f) {
                    float ddx = sq_frac(x / 0.012f) - 0.5f, ddy = sq_frac(y / 0.012f) - 0.5f;
                    float v = (1.0f - sq_smooth(0.1f, 0.3f, sq_hypot(ddx, ddy))) * 0.08f * b;
                    add[0] += v;
                    add[1] += v;
                    add[2] += v;
                }
            }
        }
        for (int q = 0; q < 3; q++)
            out[q] = base[q] * m + add[q] + sp * avg[q];
        return;
    }
    /* sm above 1 marks the textured walls, types 1 and 2. Other numbers that get here, apart from
       0, keep m = 1 and so show the plain base colour. */
    float sm = 1.0f;
    if (n == 0) {
        m = (1.0f - 0.25f * y) * (0.85f + 0.3f * fbm(3.0f * x, 3.0f * y, 5));
    } else if (n == 1) {
        m = 0.85f + 0.3f * fbm(40.0f * x, 40.0f * y, 9) + 0.06f * (h2(sq_f2i(2000.0f * x), sq_f2i(2000.0f * y), 2) - 0.5f);
        m *= 1.0f - 0.2f * (x * x + y * y);
        sm = 2.0f;
    } else if (n == 2) {
        const float bh = 0.034f, bw = 0.092f;
        int row = sq_floori(y / bh);
        /* Odd rows are shifted by half a brick. The bit test also works for the negative rows
           above y = 0, since -1 & 1 is 1. */
        float xx = x / bw + ((row & 1) ? 0.5f : 0.0f);
        float fx = sq_frac(xx), fy = sq_frac(y / bh);
        int bi = sq_floori(xx);
        /* The two limits give joints of nearly equal width despite the brick's shape: 0.04 * 0.092
           is 0.0037 and 0.1 * 0.034 is 0.0034. */
        if (fx < 0.04f || fy < 0.1f) {
            m = 0.55f;
            base[0] *= 0.9f;
            base[1] *= 0.92f;
            base[2] *= 0.95f;
        } else {
            m = 0.75f + 0.5f * h2(bi, row, 4) + 0.25f * (fbm(60.0f * x, 60.0f * y, 3) - 0.5f);
            base[0] *= 1.25f;
            base[1] *= 0.85f;
            base[2] *= 0.7f;
        }
        sm = 2.0f;
    }
    /* On textured walls the spill is multiplied by 2 m, so the screen's light picks up the same
       grain and joints as the wall; elsewhere it is added evenly. */
    for (int q = 0; q < 3; q++)
        out[q] = base[q] * m + sp * avg[q] * (sm > 1.0f ? 2.0f * m : 1.0f);
}

/* Behind a shaped housing: a visible cabinet side, else the surroundings
 * under the housing's soft contact shadow. */
FN void hz_back(GCST const SQG *g, DEV const float *avg, float x, float y, int haveUV, float hx, float hy, float ox,
                float oy, float bx, float by, THR float *out)
{
    /* hz_side writes out itself when it returns nonzero, so nothing may be added after it. */
    if (g->imat > 0 && hz_side(g, x, y, out))
        return;
    background(g, avg, x, y, out);
    /* The shadow needs valid housing coordinates, which a caller without raster coordinates cannot
       give, and is drawn for camera mode 0 alone. */
    if (g->imat > 0 && haveUV && g->contact_shadow > 0.0f && g->cam == 0) {
        float off = 0.025f + 0.09f * g->cab_depth + 0.02f * g->housing_depth;
        float soft = 0.04f + 0.05f * g->cab_depth;
        /* The housing outline is tested at a point moved along Lk, which makes the shadow fall on
           the side away from the light. A deeper cabinet moves it further and softens it. */
        float d = sdrr(hx - ox + g->Lk[0] * off, hy - oy + g->Lk[1] * off, bx, by, g->bezel_radius + soft * 0.5f);
        float sh = g->contact_shadow * 0.55f * (1.0f - sq_smooth(-soft, soft, d));
        float d0 = sdrr(hx - ox, hy - oy, bx, by, g->bezel_radius);
        /* A second, narrow shadow hugs the outline and fades within a few thousandths of the
           screen height. With contact_shadow = 1 the two reach at most 0.8, so a fifth of the
           light remains. */
        sh += g->contact_shadow * 0.25f * nr_exp(-nr_fmax(d0, 0.0f) / 0.006f);
        float k = 1.0f - sq_sat(sh);
        out[0] *= k;
        out[1] *= k;
        out[2] *= k;
    }
}

/* ================================================================ screen face */

/* The light of raster point (ui, vi) with raster coverage rmask: the
 * emission where the raster shows, and beside it the dark face reflecting
 * the room light. */
FN void face_emit(GCST const SQG *g, SQB_ARGS, float ui, float vi, float rmask, float fcell, float fphys, float fpc,
                  float fpp, THR float *e)
{
    e[0] = e[1] = e[2] = 0.0f;
    /* The emission is evaluated only where some raster shows; a point beside the raster gets just
       the room light below, and a partly covered one gets both in proportion. */
    if (rmask > 0.0f) {
        screen_emit(g, SQB, ui, vi, fcell, fphys, fpc, fpp, e);
        e[0] *= rmask;
        e[1] *= rmask;
        e[2] *= rmask;
    }
    if (rmask < 1.0f) {
        float a = (1.0f - rmask) * g->ambient * 0.7f;
        e[0] += a * g->amb_r;
        e[1] += a * g->amb_g;
        e[2] += a * g->amb_b;
    }
}

/* Dust on the glass at housing point (hx, hy): specks on a grid of 160
 * cells per screen height that both occlude and scatter, and with the macro
 * camera fine lint and fibres; e is the light through the glass. */
FN void glass_dust(GCST const SQG *g, float hx, float hy, THR float *e)
{
    const float n = 160.0f;
    int ci = sq_floori(n * hx), cj = sq_floori(n * hy);
    /* Bit kc of the mask stands for the cell at column ci - 1 + kc % 3 and row cj - 1 + kc / 3;
       bit 5, for example, is the right-hand neighbour. Higher dust lets more cells through. */
    int specks = SQ_CELLS9(ci, cj, 91, 0.10f * g->dust);
    for (int kc = 0; (specks >> kc) != 0; kc++) {
        if (((specks >> kc) & 1) == 0)
            continue;
        int ii = ci - 1 + kc % 3, jj = cj - 1 + kc / 3;
        float px = ((float)ii + h2(ii, jj, 92)) / n, py = ((float)jj + h2(ii, jj, 93)) / n;
        /* The radius stays below 0.0021 while a cell is 0.00625 wide, so a speck cannot reach past
           the neighbouring cells. */
        float r = 0.0005f + 0.0016f * h2(ii, jj, 94);
        float bri = 0.018f + 0.05f * h2(ii, jj, 95);
        float dv = 1.0f - sq_smooth(0.4f * r, r, sq_hypot(hx - px, hy - py));
        /* At full cover a speck blocks half the light and adds its own brightness, which keeps it
           visible on a dark picture too. */
        for (int q = 0; q < 3; q++)
            e[q] = e[q] * (1.0f - 0.5f * dv) + dv * bri;
    }
    if (g->cam != 0 && g->mc_dirt > 0.0f) {
        const float nm = 900.0f;
        int mi = sq_floori(nm * hx), mj = sq_floori(nm * hy);
        for (int jj = mj - 1; jj <= mj + 1; jj++)
            for (int ii = mi - 1; ii <= mi + 1; ii++) {
                /* One hash decides both presence and kind: below 0.05 * mc_dirt the cell holds
                   something, and below 0.008 * mc_dirt it is a fibre instead of a round grain. */
                float hsel = h2(ii, jj, 191);
                if (hsel > 0.05f * g->mc_dirt)
                    continue;
                float dx = hx - ((float)ii + h2(ii, jj, 192)) / nm, dy = hy - ((float)jj + h2(ii, jj, 193)) / nm;
                float dv;
                if (hsel < 0.008f * g->mc_dirt) {
                    float an = 2.0f * SQ_PI * h2(ii, jj, 196);
                    float len = (1.0f + 2.5f * h2(ii, jj, 197)) / nm;
                    float al = dx * nr_cos(an) + dy * nr_sin(an);
                    /* Distance across the fibre, less a parabola along it, which bends the fibre
                       sideways by 0.35 of len at its ends. */
                    float ac = -dx * nr_sin(an) + dy * nr_cos(an) - 0.35f * al * al / len;
                    dv = (1.0f - sq_smooth(0.00004f, 0.00011f, nr_fabs(ac))) * (1.0f - sq_smooth(0.7f * len, len, nr_fabs(al)));
                } else {
                    float r = 0.00008f + 0.00035f * h2(ii, jj, 194);
                    dv = 1.0f - sq_smooth(0.3f * r, r, sq_hypot(dx, dy));
                }
                float bri = 0.012f + 0.04f * h2(ii, jj, 195);
                for (int q = 0; q < 3; q++)
                    e[q] = e[q] * (1.0f - 0.55f * dv) + dv * bri;
            }
    }
}

/* Light leaving the screen at raster point (u, v), with (hx, hy) the same point in screen heights
   from the centre and sg its signed distance to the glass edge, negative inside. The layers run
   from back to front: emission, vignette, glass losses, reflections, then dust and smudges. Moving
   a loss after the reflections would dim light that never passed through the glass. */
FN void screen_face(GCST const SQG *g, SQB_ARGS, float u, float v, float A, float hx, float hy, float sg,
                    float fcell, float fphys, float fpc, float fpp, THR float *e)
{
    float cx = u - 0.5f, cy = v - 0.5f, nx = 2.0f * cx, ny = 2.0f * cy;
    float ui = u, vi = v, k = g->bulge, cyl = g->bulge_cyl;
    /* Bulge mapping, normalised so that the middles of the edges stay in place while the corners
       move outwards. With A = 4/3, k = 0.1 and cyl = 0 the middle of the right edge gives ui = 1,
       but the corner gives 0.5 + 0.5 * 1.1 / 1.064 = 1.017, beyond the raster. With cyl = 1 only x
       is bent, as on a cylinder. */
    if (k > 0.0f) {
        float A2 = A * A;
        float r2 = (nx * nx * A2 + ny * ny) / (A2 + 1.0f);
        float rxs = sq_mix(r2, nx * nx, cyl);
        float sidex = sq_mix(A2 / (A2 + 1.0f), 1.0f, cyl);
        float ky = k * (1.0f - cyl);
        ui = 0.5f + cx * (1.0f + k * rxs) / (1.0f + k * sidex);
        vi = 0.5f + cy * (1.0f + ky * r2) / (1.0f + ky / (A2 + 1.0f));
    }
    /* Underscan: a border of inset screen heights is left on each side, hence the division by A in
       x. With inset 0.05, v = 0.05 becomes 0.5 - 0.45 / 0.9 = 0, the first raster line. */
    if (g->inset > 0.0f) {
        ui = 0.5f + (ui - 0.5f) / (1.0f - 2.0f * g->inset / A);
        vi = 0.5f + (vi - 0.5f) / (1.0f - 2.0f * g->inset);
    }
    float sr = sdrr((ui - 0.5f) * A, vi - 0.5f, A * 0.5f, 0.5f, g->corner_radius);
    /* Only irecon 1 gets a soft raster edge; the other modes cut hard at the rounded outline. */
    float rmask = g->irecon == 1 ? 1.0f - sq_smooth(-0.004f, 0.0005f, sr) : (sr < 0.0f ? 1.0f : 0.0f);
    face_emit(g, SQB, ui, vi, rmask, fcell, fphys, fpc, fpp, e);
    if (g->screen_vignette > 0.0f) {
        /* r2 is 1 in the corners and 0.5 at the middles of the edges, so full vignette removes 80
           % of the light there and 20 % here. */
        float r2 = (nx * nx + ny * ny) * 0.5f;
        float m = nr_fmax(1.0f - g->screen_vignette * r2 * r2 * 0.8f, 0.0f);
        e[0] *= m;
        e[1] *= m;
        e[2] *= m;
    }
    float rq = nx * nx + ny * ny;
    /* Where reflections are looked up on the glass: the point is pushed outwards by the bulge, and
       for a pure cylinder in x alone. A shaped housing replaces both values below. */
    float gx = hx * (1.0f + 0.4f * k * rq), gy = hy * (1.0f + 0.4f * k * rq * (1.0f - cyl));
    if (g->imat > 0) {
        float c = g->tube_curve;
        float sx = hx / (A * 0.5f), sy = 2.0f * hy;
        /* Surface normal of the curved glass, tilting outwards in proportion to tube_curve; with
           cyl = 1 the vertical tilt vanishes. */
        float gn[3] = {sx * c * 0.55f, sy * c * 0.55f * (1.0f - cyl), 1.0f};
        sq_norm3(gn);
        /* Blends the position with the mirrored direction 2 nz n, so reflections slide over curved
           glass and stay fixed on flat glass, where c = 0. */
        gx = hx * (1.0f - 0.35f * c) + 2.0f * gn[2] * gn[0] * 0.22f;
        gy = hy * (1.0f - 0.35f * c) + 2.0f * gn[2] * gn[1] * 0.22f;
        float dim = 1.0f - 0.55f * g->glass_tint;
        float tv = 1.0f - g->tube_vignette * 0.55f * sq_smooth(0.15f, 1.15f, (sx * sx + sy * sy) * 0.5f);
        const float eps = 0.0015f;
        /* Forward differences give the direction in which the glass edge lies. They use sg as the
           base value, so it has to be glass_sdf at exactly (hx, hy). */
        float gix = (glass_sdf(g, hx + eps, hy) - sg) / eps, giy = (glass_sdf(g, hx, hy + eps) - sg) / eps;
        float din = nr_fmax(-sg, 0.0f);
        float gl = gix * g->Lk[0] + giy * g->Lk[1];
        /* The frame's shadow on the glass. A wide part is strongest along the edges nearest the
           light, where gl is positive, and a thin dark line follows the whole edge. */
        float ins = g->inner_shadow * (0.35f * nr_exp(-din / (0.012f + 0.02f * g->housing_depth)) * sq_sat(0.25f + 1.2f * gl) +
                                       0.12f * nr_exp(-din / 0.004f));
        float att = dim * tv * (1.0f - sq_sat(ins));
        e[0] *= att;
        e[1] *= att;
        e[2] *= att;
        float room = 0.35f + 0.65f * nr_fmin(g->bg_bright, 3.0f);
        float c1 = 1.0f - gn[2];
        /* Reflectance is 0.03 where the glass faces the viewer and grows as the normal tilts away,
           scaled by glass_fresnel. */
        float fr = 0.03f + g->glass_fresnel * (0.10f * c1 + 0.9f * c1 * c1);
        float ry = 2.0f * gn[2] * gn[1];
        /* The smooth step has its edges reversed, so the reflected room gets brighter as the
           mirrored direction points up, where y is negative. The frame's shadow dims it as well. */
        float env = room * fr * (0.10f + 0.30f * sq_smooth(0.15f, -0.6f, ry + 0.25f * sy)) * (1.0f - 0.6f * ins);
        const float Dl = 1.6f;
        float l[3] = {g->Lk[0] * Dl - hx, g->Lk[1] * Dl - hy, g->Lk[2] * Dl};
        /* The squared distance has to be taken here, before sq_norm3 scales l to unit length; the
           falloff in hot needs the real distance. */
        float ld2 = l[0] * l[0] + l[1] * l[1] + l[2] * l[2];
        float vw[3] = {-hx, -hy, 2.2f};
        sq_norm3(l);
        sq_norm3(vw);
        float hv[3] = {l[0] + vw[0], l[1] + vw[1], l[2] + vw[2]};
        sq_norm3(hv);
        float ndh = nr_fmax(gn[0] * hv[0] + gn[1] * hv[1] + gn[2] * hv[2], 0.0f);
        /* Squared tangent of the angle between normal and half vector, with a floor against
           division by zero. The two exponentials below make a tight highlight and a fainter one 14
           times as wide in this measure. */
        float t2 = (1.0f - ndh * ndh) / nr_fmax(ndh * ndh, 0.0001f);
        float wv = 0.0025f + 0.01f * g->housing_rough;
        /* Flat glass keeps 35 % of the highlight, and the full strength is reached from tube_curve
           1/3 on. */
        float hot = g->housing_key * Dl * Dl / nr_fmax(ld2, 1e-12f) *
                    (0.22f * nr_exp(-t2 / wv) + 0.045f * nr_exp(-t2 / (14.0f * wv))) * (0.35f + 0.65f * nr_fmin(3.0f * c, 1.0f));
        /* A thin bright line on the edges turned away from the light, opposite to where the wide
           shadow falls. */
        float lip = g->housing_rim * 0.05f * nr_exp(-din / 0.0012f) * sq_sat(0.3f - gl);
        float rv = env + hot + lip;
        e[0] += rv * 0.96f;
        e[1] += rv * 0.98f;
        e[2] += rv * 1.04f;
        /* Close to the edge the glass takes on half the bezel colour, by 15 % at most, so that
           picture and frame do not meet in a hard line. */
        float rb = 0.15f * nr_exp(-din / 0.003f) * (1.0f - 0.5f * g->glass_tint);
        for (int q = 0; q < 3; q++)
            e[q] = sq_mix(e[q], g->bez[q] * 0.5f, rb);
    }
    if (g->glass_reflect > 0.0f) {
        float rcx = g->reflect_x, rcy = g->reflect_y, rw = g->reflect_w * 0.5f, rh = g->reflect_h * 0.5f;
        float so = g->reflect_soft + 0.004f;
        float d = sdrr(gx - rcx, gy - rcy, rw, rh, 0.02f);
        float win = 1.0f - sq_smooth(-so, so, d);
        /* Distance to the nearer of two window bars: an upright one through the middle and a level
           one 0.2 rh above it. The bars dim the reflection to 0.55, or to 0.86 with the other
           camera modes. */
        float mul = nr_fmin(nr_fabs(gx - rcx), nr_fabs(gy - rcy + 0.2f * rh));
        float mk = g->cam != 0 ? 0.86f : 0.55f;
        win *= mk + (1.0f - mk) * sq_smooth(0.004f, 0.01f + so * 0.5f, mul);
        /* The reflected window fades downwards, from 1 at its top edge to about 0.38 at its bottom
           edge; the small constant guards against a height of zero. */
        float grad = sq_sat(1.0f - (gy - rcy + rh) / (2.6f * rh + 0.0001f)) * 0.8f + 0.2f;
        float broad = 0.25f * nr_exp(-((gx - rcx) * (gx - rcx) + (gy - rcy) * (gy - rcy)) / (0.18f * (rw + rh) * (rw + rh) + 0.0001f));
        float rv = g->glass_reflect * 0.05f * (win * grad + broad);
        e[0] += rv * 0.92f;
        e[1] += rv * 0.97f;
        e[2] += rv * 1.08f;
    }
    if (g->glass_sheen > 0.0f) {
        float sh = g->glass_sheen * 0.012f * sq_sat(0.65f - gy - 0.25f * gx / A);
        e[0] += sh;
        e[1] += sh;
        e[2] += 1.05f * sh;
    }
    /* Skipped for a housing plate, because plate_scene already scales the plate's own glass plane
       by glass_hilite. */
    if (g->glass_hilite > 0.0f && g->plate == 0) {
        float dx = gx + 0.28f * A, dy = gy + 0.30f;
        float q = dx * dx * 0.5f + dy * dy;
        float hv = g->glass_hilite * (0.22f * nr_exp(-q / 0.0035f) + 0.03f * nr_exp(-q / 0.03f));
        e[0] += hv;
        e[1] += hv;
        e[2] += hv;
    }
    /* Dust follows the reflections, so a speck covers them as well as the picture. */
    if (g->dust > 0.0f)
        glass_dust(g, hx, hy, e);
    if (g->smudge > 0.0f) {
        /* The seed sum is unsigned so that it wraps instead of overflowing. */
        NR_U32 s50 = (NR_U32)g->iseed + 50u;
        for (int f = 0; f < 4; f++) {
            float fx = (h2u((NR_U32)f, 1u, s50) - 0.5f) * A * 0.8f, fy = (h2u((NR_U32)f, 2u, s50) - 0.5f) * 0.8f;
            float ang = h2(f, 3, 50) * 3.14f;
            float dx = hx - fx, dy = hy - fy;
            /* Offsets in the print's own rotated axes, divided by its half sizes of 0.045 and
               0.06, so that rr = 1 is the outline of the ellipse. From 1.2 on its weight is zero
               and it can be skipped. */
            float aa = (dx * nr_cos(ang) + dy * nr_sin(ang)) / 0.045f, bb = (-dx * nr_sin(ang) + dy * nr_cos(ang)) / 0.06f;
            float rr = sq_hypot(aa, bb);
            if (rr > 1.2f)
                continue;
            /* The sine over rr draws about nine rings per unit of rr, and the noise term bends
               them so that they do not look like perfect ellipses. */
            float ridge = 0.5f + 0.5f * nr_sin(55.0f * rr + 6.0f * vnoise(80.0f * hx, 80.0f * hy, f));
            float m = (1.0f - sq_smooth(0.6f, 1.2f, rr)) * (0.4f + 0.6f * ridge) * g->smudge * 0.012f;
            e[0] += m;
            e[1] += m;
            e[2] += 1.03f * m;
        }
    }
}

/* ================================================================ housing plate */

FN void pl_unpack(float f, THR int *c)
{
    /* The packed values are whole and below 2^24, so the float holds them exactly; 66051 = 3 + 256
       * 2 + 65536 * 1 unpacks to 3, 2, 1. */
    int v = sq_f2i(f);
    c[0] = v & 255;
    c[1] = (v >> 8) & 255;
    c[2] = (v >> 16) & 255;
}

/* Where pl_main reads at level pixel (px, py): 0 beyond the plate, else 1
 * with the first texel (x0, y0) of the bilinear read and its fractions. */
FN int pl_main_at(GCST const SQG *g, float px, float py, THR int *x0, THR int *y0, THR float *tx, THR float *ty)
{
    /* With pext set the bottom edge is open, and points below the plate still count as inside. */
    int inside = px >= 0.0f && px <= (float)g->pw && py >= 0.0f && (g->pext != 0 || py <= (float)g->ph);
    if (!inside)
        return 0;
    /* Texel centres lie at half pixels: px = 0.5 reads texel 0 alone, while px = 0 gives x0 = -1
       with fraction 0.5. The first texel may therefore lie outside the plane, and the caller has
       to clamp it. */
    float fx = px - 0.5f, fy = py - 0.5f;
    /* Holds the read on the last row, so a device that continues downwards repeats that row
       without end. */
    if (g->pext != 0)
        fy = nr_fmin(fy, (float)(g->ph - 1));
    float flx = nr_floor(fx), fly = nr_floor(fy);
    *x0 = sq_f2i(flx);
    *y0 = sq_f2i(fly);
    *tx = fx - flx;
    *ty = fy - fly;
    return 1;
}

/* Plate colour (linear), alpha, aperture mask and glass at level pixel (px, py).
 * Beyond the plate alpha, mask and glass are 0 and the colour is not read,
 * so no texel is fetched there. */
FN void pl_main(GCST const SQG *g, DEV const float *pl, float px, float py, THR float *col, THR float *amg)
{
    col[0] = col[1] = col[2] = 0.0f;
    amg[0] = amg[1] = amg[2] = 0.0f;
    int x0, y0;
    float tx, ty;
    if (!pl_main_at(g, px, py, &x0, &y0, &tx, &ty))
        return;
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++) {
            float w = (i != 0 ? tx : 1.0f - tx) * (j != 0 ? ty : 1.0f - ty);
            /* Each index is clamped on its own, which repeats the border texels instead of reading
               outside the plane. */
            int o = sq_ci(y0 + j, g->ph) * g->pw + sq_ci(x0 + i, g->pw);
            int ca[3], cb[3];
            pl_unpack(pl[g->poffA + o], ca);
            pl_unpack(pl[g->poffB + o], cb);
            for (int k = 0; k < 3; k++) {
                /* Colour goes through the table before it is weighted, because blending must
                   happen in linear light. Alpha, mask and glass are plain fractions and are only
                   divided by 255 afterwards. */
                col[k] += w * kPlSrgb[ca[k]];
                amg[k] += w * (float)cb[k];
            }
        }
    for (int k = 0; k < 3; k++)
        amg[k] = amg[k] / 255.0f;
}

FN float pl_mask(GCST const SQG *g, DEV const float *pl, float px, float py)
{
    /* Unlike pl_main_at this has no open bottom edge: below the plate the mask is 0 even with pext
       set. */
    if (!(px >= 0.0f && py >= 0.0f && px <= (float)g->pw && py <= (float)g->ph))
        return 0.0f;
    float fx = px - 0.5f, fy = py - 0.5f;
    float flx = nr_floor(fx), fly = nr_floor(fy);
    int x0 = sq_f2i(flx), y0 = sq_f2i(fly);
    float tx = fx - flx, ty = fy - fly, m = 0.0f;
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++) {
            int c[3];
            pl_unpack(pl[g->poffB + sq_ci(y0 + j, g->ph) * g->pw + sq_ci(x0 + i, g->pw)], c);
            m += (i != 0 ? tx : 1.0f - tx) * (j != 0 ? ty : 1.0f - ty) * (float)c[1];
        }
    return m / 255.0f;
}

/* Where pl_low reads at level pixel (px, py): 0 from the end of the fade
 * past the plate on, else 1 with the distance ex past the plate, the fade
 * width, the first texel (x0, y0) of the bilinear read and its fractions. */
FN int pl_low_at(GCST const SQG *g, float px, float py, THR float *ex, THR float *fade, THR int *x0, THR int *y0,
                 THR float *tx, THR float *ty)
{
    *ex = nr_fmax(nr_fmax(-px, px - (float)g->pw), nr_fmax(-py, g->pext != 0 ? -1.0f : py - (float)g->ph));
    *fade = 0.05f * (float)g->pw;
    /* ex is negative inside the plate, and with pext the bottom edge drops out of the maximum. For
       a plate 800 pixels wide the fade is 40 pixels, and nothing is read from there on. */
    if (*ex >= *fade)
        return 0;
    /* plsc converts level pixels to pixels of the smaller shadow plane; the half pixel comes off
       after scaling, since the centres belong to that plane. */
    float qx = px * g->plsc - 0.5f, qy = py * g->plsc - 0.5f;
    if (g->pext != 0)
        qy = nr_fmin(qy, (float)(g->plh - 1));
    float flx = nr_floor(qx), fly = nr_floor(qy);
    *x0 = sq_f2i(flx);
    *y0 = sq_f2i(fly);
    *tx = qx - flx;
    *ty = qy - fly;
    return 1;
}

/* Drop shadow and glow at level pixel (px, py), fading past the plate: both
 * are 0 from 5 % of the plate width beyond its edges on, without a fetch. */
FN void pl_low(GCST const SQG *g, DEV const float *pl, float px, float py, THR float *sg)
{
    float ex, fade, tx, ty, s = 0.0f, o = 0.0f;
    int x0, y0;
    sg[0] = sg[1] = 0.0f;
    if (!pl_low_at(g, px, py, &ex, &fade, &x0, &y0, &tx, &ty))
        return;
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++) {
            int c[3];
            pl_unpack(pl[g->poffL + sq_ci(y0 + j, g->plh) * g->plw + sq_ci(x0 + i, g->plw)], c);
            float w = (i != 0 ? tx : 1.0f - tx) * (j != 0 ? ty : 1.0f - ty);
            s += w * (float)c[0];
            o += w * (float)c[1];
        }
    /* k is 1 up to the plate's edge and reaches 0 just where pl_low_at starts to refuse, so the
       early return leaves no visible step. */
    float k = 1.0f - sq_smooth(0.0f, fade, ex);
    sg[0] = s / 255.0f * k;
    sg[1] = o / 255.0f * k;
}

/* A CPU build may read the plate planes with its own forms of pl_main,
 * pl_low and pl_mask (the same values): it then defines SQ_PL_READS. */
#ifndef SQ_PL_READS
#define SQ_PL_MAIN pl_main
/* The guard skips all three names together, so a build that defines SQ_PL_READS has to supply
   SQ_PL_MAIN, SQ_PL_LOW and SQ_PL_MASK itself. */
#define SQ_PL_LOW pl_low
#define SQ_PL_MASK pl_mask
#endif

/* ... and may answer the surroundings behind a plate from values it works
 * out for several samples at once (the same values). */
#ifndef SQ_PL_BACKGROUND
#define SQ_PL_BACKGROUND background
#endif

/* Composites a housing plate from back to front: surroundings under the drop shadow, the screen
   through the aperture mask, then the plate's own colour by its alpha. Each stage is skipped where
   the next one hides it or its weight is next to nothing. */
FN void plate_scene(GCST const SQG *g, SQB_ARGS, float x, float y, float fcell, float fphys, float fpc, float fpp,
                    THR float *col)
{
    float u, v;
    if (!uv_of(g, x, y, &u, &v)) {
        SQ_PL_BACKGROUND(g, avg, x, y, col);
        return;
    }
    float A = g->asp;
    float hx = (u - 0.5f) * A, hy = v - 0.5f;
    /* From screen heights to level pixels: (pacx, pacy) is the centre of the screen opening on the
       plate, and pah its height in pixels. */
    float px = g->pacx + hx * g->pah, py = g->pacy + hy * g->pah;
    float hc[3], amg[3], lw[2];
    /* The plate planes are read from the same buffer as the screen's average colour: avg[0] to
       avg[2] hold that colour, and poffA, poffB and poffL lead to the planes. */
    SQ_PL_MAIN(g, avg, px, py, hc, amg);
    SQ_PL_LOW(g, avg, px, py, lw);
    float ha = amg[0], mk = amg[1], gl = amg[2];
    /* Room brightness factor: 1 at bg_bright 1, 0.35 in the dark, and capped at 2.3 from bg_bright
       3 on. */
    float room = 0.35f + 0.65f * nr_fmin(g->bg_bright, 3.0f);
    col[0] = col[1] = col[2] = 0.0f;
    if (ha < 0.999f) {
        SQ_PL_BACKGROUND(g, avg, x, y, col);
        /* The drop shadow is weakened by the mask, so it does not darken what lies behind the
           screen opening. */
        float k = 1.0f - sq_sat(0.85f * g->contact_shadow * lw[0]) * (1.0f - mk);
        col[0] *= k;
        col[1] *= k;
        col[2] *= k;
        if (mk > 0.001f) {
            float e[3];
            /* sg is a constant inside value here, because the mask and not a distance function
               bounds this opening. */
            screen_face(g, SQB, u, v, A, hx, hy, -0.01f, fcell, fphys, fpc, fpp, e);
            float em = 1.0f - 0.55f * g->glass_tint;
            /* Only the tube kinds, 0 and 1, darken towards the corners; a panel does not. */
            if (g->pkind < 2) {
                float sx = hx / (A * 0.5f), sy = 2.0f * hy;
                em *= 1.0f - g->tube_vignette * 0.55f * sq_smooth(0.15f, 1.15f, (sx * sx + sy * sy) * 0.5f);
            }
            float d = (0.010f + 0.016f * g->housing_depth) * g->pah;
            /* Reads the mask a little way towards the light. If that spot is already housing, the
               frame stands between light and glass and the point is shaded; a deeper housing
               reaches further. */
            float lit = SQ_PL_MASK(g, avg, px + g->Lk[0] * d, py + g->Lk[1] * d);
            em *= 1.0f - g->inner_shadow * 0.55f * (1.0f - lit);
            float rv = gl * (0.04f + 0.16f * g->glass_hilite) * room * (0.6f + 0.4f * g->glass_fresnel);
            col[0] = sq_mix(col[0], e[0] * em + rv * 0.96f, mk);
            col[1] = sq_mix(col[1], e[1] * em + rv * 0.98f, mk);
            col[2] = sq_mix(col[2], e[2] * em + rv * 1.04f, mk);
        }
    }
    if (ha > 0.001f) {
        for (int q = 0; q < 3; q++) {
            /* The plate's colour is lit by the key light and by the screen's average colour. The
               glow plane enters squared, which draws the glow in towards its brightest parts. */
            float hcol = hc[q] * (g->housing_key * room + avg[q] * g->bezel_glow * 1.2f * lw[1] * lw[1]);
            col[q] = sq_mix(col[q], hcol, ha);
        }
    }
}

/* ================================================================ scene */

/* Audience heads and shoulders along the bottom of the frame: 0 nothing,
 * 1 a silhouette, 2 the lit screen of a phone held up. */
FN int crowd_hit(GCST const SQG *g, float x, float y)
{
    if (g->crowd < 0.5f)
        return 0;
    float ar = (float)g->W / (float)g->H;
    const float bottom = 0.5f;
    int big = g->crowd >= 1.5f;
    int n = big ? 26 : 14;
    for (int i = 0; i < n; i++) {
        /* Heads are spread evenly from 0.05 beyond one frame side to the other, with a shift of up
           to 0.3 of the spacing. The hashes depend on i alone, so the audience stays still. */
        float hxi = (-ar * 0.5f - 0.05f) + (ar + 0.1f) * ((float)i + 0.3f * h2(i, 1, 3)) / (float)n;
        float hr = (big ? 0.042f : 0.06f) * (0.85f + 0.3f * h2(i, 2, 3));
        float hyi = bottom - (big ? 0.11f : 0.13f) - 0.05f * h2(i, 4, 3) + ((big && (i & 1)) ? 0.05f : 0.0f);
        /* Two ellipses form a figure: the head, and wide shoulders centred 1.9 head radii below
           it. The first figure hit decides the result. */
        float a = (x - hxi) / (0.82f * hr), b = (y - hyi) / hr;
        if (a * a + b * b < 1.0f)
            return 1;
        a = (x - hxi) / (2.6f * hr);
        b = (y - hyi - 1.9f * hr) / (1.3f * hr);
        if (a * a + b * b < 1.0f)
            return 1;
        /* In the large crowd some figures raise an arm, a band that leans left as it rises. About
           half of those hold a phone at its upper end; the arm is tested first and so covers the
           phone where they overlap. */
        if (big && h2(i, 9, 3) > 0.7f) {
            float ax = hxi + 1.2f * hr, ay0 = hyi - 2.8f * hr, ay1 = hyi + hr;
            if (y > ay0 && y < ay1 && nr_fabs(x - ax - (y - ay1) * 0.18f) < 0.22f * hr)
                return 1;
            if (h2(i, 10, 3) > 0.5f && nr_fabs(y - ay0 + 0.1f * hr) < 0.26f * hr &&
                nr_fabs(x - (ax - (ay1 - ay0) * 0.18f)) < 0.16f * hr)
                return 2;
        }
    }
    return 0;
}

/* The flat classic bezel at housing point (hx, hy). */
FN void flat_bezel(GCST const SQG *g, DEV const float *avg, float hx, float hy, float A, float sg, float shs,
                   float ox, float oy, float bx, float by, THR float *out)
{
    /* Slopes of the glass and housing outlines by forward difference; sg and shs must be the
       distances at exactly this point. */
    const float eps = 0.002f;
    float gyd = (sdrr(hx, hy + eps, A * 0.5f, 0.5f, g->glass_radius) - sg) / eps;
    float gxd = (sdrr(hx + eps, hy, A * 0.5f, 0.5f, g->glass_radius) - sg) / eps;
    float goy = (sdrr(hx - ox, hy - oy + eps, bx, by, g->bezel_radius) - shs) / eps;
    float bev = g->bezel_bevel + 0.0001f;
    /* t runs from 0 at the glass edge to 1 at the end of the bevel; the small constant keeps a
       bevel of zero from dividing by zero. */
    float t = sq_sat(sg / bev);
    /* Light comes from above: the face dims downwards, and at the glass edge the bevel below the
       screen gets a factor of 1.9 while the one above gets 0.1. */
    float shade = (1.0f - 0.45f * hy / by) * (1.0f + (1.0f - t) * (0.9f * gyd - 0.2f * gxd));
    shade *= 1.0f + g->bezel_tex * (0.18f * (fbm(220.0f * hx, 220.0f * hy, 33) - 0.5f) +
                                    0.06f * (h2(sq_f2i(3000.0f * hx), sq_f2i(3000.0f * hy), 34) - 0.5f));
    /* Reaches 1 on the outer edge and 0 from 0.004 inside it. The lower outer edge is darkened
       with it, and the upper one gets a highlight. */
    float edg = sq_sat(1.0f + shs / 0.004f);
    shade *= 1.0f - 0.35f * edg * sq_sat(goy);
    float spec = g->bezel_gloss * (0.05f * edg * sq_sat(-goy) + 0.02f * (1.0f - t) * sq_sat(-gyd) +
                                   0.012f * sq_smooth(0.25f, 0.0f, nr_fabs(hx / A + 0.6f * hy + 0.25f)));
    float glow = 0.22f * nr_exp(-sg / 0.008f);
    for (int q = 0; q < 3; q++) {
        float bz = g->bez[q];
        /* Dark bezels return less of the screen's glow: at bz = 0.02 the factor is 0.3 + 0.35 =
           0.65, and it nears 1 for bright ones. */
        out[q] = bz * nr_fmax(shade, 0.0f) + spec + avg[q] * glow * (0.3f + 0.7f * bz / (bz + 0.02f));
        out[q] += bz * 0.02f * g->bg_bright;
    }
}

/* Keypad, speaker slots, power lamp and webcam on the housing face. */
FN void fittings(GCST const SQG *g, float hx, float hy, float A, THR float *out)
{
    if (g->keypad > 0.0f && hy > 0.5f) {
        float ky = hy - 0.5f;
        float sdk = sq_hypot(hx, ky - 0.2f) - 0.11f;
        /* The absolute value mirrors one rounded key to both sides of the round one. */
        sdk = nr_fmin(sdk, sdrr(nr_fabs(hx) - 0.3f, ky - 0.14f, 0.08f, 0.04f, 0.035f));
        int r = sq_floori((ky - 0.36f) / 0.165f);
        if (r >= 0 && r <= 3) {
            /* Only the key nearest to the point is measured. For hx = 0.2 and ky = 0.6 that is
               column 1 in row 1, centred at 0.27 and 0.6075; the clamp keeps points beyond the
               outer keys on the outer columns. */
            int cc = nr_clampi(sq_floori(hx / 0.27f + 0.5f), -1, 1);
            sdk = nr_fmin(sdk, sdrr(hx - 0.27f * (float)cc, ky - 0.36f - ((float)r + 0.5f) * 0.165f, 0.115f, 0.062f, 0.045f));
        }
        /* Within 0.008 outside a key the face is darkened to form a groove; inside, the key shades
           towards its rim and gains a slight gloss. */
        if (sdk < 0.008f) {
            float kv = 0.45f, hl = 0.0f;
            if (sdk < 0.0f) {
                kv = 0.82f + 0.175f * (1.0f - sq_smooth(-0.03f, 0.0f, sdk));
                hl = 0.04f * g->bezel_gloss * (1.0f - sq_smooth(-0.02f, -0.005f, sdk));
            }
            for (int q = 0; q < 3; q++)
                out[q] = out[q] * kv + hl;
        }
    }
    if (g->speaker > 0.0f && hy > 0.5f + 0.3f * g->bezel_b && hy < 0.5f + 0.75f * g->bezel_b &&
        nr_fabs(hx) < 0.3f * A) {
        /* Slots repeat every 0.018: 40 % of each period is dark, and a narrow brighter band right
           below it reads as a lit lip. */
        float s = sq_frac((hy - 0.5f) / 0.018f);
        float m = (s > 0.35f && s < 0.75f) ? 0.25f : ((s > 0.75f && s < 0.88f) ? 1.25f : 1.0f);
        out[0] *= m;
        out[1] *= m;
        out[2] *= m;
    }
    if (g->led_ind >= 1.0f) {
        float d = sq_hypot(hx - (A * 0.5f - 0.06f), hy - (0.5f + g->bezel_b * 0.5f));
        /* Rounded to a whole number: 1 is red, 2 green, and higher values keep the amber default. */
        int n = sq_f2i(g->led_ind + 0.5f);
        float c0 = 1.0f, c1 = 0.45f, c2 = 0.02f;
        if (n == 1) {
            c1 = 0.05f;
            c2 = 0.02f;
        } else if (n == 2) {
            c0 = 0.1f;
            c1 = 1.0f;
            c2 = 0.15f;
        }
        float k = (1.0f - sq_smooth(0.0035f, 0.0055f, d)) * 1.5f + 0.06f * nr_exp(-d / 0.008f);
        out[0] += k * c0;
        out[1] += k * c1;
        out[2] += k * c2;
    }
    if (g->webcam > 0.0f) {
        float dx = hx, dy = hy + 0.5f + g->bezel_t * 0.5f;
        if (sq_hypot(dx, dy) < 0.006f) {
            float ex = dx + 0.001f, ey = dy + 0.0015f;
            float gg = 0.08f * nr_exp(-(ex * ex + ey * ey) / 0.000002f);
            /* The lens replaces the bezel colour instead of adding to it; its glint sits slightly
               up and to the left. */
            out[0] = 0.001f + gg;
            out[1] = 0.001f + gg;
            out[2] = 0.003f + gg;
        }
    }
}

/* What lies behind: the shaped housing's back or the surroundings. */
FN void sq_behind(GCST const SQG *g, DEV const float *avg, float x, float y, int haveUV, float hx, float hy,
                  float ox, float oy, float bx, float by, THR float *out)
{
    if (g->imat > 0)
        hz_back(g, avg, x, y, haveUV, hx, hy, ox, oy, bx, by, out);
    else
        background(g, avg, x, y, out);
}

/* The colour of the scene at plane point (x, y). */
FN void scene_sample(GCST const SQG *g, SQB_ARGS, float x, float y, float fcell, float fphys, float fpc, float fpp,
                     THR float *out)
{
    /* A plate takes this path before the audience test, so no crowd is drawn in front of it. */
    if (g->plate > 0) {
        plate_scene(g, SQB, x, y, fcell, fphys, fpc, fpp, out);
        return;
    }
    if (g->cam == 0) {
        int c = crowd_hit(g, x, y);
        if (c == 1) {
            out[0] = 0.0015f + 0.01f * avg[0];
            out[1] = 0.0015f + 0.01f * avg[1];
            out[2] = 0.0015f + 0.01f * avg[2];
            return;
        }
        if (c == 2) {
            out[0] = 0.55f;
            out[1] = 0.6f;
            out[2] = 0.75f;
            return;
        }
    }
    float u, v;
    if (!uv_of(g, x, y, &u, &v)) {
        /* Without raster coordinates the housing position is unknown: the flag 0 switches the
           contact shadow off, and the zero offsets and unit half sizes merely fill the arguments. */
        sq_behind(g, avg, x, y, 0, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, out);
        return;
    }
    float A = g->asp;
    float hx = (u - 0.5f) * A, hy = v - 0.5f;
    float sg = glass_sdf(g, hx, hy);
    /* Unequal bezels move the housing's centre away from the screen's. With bezel_l 0.1 and
       bezel_r 0.2, ox is 0.05 and bx is A / 2 + 0.15, so the left edge lies at -A / 2 - 0.1 as it
       should. */
    float ox = (g->bezel_r - g->bezel_l) * 0.5f, oy = (g->bezel_b - g->bezel_t) * 0.5f;
    float bx = A * 0.5f + (g->bezel_l + g->bezel_r) * 0.5f, by = 0.5f + (g->bezel_t + g->bezel_b) * 0.5f;
    float shs = sdrr(hx - ox, hy - oy, bx, by, g->bezel_radius);
    int additive = g->screen_add > 0.5f;
    float es = g->edge_soft;
    /* The punch hole is centred 0.07 from the left edge at half height. */
    float phx = hx + A * 0.5f - 0.07f;
    int in_hole = g->punch_hole > 0.0f && phx * phx + hy * hy < g->punch_hole * g->punch_hole;
    if (sg < es * 0.5f && !in_hole) {
        float e[3];
        screen_face(g, SQB, u, v, A, hx, hy, sg, fcell, fphys, fpc, fpp, e);
        /* What lies behind is worked out only for an additive screen or inside the soft edge band,
           where it shows through; elsewhere the screen light is the result. */
        if (additive || sg > -es * 0.5f) {
            float bgc[3];
            /* The glass distance is raised to a small positive value, so hz_front is asked about a
               point just outside the glass even when the sample lies inside it. */
            if (g->imat > 0 && shs < 0.0f && !additive)
                hz_front(g, avg, hx, hy, nr_fmax(sg, 0.0002f), shs, ox, oy, bx, by, bgc);
            else
                sq_behind(g, avg, x, y, 1, hx, hy, ox, oy, bx, by, bgc);
            float w = es > 0.0f ? 1.0f - sq_smooth(-es * 0.5f, es * 0.5f, sg) : 1.0f;
            for (int q = 0; q < 3; q++)
                out[q] = additive ? bgc[q] + e[q] * w : sq_mix(bgc[q], e[q], w);
            return;
        }
        out[0] = e[0];
        out[1] = e[1];
        out[2] = e[2];
        return;
    }
    /* With an edge softness of zero or more, a point inside the glass gets here only through the
       punch hole, so the radius divided by is positive. */
    if (sg < 0.0f) {
        float d = nr_sqrt(phx * phx + hy * hy) / g->punch_hole;
        float ring = 0.01f * nr_exp(-(d - 0.75f) * (d - 0.75f) / 0.01f);
        out[0] = 0.001f + ring;
        out[1] = 0.001f + ring;
        out[2] = 0.0015f + 1.4f * ring;
        return;
    }
    if (shs < 0.0f) {
        if (g->imat > 0) {
            hz_front(g, avg, hx, hy, sg, shs, ox, oy, bx, by, out);
            hz_controls(g, hx, hy, out);
        } else {
            flat_bezel(g, avg, hx, hy, A, sg, shs, ox, oy, bx, by, out);
        }
        /* Fittings alter the colour already in out, so the housing face has to be drawn first. */
        fittings(g, hx, hy, A, out);
        return;
    }
    sq_behind(g, avg, x, y, 1, hx, hy, ox, oy, bx, by, out);
}

/* ================================================================ camera */

/* The plane point seen through output position (px, py); 0 when the ray
 * never meets the screen plane. */
FN int cam_ray(GCST const SQG *g, float px, float py, THR float *sx, THR float *sy)
{
    /* Offsets from the frame centre in frame heights for both axes, so the distortion is round
       whatever the frame's aspect. */
    float xf = (px - (float)g->W * 0.5f) / (float)g->H, yf = (py - (float)g->H * 0.5f) / (float)g->H;
    float k = 1.0f + g->cam_distort * (xf * xf + yf * yf);
    if (g->cam == 0) {
        *sx = xf * k / g->cam_zoom + g->cam_x;
        *sy = yf * k / g->cam_zoom + g->cam_y;
        return 1;
    }
    xf *= k;
    yf *= k;
    float dx = g->F[0] * g->flen + g->R[0] * xf + g->D[0] * yf;
    float dy = g->F[1] * g->flen + g->R[1] * xf + g->D[1] * yf;
    float dz = g->F[2] * g->flen + g->R[2] * xf + g->D[2] * yf;
    /* The screen lies in the plane z = 0 and is seen from positive z, so a ray must head towards
       negative z. A level or rising one is refused, which also keeps the division below finite. */
    if (!(dz <= -1e-6f))
        return 0;
    /* With C[2] = 2 and dz = -0.5, t is 4 and the ray ends at z = 2 - 4 * 0.5 = 0, on the plane. */
    float t = -g->C[2] / dz;
    *sx = g->C[0] + t * dx;
    *sy = g->C[1] + t * dy;
    return 1;
}

/* Circle-of-confusion radius in output pixels of the point seen through
 * (px, py): a thin lens with a tilted focal plane, at most max_blur_px. */
FN float cam_coc(GCST const SQG *g, float px, float py)
{
    /* This must stay the same mapping as in cam_ray, or the blur would belong to a different plane
       point than the one sampled. */
    float xf = (px - (float)g->W * 0.5f) / (float)g->H, yf = (py - (float)g->H * 0.5f) / (float)g->H;
    float k = 1.0f + g->cam_distort * (xf * xf + yf * yf);
    xf *= k;
    yf *= k;
    float d[3];
    for (int c = 0; c < 3; c++)
        d[c] = g->F[c] * g->flen + g->R[c] * xf + g->D[c] * yf;
    if (!(d[2] <= -1e-6f))
        return g->max_blur_px;
    float t = -g->C[2] / d[2];
    float dn = d[0] * g->fnrm[0] + d[1] * g->fnrm[1] + d[2] * g->fnrm[2];
    float num = (g->fp[0] - g->C[0]) * g->fnrm[0] + (g->fp[1] - g->C[1]) * g->fnrm[1] + (g->fp[2] - g->C[2]) * g->fnrm[2];
    /* Ray parameter at the focal plane through fp with normal fnrm. A ray parallel to that plane,
       or one that meets it behind the camera, is given a focus far away at 1e7. */
    float s = nr_fabs(dn) > 1e-7f ? num / dn : 1e7f;
    if (!(s > 0.0f))
        s = 1e7f;
    /* Multiplying by flen turns ray parameters into depths along the viewing axis, given that F, R
       and D are orthonormal; fpd then rescales both alike. */
    float z = t * g->flen * g->fpd, zf = s * g->flen * g->fpd;
    /* The radius is zero where the point lies on the focal plane. The floors keep the quotient
       finite for points at the lens or a focus nearer than coc_f. */
    float r = g->coc_k * nr_fabs(z - zf) / (nr_fmax(z, 0.001f) * nr_fmax(zf - g->coc_f, 0.001f));
    return nr_fmin(r, g->max_blur_px);
}

/* Anti-aliasing sample (i, j) of pixel (x, y): a fixed jitter of up to 0.4
 * of a sub-cell, the miss colour when the ray misses the plane. */
FN void ss_sample(GCST const SQG *g, SQB_ARGS, int x, int y, int i, int j, int ss, float fs, float fcell, float fphys,
                  float fpc, float fpp, THR float *out)
{
    /* Position on the grid of sub-cells over the whole frame, in unsigned arithmetic so that it
       wraps. The jitter depends on nothing else, so a pixel gets the same sample points each time. */
    NR_U32 hxs = (NR_U32)x * (NR_U32)ss + (NR_U32)i, hys = (NR_U32)y * (NR_U32)ss + (NR_U32)j;
    float jx = (h2u(hxs, hys, 7u) - 0.5f) * 0.8f, jy = (h2u(hxs, hys, 8u) - 0.5f) * 0.8f;
    float fss = (float)ss;
    /* Offset from the pixel centre, scaled by the filter width fs. With ss = 2, fs = 1 and no
       jitter, i = 0 gives -0.25 and i = 1 gives 0.25. */
    float ox = (((float)i + 0.5f + jx) / fss - 0.5f) * fs, oy = (((float)j + 0.5f + jy) / fss - 0.5f) * fs;
    /* Written first because cam_ray leaves sx and sy unset on a miss, and the scene is then not
       sampled. */
    out[0] = g->miss_r;
    out[1] = g->miss_g;
    out[2] = g->miss_b;
    float sx, sy;
    if (cam_ray(g, (float)x + 0.5f + ox, (float)y + 0.5f + oy, &sx, &sy))
        scene_sample(g, SQB, sx, sy, fcell, fphys, fpc, fpp, out);
}

#endif /* SQ_SCENE_H */
