/* Build tool: draws the ten housing plates procedurally and embeds them.
 *
 * Every plate is three images (sizes and boxes from the plate rows of
 * sq_tables.inc):
 *   0  baseline JPEG, RGB, W x H: housing colour (sRGB)
 *   1  PNG, RGB, W x H: R body opacity, G aperture mask (1 where the live
 *      screen shows), B glass highlight
 *   2  PNG, RGB, W/4 x H/4: R drop shadow on the surroundings, G proximity
 *      to the screen (glow on the housing), B 0
 * Each body is a stack of simple shapes (rounded boxes, discs, rings, slot
 * rows) with a material (plastic, gloss plastic, wood, metal, fabric), a bevel
 * lit from the upper left and a lip around the screen opening.
 *
 *   sq_plategen -o plate_data.c -H plate_images.h [-d DIR]
 *
 * -o: C source with the thirty images back to back in one read-only block
 *     (kSqPlateData, kSqPlateDataLen);
 * -H: header defining SQ_PLATE_IMAGES, the {offset, size} of every image in
 *     plate order, for the plate table;
 * -d: also writes every image as a file into DIR (plate_N_{colour.jpg,
 *     alpha.png,low.png}) for a look.
 * The output depends on nothing but this file and the plate rows. */
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nr_prelude.h" /* nr_hmix */

#define SQ_TABLES_PLATES
#include "sq_tables.inc"

typedef struct Row {
    int kind, W, H, w4, h4;
    float ax0, ay0, ax1, ay1, ox0, oy0, ox1, oy1;
    int ext;
} Row;

#define ROW(i, id, label, desc, kind, W, H, w4, h4, a0, a1, a2, a3, o0, o1, o2, o3, ext) \
    {kind, W, H, w4, h4, a0, a1, a2, a3, o0, o1, o2, o3, ext},
static const Row kRows[10] = {SQ_PLATE_ROWS(ROW)};
#undef ROW

/* ---------------------------------------------------------------- shapes */

enum { S_BOX, S_DISC, S_RING, S_SLOTS_H, S_SLOTS_V, S_DOTS };
enum { M_PLASTIC, M_GLOSS, M_WOOD, M_METAL, M_FABRIC, M_RUBBER, M_LAMP };

typedef struct Shape {
    int type;
    float cx, cy, hx, hy; /* centre and half sizes (disc / ring: hx radius) */
    float r;              /* corner radius (ring: half thickness) */
    int mat;
    float col[3];         /* sRGB */
    int n;                /* slot / dot count */
    float bevel;          /* bevel width in pixels */
} Shape;

typedef struct Plate {
    Row row;
    Shape s[48];
    int ns;
    float ap_r;   /* aperture corner radius */
    float ap_bow; /* pillow bow of a curved tube, pixels */
    float lip[3]; /* colour of the lip around the opening */
    float lip_w;  /* lip width */
} Plate;

static float clampf(float v, float a, float b)
{
    return v < a ? a : (v > b ? b : v);
}

static float sat(float v)
{
    return clampf(v, 0.0f, 1.0f);
}

static float smooth(float e0, float e1, float x)
{
    float t = sat((x - e0) / (e1 - e0));
    return t * t * (3.0f - 2.0f * t);
}

static float sd_box(float px, float py, float hx, float hy, float r)
{
    float m = hx < hy ? hx : hy;
    if (r > m)
        r = m;
    float qx = fabsf(px) - (hx - r), qy = fabsf(py) - (hy - r);
    float mx = qx > 0 ? qx : 0, my = qy > 0 ? qy : 0;
    float in = qx > qy ? qx : qy;
    return sqrtf(mx * mx + my * my) + (in < 0 ? in : 0) - r;
}

static float h2(int x, int y, int s)
{
    unsigned int v = nr_hmix((unsigned int)x * 0x9E3779B1u ^ nr_hmix((unsigned int)y * 0x85EBCA77u + (unsigned int)s * 0x27D4EB2Fu));
    return (float)(v & 0xFFFFFFu) / 16777216.0f;
}

static float vnoise(float x, float y, int s)
{
    float fx0 = floorf(x), fy0 = floorf(y);
    int ix = (int)fx0, iy = (int)fy0;
    float fx = x - fx0, fy = y - fy0;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    float a = h2(ix, iy, s), b = h2(ix + 1, iy, s), c = h2(ix, iy + 1, s), d = h2(ix + 1, iy + 1, s);
    return (a + (b - a) * fx) * (1 - fy) + (c + (d - c) * fx) * fy;
}

/* Distance from a point to a shape's bounding box: a lower bound of its
 * signed distance outside the box. */
static int box_far(const Shape *s, float x, float y, float lim)
{
    float ext = (s->type == S_RING ? s->r : 0.0f) + lim;
    return fabsf(x - s->cx) - s->hx > ext || fabsf(y - s->cy) - s->hy > ext;
}

/* Signed distance of a shape (negative inside). */
static float sd_shape(const Shape *s, float x, float y)
{
    float px = x - s->cx, py = y - s->cy;
    switch (s->type) {
    case S_DISC:
        return sqrtf(px * px + py * py) - s->hx;
    case S_RING:
        return fabsf(sqrtf(px * px + py * py) - s->hx) - s->r;
    case S_SLOTS_H:
    case S_SLOTS_V: {
        /* n parallel slots across the box */
        float along = s->type == S_SLOTS_H ? py : px;
        float len = s->type == S_SLOTS_H ? s->hy : s->hx;
        float pitch = 2.0f * len / (float)s->n;
        float k = floorf((along + len) / pitch);
        if (k < 0)
            k = 0;
        if (k > s->n - 1)
            k = (float)(s->n - 1);
        float c = -len + (k + 0.5f) * pitch;
        float th = pitch * 0.28f;
        if (s->type == S_SLOTS_H)
            return sd_box(px, py - c, s->hx, th, th);
        return sd_box(px - c, py, th, s->hy, th);
    }
    case S_DOTS: {
        /* a grid of round holes, n across */
        float pitch = 2.0f * s->hx / (float)s->n;
        float gx = floorf((px + s->hx) / pitch), gy = floorf((py + s->hy) / pitch);
        float cx = -s->hx + (gx + 0.5f) * pitch, cy = -s->hy + (gy + 0.5f) * pitch;
        float d = sqrtf((px - cx) * (px - cx) + (py - cy) * (py - cy)) - pitch * 0.3f;
        float box = sd_box(px, py, s->hx, s->hy, 0);
        return d > box ? d : box;
    }
    default:
        return sd_box(px, py, s->hx, s->hy, s->r);
    }
}

static void add(Plate *p, int type, float x0, float y0, float x1, float y1, float r, int mat, float cr, float cg,
                float cb)
{
    if (p->ns >= 48)
        return;
    Shape *s = &p->s[p->ns++];
    memset(s, 0, sizeof *s);
    s->type = type;
    s->cx = 0.5f * (x0 + x1);
    s->cy = 0.5f * (y0 + y1);
    s->hx = 0.5f * (x1 - x0);
    s->hy = 0.5f * (y1 - y0);
    s->r = r;
    s->mat = mat;
    s->col[0] = cr;
    s->col[1] = cg;
    s->col[2] = cb;
    s->n = 1;
    s->bevel = 18.0f;
}

static void disc(Plate *p, float cx, float cy, float rad, int mat, float cr, float cg, float cb)
{
    add(p, S_DISC, cx - rad, cy - rad, cx + rad, cy + rad, 0, mat, cr, cg, cb);
    p->s[p->ns - 1].bevel = rad * 0.35f;
}

static void slots(Plate *p, int horiz, float x0, float y0, float x1, float y1, int n, float cr, float cg, float cb)
{
    add(p, horiz ? S_SLOTS_H : S_SLOTS_V, x0, y0, x1, y1, 0, M_RUBBER, cr, cg, cb);
    p->s[p->ns - 1].n = n;
    p->s[p->ns - 1].bevel = 4.0f;
}

static void dots(Plate *p, float x0, float y0, float x1, float y1, int n, float cr, float cg, float cb)
{
    add(p, S_DOTS, x0, y0, x1, y1, 0, M_RUBBER, cr, cg, cb);
    p->s[p->ns - 1].n = n;
    p->s[p->ns - 1].bevel = 3.0f;
}

static void ring(Plate *p, float cx, float cy, float rad, float th, int mat, float cr, float cg, float cb)
{
    add(p, S_RING, cx - rad, cy - rad, cx + rad, cy + rad, th, mat, cr, cg, cb);
    p->s[p->ns - 1].bevel = th;
}

/* The ten bodies.  Coordinates in plate pixels; ox0..oy1 is the device's
 * extent and ax0..ay1 the screen opening. */
static void build(int i, Plate *p)
{
    memset(p, 0, sizeof *p);
    p->row = kRows[i];
    const Row *r = &p->row;
    float ox0 = r->ox0, oy0 = r->oy0, ox1 = r->ox1, oy1 = r->oy1;
    float ax0 = r->ax0, ay0 = r->ay0, ax1 = r->ax1, ay1 = r->ay1;
    float ah = ay1 - ay0;
    p->ap_r = r->kind == 0 ? 0.09f * ah : (r->kind == 1 ? 0.03f * ah : 0.004f * ah);
    p->ap_bow = r->kind == 0 ? 0.018f * ah : 0.0f;
    p->lip_w = r->kind == 2 ? 6.0f : 0.035f * ah;
    p->lip[0] = p->lip[1] = p->lip[2] = 0.05f;
    switch (i) {
    case 0: /* teak console: cabinet on four legs, fabric panel and two knobs on the right */
        add(p, S_BOX, ox0 + 90, oy1 - 240, ox0 + 150, oy1, 14, M_WOOD, 0.30f, 0.17f, 0.08f);
        add(p, S_BOX, ox1 - 150, oy1 - 240, ox1 - 90, oy1, 14, M_WOOD, 0.30f, 0.17f, 0.08f);
        add(p, S_BOX, ox0, oy0, ox1, oy1 - 190, 40, M_WOOD, 0.55f, 0.32f, 0.16f);
        add(p, S_BOX, ax1 + 90, ay0, ox1 - 80, ay1 - 330, 20, M_FABRIC, 0.40f, 0.33f, 0.24f);
        disc(p, 0.5f * (ax1 + 90 + ox1 - 80) - 120, ay1 - 170, 75, M_PLASTIC, 0.78f, 0.72f, 0.60f);
        disc(p, 0.5f * (ax1 + 90 + ox1 - 80) + 120, ay1 - 170, 75, M_PLASTIC, 0.78f, 0.72f, 0.60f);
        add(p, S_BOX, ax0 - 40, ay0 - 40, ax1 + 40, ay1 + 40, 0.12f * ah, M_PLASTIC, 0.62f, 0.52f, 0.36f);
        p->lip[0] = 0.08f, p->lip[1] = 0.06f, p->lip[2] = 0.04f;
        break;
    case 1: /* black portable with a chrome handle, dial panel and speaker at the right */
        ring(p, 0.5f * (ox0 + ox1), oy0 + 900, 760, 30, M_METAL, 0.82f, 0.83f, 0.85f);
        add(p, S_BOX, ox0, oy0 + 300, ox1, oy1, 70, M_PLASTIC, 0.07f, 0.07f, 0.075f);
        add(p, S_BOX, ax1 + 70, ay0, ox1 - 70, ay1, 30, M_METAL, 0.42f, 0.43f, 0.45f);
        disc(p, 0.5f * (ax1 + ox1), ay0 + 170, 110, M_PLASTIC, 0.12f, 0.12f, 0.13f);
        disc(p, 0.5f * (ax1 + ox1), ay0 + 450, 80, M_PLASTIC, 0.12f, 0.12f, 0.13f);
        slots(p, 1, ax1 + 130, ay0 + 600, ox1 - 130, ay1 - 60, 11, 0.02f, 0.02f, 0.02f);
        break;
    case 2: /* black living-room set: speaker slots and a button strip below */
        add(p, S_BOX, ox0, oy0, ox1, oy1, 60, M_PLASTIC, 0.055f, 0.055f, 0.06f);
        add(p, S_BOX, ax0 - 30, ay1 + 70, ax1 + 30, oy1 - 60, 24, M_PLASTIC, 0.08f, 0.08f, 0.085f);
        slots(p, 0, ax0 + 20, ay1 + 110, ax0 + 460, oy1 - 100, 16, 0.015f, 0.015f, 0.015f);
        slots(p, 0, ax1 - 460, ay1 + 110, ax1 - 20, oy1 - 100, 16, 0.015f, 0.015f, 0.015f);
        for (int k = 0; k < 6; k++)
            add(p, S_BOX, 760 + k * 95, ay1 + 150, 830 + k * 95, ay1 + 205, 8, M_GLOSS, 0.16f, 0.16f, 0.17f);
        disc(p, 1310, ay1 + 178, 14, M_LAMP, 0.9f, 0.1f, 0.05f);
        break;
    case 3: /* cream kitchen portable: top handle, round buttons, a speaker slot */
        add(p, S_BOX, ox0 + 300, oy0, ox1 - 300, oy0 + 120, 60, M_GLOSS, 0.88f, 0.84f, 0.72f);
        add(p, S_BOX, ox0 + 240, oy0 + 60, ox0 + 330, oy0 + 330, 40, M_GLOSS, 0.88f, 0.84f, 0.72f);
        add(p, S_BOX, ox1 - 330, oy0 + 60, ox1 - 240, oy0 + 330, 40, M_GLOSS, 0.88f, 0.84f, 0.72f);
        add(p, S_BOX, ox0, oy0 + 240, ox1, oy1, 120, M_GLOSS, 0.90f, 0.86f, 0.74f);
        slots(p, 1, ax0 + 60, ay1 + 110, ax0 + 620, oy1 - 110, 5, 0.35f, 0.32f, 0.26f);
        for (int k = 0; k < 3; k++)
            disc(p, ax1 - 380 + k * 150, ay1 + 190, 52, M_GLOSS, 0.70f, 0.22f, 0.16f);
        break;
    case 4: /* dark wood with a black side panel: knobs, switches, slatted speaker */
        add(p, S_BOX, ox0, oy0, ox1, oy1, 30, M_WOOD, 0.28f, 0.15f, 0.08f);
        add(p, S_BOX, ax1 + 80, oy0 + 110, ox1 - 90, oy1 - 110, 16, M_PLASTIC, 0.05f, 0.05f, 0.05f);
        disc(p, 0.5f * (ax1 + ox1) - 5, oy0 + 330, 95, M_METAL, 0.55f, 0.55f, 0.56f);
        disc(p, 0.5f * (ax1 + ox1) - 5, oy0 + 600, 70, M_METAL, 0.55f, 0.55f, 0.56f);
        for (int k = 0; k < 4; k++)
            add(p, S_BOX, ax1 + 130 + k * 85, oy0 + 760, ax1 + 190 + k * 85, oy0 + 850, 6, M_PLASTIC, 0.75f, 0.73f, 0.68f);
        slots(p, 1, ax1 + 130, oy0 + 960, ox1 - 140, oy1 - 160, 12, 0.01f, 0.01f, 0.01f);
        add(p, S_BOX, ax0 - 45, ay0 - 45, ax1 + 45, ay1 + 45, 0.12f * ah, M_PLASTIC, 0.11f, 0.10f, 0.09f);
        break;
    case 5: /* arcade cabinet: marquee, bezel, control panel, body to the floor */
        add(p, S_BOX, ox0, oy0, ox1, (float)r->H + 400, 24, M_PLASTIC, 0.035f, 0.035f, 0.04f);
        add(p, S_BOX, ox0 + 90, oy0 + 70, ox1 - 90, oy0 + 420, 16, M_GLOSS, 0.16f, 0.16f, 0.18f);
        add(p, S_BOX, ax0 - 110, ay0 - 110, ax1 + 110, ay1 + 110, 30, M_PLASTIC, 0.02f, 0.02f, 0.022f);
        add(p, S_BOX, ox0 - 0, 1900, ox1 + 0, 2250, 20, M_PLASTIC, 0.09f, 0.09f, 0.10f);
        add(p, S_BOX, 588, 2040, 612, 2180, 10, M_METAL, 0.6f, 0.6f, 0.62f);
        disc(p, 600, 2040, 60, M_GLOSS, 0.85f, 0.1f, 0.08f);
        for (int k = 0; k < 6; k++)
            disc(p, 950 + (k % 3) * 170, 2000 + (k / 3) * 150, 48, M_GLOSS, k % 2 ? 0.1f : 0.9f,
                 k % 2 ? 0.3f : 0.8f, k % 2 ? 0.9f : 0.1f);
        add(p, S_BOX, 850, 2700, 1150, 2900, 12, M_METAL, 0.35f, 0.35f, 0.36f);
        slots(p, 1, 870, 2720, 1130, 2880, 2, 0.02f, 0.02f, 0.02f);
        break;
    case 6: /* beige monitor on a swivel foot, small button row */
        add(p, S_BOX, 0.5f * (ox0 + ox1) - 420, oy1 - 110, 0.5f * (ox0 + ox1) + 420, oy1, 40, M_PLASTIC, 0.70f, 0.66f, 0.57f);
        add(p, S_BOX, 0.5f * (ox0 + ox1) - 200, oy1 - 300, 0.5f * (ox0 + ox1) + 200, oy1 - 80, 30, M_PLASTIC, 0.66f, 0.62f, 0.54f);
        add(p, S_BOX, ox0, oy0, ox1, oy1 - 260, 50, M_PLASTIC, 0.76f, 0.72f, 0.63f);
        for (int k = 0; k < 5; k++)
            add(p, S_BOX, ax1 - 520 + k * 90, ay1 + 110, ax1 - 460 + k * 90, ay1 + 150, 8, M_PLASTIC, 0.60f, 0.57f, 0.50f);
        disc(p, ax1 - 40, ay1 + 130, 12, M_LAMP, 0.2f, 0.9f, 0.2f);
        add(p, S_BOX, ax0 - 35, ay0 - 35, ax1 + 35, ay1 + 35, 0.05f * ah, M_PLASTIC, 0.66f, 0.62f, 0.54f);
        break;
    case 7: /* grey rack monitor: ears with handles, button strip, tally lamp */
        add(p, S_BOX, ox0, oy0, ox1, oy1, 10, M_METAL, 0.30f, 0.30f, 0.31f);
        add(p, S_BOX, ox0 + 40, oy0 + 180, ox0 + 110, oy1 - 180, 30, M_METAL, 0.62f, 0.62f, 0.64f);
        add(p, S_BOX, ox1 - 110, oy0 + 180, ox1 - 40, oy1 - 180, 30, M_METAL, 0.62f, 0.62f, 0.64f);
        add(p, S_BOX, ax0 - 30, ay1 + 60, ax1 + 30, oy1 - 50, 10, M_PLASTIC, 0.16f, 0.16f, 0.17f);
        for (int k = 0; k < 10; k++)
            add(p, S_BOX, ax0 + 40 + k * 100, ay1 + 110, ax0 + 110 + k * 100, ay1 + 170, 6, M_GLOSS, 0.45f, 0.46f, 0.48f);
        disc(p, 0.5f * (ax0 + ax1), oy0 + 130, 20, M_LAMP, 0.95f, 0.12f, 0.08f);
        slots(p, 0, ox0 + 180, ay0, ax0 - 60, ay1, 9, 0.08f, 0.08f, 0.085f);
        add(p, S_BOX, ax1 + 80, ay0 + 40, ox1 - 180, ay0 + 200, 8, M_PLASTIC, 0.20f, 0.20f, 0.21f);
        break;
    case 8: /* silver panel with side speakers on a round stand */
        add(p, S_BOX, 0.5f * (ox0 + ox1) - 360, oy1 - 80, 0.5f * (ox0 + ox1) + 360, oy1, 40, M_METAL, 0.70f, 0.71f, 0.73f);
        add(p, S_BOX, 0.5f * (ox0 + ox1) - 70, oy1 - 400, 0.5f * (ox0 + ox1) + 70, oy1 - 60, 20, M_METAL, 0.62f, 0.63f, 0.65f);
        add(p, S_BOX, ox0, oy0, ox1, oy1 - 360, 24, M_METAL, 0.72f, 0.73f, 0.75f);
        dots(p, ox0 + 60, ay0 + 80, ax0 - 60, ay1 - 80, 10, 0.12f, 0.12f, 0.13f);
        dots(p, ax1 + 60, ay0 + 80, ox1 - 60, ay1 - 80, 10, 0.12f, 0.12f, 0.13f);
        add(p, S_BOX, ax0 - 12, ay0 - 12, ax1 + 12, ay1 + 12, 6, M_PLASTIC, 0.09f, 0.09f, 0.10f);
        disc(p, ax1 - 30, ay1 + 55, 9, M_LAMP, 0.2f, 0.6f, 1.0f);
        break;
    default: /* 9: thin black bezel on a slim pedestal */
        add(p, S_BOX, 0.5f * (ox0 + ox1) - 330, oy1 - 26, 0.5f * (ox0 + ox1) + 330, oy1, 10, M_METAL, 0.22f, 0.22f, 0.23f);
        add(p, S_BOX, 0.5f * (ox0 + ox1) - 55, ay1, 0.5f * (ox0 + ox1) + 55, oy1 - 12, 8, M_METAL, 0.30f, 0.30f, 0.31f);
        add(p, S_BOX, ox0, oy0, ox1, ay1 + 16, 8, M_GLOSS, 0.03f, 0.03f, 0.032f);
        p->s[p->ns - 1].bevel = 5.0f;
        disc(p, 0.5f * (ox0 + ox1), ay1 + 8, 4, M_LAMP, 0.9f, 0.2f, 0.1f);
        break;
    }
}

/* Aperture distance: rounded box with a pillow bow on curved tubes. */
static float sd_aperture(const Plate *p, float x, float y)
{
    const Row *r = &p->row;
    float cx = 0.5f * (r->ax0 + r->ax1), cy = 0.5f * (r->ay0 + r->ay1);
    float hx = 0.5f * (r->ax1 - r->ax0), hy = 0.5f * (r->ay1 - r->ay0);
    float px = x - cx, py = y - cy;
    float ny = py / hy, nx = px / hx;
    float ex = hx - p->ap_bow * ny * ny, ey = hy - p->ap_bow * nx * nx;
    return sd_box(px, py, ex, ey, p->ap_r);
}

/* Texture factor of a material at a point (1 = the plain colour). */
static float texture(const Shape *s, float x, float y)
{
    switch (s->mat) {
    case M_WOOD: {
        float n = vnoise(x * 0.004f, y * 0.05f, 11);
        float grain = 0.5f + 0.5f * sinf(y * 0.09f + 9.0f * n + 3.0f * vnoise(x * 0.02f, y * 0.02f, 5));
        return 0.78f + 0.3f * grain;
    }
    case M_FABRIC: {
        float w = ((int)(x / 5.0f) + (int)(y / 5.0f)) & 1 ? 0.9f : 1.05f;
        return w * (0.92f + 0.16f * vnoise(x * 0.2f, y * 0.2f, 3));
    }
    case M_METAL:
        return 0.9f + 0.12f * vnoise(x * 0.01f, y * 1.2f, 7);
    case M_PLASTIC:
        return 0.96f + 0.06f * vnoise(x * 0.15f, y * 0.15f, 9);
    default:
        return 1.0f;
    }
}

static float material(const Shape *s, float tex, int k, float shade)
{
    float c = s->col[k] * tex;
    if (s->mat == M_LAMP)
        return sat(c * 1.1f);
    float gloss = s->mat == M_GLOSS || s->mat == M_METAL ? 0.35f : 0.15f;
    float lit = c * (0.72f + 0.5f * shade);
    if (shade > 0.35f)
        lit += gloss * (shade - 0.35f);
    return sat(lit);
}

typedef struct Pix {
    float col[3];
    float alpha;
    float mask;
    float glass;
} Pix;

static void eval(const Plate *p, float x, float y, Pix *o)
{
    const Row *r = &p->row;
    float col[3] = {0.0f, 0.0f, 0.0f};
    float alpha = 0.0f;
    /* front to back: the last shape is on top; stop once covered */
    for (int i = p->ns - 1; i >= 0 && alpha < 0.999f; i--) {
        const Shape *s = &p->s[i];
        if (box_far(s, x, y, 1.0f))
            continue;
        float d = sd_shape(s, x, y);
        float cov = sat(0.5f - d);
        if (cov <= 0.0f)
            continue;
        /* bevel: the surface turns toward the light near an edge */
        float e = 0.75f;
        float shade = 0.5f;
        if (d > -s->bevel) {
            float gx = sd_shape(s, x + 1.0f, y) - d, gy = sd_shape(s, x, y + 1.0f) - d;
            float gl = sqrtf(gx * gx + gy * gy) + 1e-6f;
            float t = 1.0f - (-d) / s->bevel;
            shade = 0.5f + 0.5f * t * (-gx * -0.6f + -gy * -0.8f) / gl;
            e = 0.75f + 0.25f * (1.0f - t);
        }
        shade = sat(shade * e + (1.0f - e) * 0.5f);
        /* a soft top-to-bottom gradient over the whole plate */
        shade = sat(shade + 0.08f * (0.5f - y / (float)r->H));
        float tex = texture(s, x, y);
        float wgt = (1.0f - alpha) * cov;
        for (int k = 0; k < 3; k++)
            col[k] += material(s, tex, k, shade) * wgt;
        alpha += wgt;
    }
    if (alpha > 0.0f)
        for (int k = 0; k < 3; k++)
            col[k] /= alpha;
    /* the lip around the screen opening, then the opening itself */
    float da = sd_aperture(p, x, y);
    if (alpha > 0.0f && da < p->lip_w) {
        float t = sat((p->lip_w - da) / 2.0f);
        float depth = sat(1.0f - da / p->lip_w);
        for (int k = 0; k < 3; k++) {
            float lip = p->lip[k] * (0.6f + 0.8f * depth);
            col[k] = col[k] + (lip - col[k]) * t;
        }
    }
    float inside = sat(0.5f - da);
    o->mask = inside;
    o->alpha = alpha * (1.0f - inside);
    /* the opening shows tube glass in the colour image */
    for (int k = 0; k < 3; k++)
        col[k] = col[k] + (0.04f - col[k]) * inside;
    for (int k = 0; k < 3; k++)
        o->col[k] = col[k];
    /* glass highlight: a soft diagonal band near the upper left, a faint sheen */
    float u = (x - r->ax0) / (r->ax1 - r->ax0), v = (y - r->ay0) / (r->ay1 - r->ay0);
    float band = smooth(0.34f, 0.18f, fabsf(u + v - 0.55f)) * smooth(1.2f, 0.3f, u + v);
    float rim = smooth(0.05f * (r->ay1 - r->ay0), 0.0f, -da) * 0.25f;
    o->glass = inside * sat(0.06f + 0.42f * band + rim);
}

/* ---------------------------------------------------------------- output */

typedef struct Buf {
    unsigned char *d;
    size_t n, cap;
} Buf;

static void put(void *ctx, void *data, int size)
{
    Buf *b = (Buf *)ctx;
    if (b->n + (size_t)size > b->cap) {
        size_t cap = b->cap ? b->cap : 65536;
        while (cap < b->n + (size_t)size)
            cap *= 2;
        unsigned char *nd = (unsigned char *)realloc(b->d, cap);
        if (!nd) {
            fprintf(stderr, "sq_plategen: out of memory\n");
            exit(1);
        }
        b->d = nd;
        b->cap = cap;
    }
    memcpy(b->d + b->n, data, (size_t)size);
    b->n += (size_t)size;
}

static unsigned char byte(float v)
{
    return (unsigned char)(sat(v) * 255.0f + 0.5f);
}

static void write_file(const char *dir, int plate, const char *name, const Buf *b)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/plate_%d_%s", dir, plate, name);
    FILE *f = fopen(path, "wb");
    if (!f || fwrite(b->d, 1, b->n, f) != b->n) {
        fprintf(stderr, "sq_plategen: cannot write %s\n", path);
        exit(1);
    }
    fclose(f);
}

/* A quarter-size composite for a look: the plate over a grey wall (its
 * shadow on it), colour bars in the opening, the glow and the glass on top. */
static void preview(const char *dir, int plate, const Row *r, const unsigned char *rgb, const unsigned char *abm,
                    const unsigned char *low)
{
    int w = r->w4, h = r->h4;
    unsigned char *o = (unsigned char *)malloc((size_t)w * h * 3);
    if (!o)
        return;
    static const float bars[7][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            size_t f = ((size_t)(y * 4) * r->W + (size_t)(x * 4)) * 3, q = ((size_t)y * w + x) * 3;
            float a = abm[f] / 255.0f, m = abm[f + 1] / 255.0f, gl = abm[f + 2] / 255.0f;
            float sh = low[q] / 255.0f, glow = low[q + 1] / 255.0f;
            float u = ((float)x * 4 - r->ax0) / (r->ax1 - r->ax0);
            int bi = (int)(u * 7);
            bi = bi < 0 ? 0 : (bi > 6 ? 6 : bi);
            for (int k = 0; k < 3; k++) {
                float wall = 0.45f * (1.0f - sh);
                float scr = 0.75f * bars[bi][k];
                float body = rgb[f + k] / 255.0f + 0.25f * glow * 0.8f;
                float v = wall * (1 - a - m) + body * a + scr * m + 0.5f * gl;
                o[q + k] = byte(v);
            }
        }
    char path[4096];
    snprintf(path, sizeof path, "%s/plate_%d_preview.png", dir, plate);
    stbi_write_png(path, w, h, 3, o, w * 3);
    free(o);
}

int main(int argc, char **argv)
{
    const char *out_c = NULL, *out_h = NULL, *dir = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "-o"))
            out_c = argv[i + 1];
        else if (!strcmp(argv[i], "-H"))
            out_h = argv[i + 1];
        else if (!strcmp(argv[i], "-d"))
            dir = argv[i + 1];
    }
    if (!out_c || !out_h) {
        fprintf(stderr, "usage: sq_plategen -o plate_data.c -H plate_images.h [-d DIR]\n");
        return 1;
    }
    stbi_write_png_compression_level = 5;
    Buf all = {0};
    size_t off[10][3], len[10][3];
    for (int i = 0; i < 10; i++) {
        Plate p;
        build(i, &p);
        const Row *r = &p.row;
        size_t n = (size_t)r->W * (size_t)r->H;
        unsigned char *rgb = (unsigned char *)malloc(n * 3);
        unsigned char *abm = (unsigned char *)malloc(n * 3);
        unsigned char *low = (unsigned char *)calloc((size_t)r->w4 * (size_t)r->h4 * 3, 1);
        if (!rgb || !abm || !low) {
            fprintf(stderr, "sq_plategen: out of memory\n");
            return 1;
        }
        for (int y = 0; y < r->H; y++)
            for (int x = 0; x < r->W; x++) {
                Pix px;
                eval(&p, (float)x + 0.5f, (float)y + 0.5f, &px);
                size_t o = ((size_t)y * r->W + x) * 3;
                rgb[o] = byte(px.col[0]);
                rgb[o + 1] = byte(px.col[1]);
                rgb[o + 2] = byte(px.col[2]);
                abm[o] = byte(px.alpha);
                abm[o + 1] = byte(px.mask);
                abm[o + 2] = byte(px.glass);
            }
        /* quarter image: soft shadow of the body thrown down and to the right,
         * and the glow falling off from the opening over the body */
        float ah = r->ay1 - r->ay0;
        for (int y = 0; y < r->h4; y++)
            for (int x = 0; x < r->w4; x++) {
                float fx = ((float)x + 0.5f) * 4.0f, fy = ((float)y + 0.5f) * 4.0f;
                float dmin = 1e9f;
                for (int k = 0; k < p.ns; k++) {
                    if (box_far(&p.s[k], fx - 30.0f, fy - 70.0f, 100.0f))
                        continue;
                    float d = sd_shape(&p.s[k], fx - 30.0f, fy - 70.0f);
                    if (d < dmin)
                        dmin = d;
                }
                float shadow = sat(0.5f - dmin / 160.0f);
                shadow *= shadow;
                float da = sd_aperture(&p, fx, fy);
                float cover = 0.0f;
                for (int k = 0; k < p.ns; k++) {
                    if (box_far(&p.s[k], fx, fy, 4.0f))
                        continue;
                    float c = sat(0.5f - sd_shape(&p.s[k], fx, fy) / 4.0f);
                    if (c > cover)
                        cover = c;
                }
                float glow = da > 0.0f ? expf(-da / (0.12f * ah)) * cover : 0.0f;
                size_t o = ((size_t)y * r->w4 + x) * 3;
                low[o] = byte(shadow * 0.85f);
                low[o + 1] = byte(glow);
                low[o + 2] = 0;
            }
        Buf img[3] = {{0}, {0}, {0}};
        if (!stbi_write_jpg_to_func(put, &img[0], r->W, r->H, 3, rgb, 88) ||
            !stbi_write_png_to_func(put, &img[1], r->W, r->H, 3, abm, r->W * 3) ||
            !stbi_write_png_to_func(put, &img[2], r->w4, r->h4, 3, low, r->w4 * 3)) {
            fprintf(stderr, "sq_plategen: cannot encode plate %d\n", i);
            return 1;
        }
        if (dir)
            preview(dir, i, r, rgb, abm, low);
        static const char *names[3] = {"colour.jpg", "alpha.png", "low.png"};
        for (int k = 0; k < 3; k++) {
            off[i][k] = all.n;
            len[i][k] = img[k].n;
            put(&all, img[k].d, (int)img[k].n);
            if (dir)
                write_file(dir, i, names[k], &img[k]);
            free(img[k].d);
        }
        free(rgb);
        free(abm);
        free(low);
    }

    FILE *h = fopen(out_h, "wb");
    if (!h) {
        fprintf(stderr, "sq_plategen: cannot write %s\n", out_h);
        return 1;
    }
    fprintf(h, "/* Generated by sq_plategen: offset and size of every housing plate image. */\n");
    fprintf(h, "#define SQ_PLATE_DATA_LEN %zuu\n#define SQ_PLATE_IMAGES { \\\n", all.n);
    for (int i = 0; i < 10; i++)
        fprintf(h, "    {{%zuu, %zuu}, {%zuu, %zuu}, {%zuu, %zuu}}, \\\n", off[i][0], len[i][0], off[i][1], len[i][1],
                off[i][2], len[i][2]);
    fprintf(h, "}\n");
    fclose(h);

    FILE *c = fopen(out_c, "wb");
    if (!c) {
        fprintf(stderr, "sq_plategen: cannot write %s\n", out_c);
        return 1;
    }
    fprintf(c, "/* Generated by sq_plategen: the thirty housing plate images, back to back. */\n");
    fprintf(c, "extern const unsigned char kSqPlateData[];\nextern const unsigned long kSqPlateDataLen;\n");
    fprintf(c, "const unsigned long kSqPlateDataLen = %zuu;\n", all.n);
    fprintf(c, "const unsigned char kSqPlateData[%zu] =\n\"", all.n + 1);
    int col = 0;
    for (size_t i = 0; i < all.n; i++) {
        unsigned char b = all.d[i];
        if (b >= 32 && b < 127 && b != '\\' && b != '"' && b != '?') {
            fputc(b, c);
            col += 1;
        } else {
            fprintf(c, "\\%03o", b);
            col += 4;
        }
        if (col >= 120) {
            fputs("\"\n\"", c);
            col = 0;
        }
    }
    fputs("\";\n", c);
    if (fclose(c) != 0) {
        fprintf(stderr, "sq_plategen: cannot write %s\n", out_c);
        return 1;
    }
    free(all.d);
    return 0;
}
