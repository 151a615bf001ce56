// Recording look: picture framing (aspect shapes, film gates, gate weave) and
// the date stamp / on-screen display drawn with the stroke font.
#ifndef NARV_RT_FRAME_H
#define NARV_RT_FRAME_H

#include "rt_core.h"

// ---------------------------------------------------------------- framing

enum { RT_NASPECT = 22, RT_FRAME_BLOCK = 24 };

struct RTAspect {
    double ratio;  // width / height; 0 = the frame's own ratio
    double radius; // corner radius, fraction of the shape height; > 0 = film gate
    double soft;   // edge softness, fraction of the frame height
    double glow;   // gate halo strength
    int overscan;  // 1 = television overscan edge
};

extern const RTAspect kAsp[RT_NASPECT];
extern const char *const rt_aspect_names[RT_NASPECT];

// Framing block layout (24 floats, read by k_fsm and k_frame).
enum {
    RTF_W = 0, RTF_H = 1, RTF_LEFT = 2, RTF_TOP = 3, RTF_SW = 4, RTF_SH = 5, RTF_CX = 6, RTF_CY = 7,
    RTF_K = 8, RTF_SCX = 9, RTF_SCY = 10, RTF_SOFT = 11, RTF_RAD = 12, RTF_BARS = 13, RTF_GREY = 14,
    RTF_OVERSCAN = 15, RTF_SMALLW = 16, RTF_SMALLH = 17, RTF_GLOW = 18, RTF_SRCW = 19, RTF_SRCH = 20
};

// 1 when `aspect` rounds to 2..21 (0 Native and 1 Pillarbox are no framing).
int rt_frame_active(const RTParams *p);
// Fills the 24-float framing block for a W x H frame (weave from p->frame).
void rt_frame_setup(const RTParams *p, int W, int H, float block[RT_FRAME_BLOCK]);

// ---------------------------------------------------------------- stamp and display

struct RTSeg { // capsule: segment with a radius; pixels, y down (kernel layout)
    float x0, y0, x1, y1, r;
};

struct RTBatch { // one colour, one opacity, one union of capsules
    int first, count;
    int x0, y0, x1, y1; // box, end exclusive
    float red, green, blue, opacity;
};

// Collect-mode record: the batches the crisp overlay kernel composites.
struct RTOverlay {
    RTSeg *segs;
    int nseg, capseg;
    RTBatch *batches;
    int nbatch, capbatch;
    int error;               // a growth failed; later batches were dropped
    int x0, y0, x1, y1;      // union box of all batches
};

// Paint-mode target: float RGB(A) picture; row y is at buf + y * stride
// (or at row height - 1 - y when bottom_up is set).
struct RTPicture {
    float *buf;
    int stride; // floats per row
    int comps;  // >= 3; only the first three are painted
    int width, height;
    int bottom_up;
};

struct RTDrawCtx {
    RTPicture *pic; // paint mode when given
    RTOverlay *ov;  // collect mode when given
    int W, H;       // clip size for batch boxes
};

enum { RT_NSTAMP_COLS = 8, RT_NGLYPHS = 58 };
extern const float kStampCols[RT_NSTAMP_COLS][3];
extern const float kShadowGrey[3];
// Glyphs for '!' (33) .. 'Z' (90): strokes "x0y0x1y1" on a 5 x 7 grid.
extern const char *const kStrokeGlyphs[RT_NGLYPHS];

// Draws (or collects) one line of text; glyph origin of the first character
// at (x, y), unit s (grid step in pixels). Any bytes are accepted; a
// character without a glyph leaves an empty cell.
void draw_text(RTDrawCtx *ctx, const char *text, const float colour[3], float x, float y, float s,
               float opacity);
// Draws (paint) or appends (collect) one batch of count capsules.
void draw_segs(RTDrawCtx *ctx, const RTSeg *segs, int count, const float colour[3], float opacity);
// Lays out the date stamp and on-screen display for a picture of height H
// whose recorded region is [x0, x0 + rw).
void draw_overlays(RTDrawCtx *ctx, const RTParams *p, int x0, int rw, int H);

// Collects the crisp overlay (burnIn off) into ov: -1 on a growth failure
// (ov emptied), 1 when batches were collected, else 0.
int rt_overlay_clean(const RTParams *p, const RTPlan *plan, RTOverlay *ov);
void rt_overlay_free(RTOverlay *ov);
// Burns stamp and display into three gw x gh raster planes. 0, or -1 when
// its working copy could not be allocated (the planes then stay unstamped).
int burn_overlays(const RTParams *p, float *R, float *G, float *B, int gw, int gh);

// Text of stamp line 2 for p->time at p->time_s: the running clock when
// p->clock is on and the text holds a clock, else the text itself (at most
// 63 bytes). out gets a NUL-terminated text.
void stamp_line2(const RTParams *p, char out[RT_TEXT]);
// Tape counter text "SP h:mm:ss" for a time in seconds (negative and
// non-finite times read as 0).
void stamp_counter_text(double time_s, char out[32]);

#endif
