// NARV Flares automatic lights: grid, blob detection and window tracking.
#include "fq_auto.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// A NaN fails both comparisons and comes back unchanged, so callers must not rely on this to
// remove one.
float clampf(float v, float a, float b)
{
    return v < a ? a : (v > b ? b : v);
}

// Running totals for one connected blob. Sums are double because cell values can be huge. The
// cx/cy box counts grid cells, while the px/py box spans the positions stored in the cells.
struct BlobAcc {
    double sx, sy, sw, peak, area, meanSum;
    int cells;
    int cx0, cx1, cy0, cy1;
    float px0, px1, py0, py1;
    double sr, sg, sb, sw2;
};

struct Cand {
    LightBlob b;
    float inten;
};

// Labelling stops starting new blobs at this count, so in a very busy grid the cells late in scan
// order stay unlabelled.
const int kMaxBlobs = 4096;

}  // namespace

// Returns 0 on success and -1 on failure, where a non-null grid is left zeroed. The memset drops
// any cells pointer already held, so free a used grid before allocating it again.
int fq_grid_alloc(LightGrid *g, int w, int h)
{
    if (!g)
        return -1;
    memset(g, 0, sizeof *g);
    if (w <= 0 || h <= 0)
        return -1;
    const int cell = fq_grid_cell(w);
    // Rounds up so a partial cell at the edge still gets a column or row: w = 1001 with cell 8
    // gives 126 columns.
    const int cols = (w + cell - 1) / cell, rows = (h + cell - 1) / cell;
    LightCell *c = static_cast<LightCell *>(calloc((size_t)cols * (size_t)rows, sizeof(LightCell)));
    if (!c)
        return -1;
    g->w = w;
    g->h = h;
    g->cell = cell;
    g->cols = cols;
    g->rows = rows;
    g->cells = c;
    return 0;
}

void fq_grid_free(LightGrid *g)
{
    if (!g)
        return;
    free(g->cells);
    // Clearing the pointer makes a second free harmless and makes fq_grid_detect return 0 for this
    // grid.
    g->cells = nullptr;
}

// Returns the number of blobs written, best score first before merging. Either output array may be
// null, and the blobs are still counted. Bad arguments, failed allocation and a scene that is too
// dark or flat all give 0.
int fq_grid_detect(const LightGrid *g, const LightDetectParams *p, LightBlob *out, float *inten,
                   int cap, LightDetectStats *st)
{
    if (st)
        memset(st, 0, sizeof *st);
    if (!g || !g->cells || !p || cap <= 0 || g->cols <= 0 || g->rows <= 0)
        return 0;
    const int cols = g->cols, rows = g->rows, n = cols * rows;
    const float D = sqrtf((float)g->w * (float)g->w + (float)g->h * (float)g->h);

    float *val = static_cast<float *>(malloc(sizeof(float) * (size_t)n));
    int *label = static_cast<int *>(malloc(sizeof(int) * (size_t)n));
    int *stack = static_cast<int *>(malloc(sizeof(int) * (size_t)n));
    BlobAcc *acc = static_cast<BlobAcc *>(malloc(sizeof(BlobAcc) * kMaxBlobs));
    // Leaves room for candidates that merging later removes: cap 10 allows 46. The list fills in
    // scan order, not by score, so once it is full the later blobs are lost even if brighter.
    const int maxCand = 3 * cap + 16;
    Cand *cand = static_cast<Cand *>(malloc(sizeof(Cand) * (size_t)maxCand));
    int written = 0;
    // The goto may not jump forward past initialised variables in the same scope, which is why the
    // working code sits in its own block. Freeing a null pointer at the label does nothing.
    if (!val || !label || !stack || !acc || !cand)
        goto done;
    {
        // 1. cell values inside the kept band
        const int skipB = (int)floorf(p->skipBottom * (float)g->h / (float)g->cell);
        // Fractions of the height become whole rows, rounded down: 0.1 of 1080 with cell 8 is
        // 13.5, so 13 rows. Row 0 counts as the bottom.
        const int skipT = (int)floorf(p->skipTop * (float)g->h / (float)g->cell);
        int valid = 0;
        float u = 0;
        for (int cy = 0; cy < rows; cy++)
            for (int cx = 0; cx < cols; cx++) {
                const int i = cy * cols + cx;
                float v = g->cells[i].v[0];
                // Only NaN differs from itself. Left in, it would count as valid yet fall out of
                // the histogram and shift the median.
                if (v != v)
                    v = 0;
                if (cy >= skipB && cy < rows - skipT) {
                    val[i] = v;
                    if (valid == 0 || v > u)
                        u = v;
                    valid++;
                } else {
                    // The marker fails the val >= 0 test, keeping skipped rows out of the
                    // histogram, and stays below any threshold above -1.
                    val[i] = -1;
                }
            }
        if (st)
            st->valid = valid;
        // Caps the histogram range at 4, so one extreme cell cannot squeeze all the others into
        // the lowest bins.
        const float hp = fminf(u, 4.0f);
        if (valid < 4 || !(hp >= 0.001f))
            goto done;
        // 3-4. histogram, median and top
        static const int kBins = 2048;
        int hist[kBins];
        memset(hist, 0, sizeof hist);
        for (int i = 0; i < n; i++)
            if (val[i] >= 0) {
                // With hp = 4, a value of 1 gives 511.75 and lands in bin 511. Anything at or
                // above hp goes into the last bin.
                int b = (int)(fminf(val[i], hp) / hp * 2047.0f);
                b = b < 0 ? 0 : (b > 2047 ? 2047 : b);
                hist[b]++;
            }
        int run = 0, bm = kBins - 1;
        for (int b = 0; b < kBins; b++) {
            run += hist[b];
            // With 100 valid cells this stops at the bin holding the 51st lowest value.
            if (run > valid / 2) {
                bm = b;
                break;
            }
        }
        // Takes the centre of the bin: bin 511 with hp = 4 gives about 0.999.
        const float med = ((float)bm + 0.5f) * hp / 2048.0f;
        run = 0;
        int bt = 0;
        for (int b = kBins - 1; b >= 0; b--) {
            run += hist[b];
            // Stops at the third brightest cell, so one or two isolated hot cells cannot set the
            // top level.
            if (run > 2) {
                bt = b;
                break;
            }
        }
        const float top = ((float)bt + 0.5f) * hp / 2048.0f;
        if (st) {
            st->median = med;
            st->top = top;
        }
        // 5-6. threshold
        const float ct = top > 1 ? (top - 1) * 0.5f + 1 : top;
        // Only half of the part of top above 1 counts: top 3 becomes 2, and with a median of 0.1
        // the span is 1.9.
        const float span = ct - med;
        const float flo = fmaxf(med + 0.05f, 0.08f);
        float thr;
        if (p->adaptive) {
            // Nothing stands out enough from the median. The stats keep median and top, but
            // threshold and candidates stay 0.
            if (top < flo + 0.02f)
                goto done;
            // Sensitivity 0 puts the threshold 65% of the span above the median, and 1 puts it at
            // 10%. With median 0.1, span 1.9 and sensitivity 0.5 it is 0.375 * 1.9 + 0.1 = 0.8125.
            thr = fmaxf((0.65f - 0.55f * clampf(p->sensitivity, 0, 1)) * span + med, flo);
        } else {
            thr = p->threshold;
        }
        // The floor for later lowering. A fixed threshold already under flo is its own floor, so
        // it is never lowered.
        const float low = fminf(thr, flo);
        // Keeps the division in the score finite when the span is zero or negative, which a fixed
        // threshold allows.
        const float spanS = fmaxf(span, 0.001f);
        const float ms = p->adaptive ? p->minSize * 0.5f : p->minSize;
        static const int kOx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
        static const int kOy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
        int nc = 0;
        // Each pass labels the whole grid again from scratch, because a lower threshold can join
        // blobs that were separate before.
        for (int pass = 0;; pass++) {
            // 7. labelling
            for (int i = 0; i < n; i++)
                label[i] = 0;
            int nb = 0;
            for (int i = 0; i < n && nb < kMaxBlobs; i++) {
                if (label[i] || !(val[i] >= thr))
                    continue;
                nb++;
                BlobAcc &A = acc[nb - 1];
                memset(&A, 0, sizeof A);
                // The box starts inside out, so the first cell sets both ends.
                A.cx0 = A.cy0 = 1 << 30;
                A.cx1 = A.cy1 = -1;
                A.px0 = A.py0 = 1e30f;
                A.px1 = A.py1 = -1e30f;
                int sp = 0;
                // Cells are labelled when pushed, not when popped. Each one therefore enters the
                // stack at most once per pass, and n entries are enough.
                label[i] = nb;
                stack[sp++] = i;
                while (sp > 0) {
                    const int c = stack[--sp];
                    const int cx = c % cols, cy = c / cols;
                    const LightCell &L = g->cells[c];
                    // Weights by the excess over 90% of the threshold, so bright cells dominate
                    // position and colour while cells right at a positive threshold still count.
                    // At thr 0.5, a cell of 0.5 weighs 0.0501 and a cell of 1.0 weighs 0.5501.
                    const double wgt = (double)val[c] - 0.9 * (double)thr + 0.0001;
                    A.sx += wgt * L.v[5];
                    A.sy += wgt * L.v[6];
                    A.sw += wgt;
                    if (val[c] > A.peak)
                        A.peak = val[c];
                    A.area += L.v[7];
                    A.meanSum += L.v[1];
                    A.cells++;
                    A.cx0 = std::min(A.cx0, cx);
                    A.cx1 = std::max(A.cx1, cx);
                    A.cy0 = std::min(A.cy0, cy);
                    A.cy1 = std::max(A.cy1, cy);
                    A.px0 = fminf(A.px0, L.v[5]);
                    A.px1 = fmaxf(A.px1, L.v[5]);
                    A.py0 = fminf(A.py0, L.v[6]);
                    A.py1 = fmaxf(A.py1, L.v[6]);
                    A.sr += wgt * L.v[2];
                    A.sg += wgt * L.v[3];
                    A.sb += wgt * L.v[4];
                    A.sw2 += wgt;
                    for (int k = 0; k < 8; k++) {
                        const int nx = cx + kOx[k], ny = cy + kOy[k];
                        if (nx < 0 || ny < 0 || nx >= cols || ny >= rows)
                            continue;
                        const int j = ny * cols + nx;
                        if (!label[j] && val[j] >= thr) {
                            label[j] = nb;
                            stack[sp++] = j;
                        }
                    }
                }
            }
            // 8. candidates
            nc = 0;
            for (int b = 0; b < nb && nc < maxCand; b++) {
                const BlobAcc &A = acc[b];
                const float N = (float)A.area;
                // Diameter of a circle with the same area: 100 gives about 11.3.
                const float dEq = 2.0f * sqrtf(N / 3.14159265358979323846f);
                const float O =
                    fmaxf(sqrtf(N), fmaxf(A.px1 - A.px0, A.py1 - A.py0) + 1.0f);
                // Both measures must be too small for rejection, so a thin streak survives: area 4
                // has diameter 2.3, but a spread of 20 gives O = 21.
                if (dEq < ms && O < ms)
                    continue;
                const int bc = A.cx1 - A.cx0 + 1, br = A.cy1 - A.cy0 + 1;
                // Drops broad bright areas by their cell box: 30 cells of 8 make 240, over a limit
                // of 0.1 * 1920 = 192.
                if ((float)(std::max(bc, br) * g->cell) > p->maxSize * (float)g->w)
                    continue;
                Cand &C = cand[nc];
                const double sw = A.sw != 0 ? A.sw : 1e-30;
                C.b.x = (float)(A.sx / sw);
                C.b.y = (float)(A.sy / sw);
                C.b.peak = (float)A.peak;
                C.b.size = fmaxf(1.0f, dEq);
                float cr = (float)A.sr, cg = (float)A.sg, cb = (float)A.sb;
                const float m = fmaxf(cr, fmaxf(cg, cb));
                if (!(m <= 3.4028234e38f)) {
                    // Sums of lights beyond the float range (values up to
                    // 1e30 weighted by as much): the ratios in double.
                    const double md = std::max(A.sr, std::max(A.sg, A.sb));
                    C.b.r = (float)(A.sr / md);
                    C.b.g = (float)(A.sg / md);
                    C.b.b = (float)(A.sb / md);
                } else if (m > 1e-6f) {
                    // Scales the largest channel to 1, so the colour carries only hue and
                    // brightness stays in peak and inten.
                    C.b.r = cr / m;
                    C.b.g = cg / m;
                    C.b.b = cb / m;
                } else {
                    // Too little colour to take ratios from, so the light counts as white.
                    C.b.r = C.b.g = C.b.b = 1;
                }
                // Peak height above the median in spans. It can pass 1 because span is compressed:
                // median 0.1, span 1.9 and peak 3 give about 1.53.
                const float U = clampf(((float)A.peak - med) / spanS, 0, 3);
                const float fill = (float)A.cells / (float)(bc * br);
                const float aspect = (float)std::min(bc, br) / (float)std::max(bc, br);
                const float q = O / (0.03f * D);
                // Favours compact, round, well-filled and bright blobs. Dividing by 1.69 (1.3 *
                // 1.3) brings the aspect and fill terms back to at most 1. The small constant
                // keeps scores above zero, since the merge uses a negative score as its marker.
                C.b.score = (0.35f + 0.65f / (1 + q * q)) *
                                (0.5f + 0.5f * fminf(1.0f, sqrtf(N / 40.0f))) * U *
                                (aspect + 0.3f) * (fminf(fill, 1.0f) + 0.3f) / 1.69f +
                            0.0001f;
                const float Uc = clampf(U, 0, 1);
                // Ranges from 0.12 to 0.65, and area stops adding at 60.
                C.inten = 0.12f + 0.38f * powf(Uc, 1.5f) + 0.15f * fminf(1.0f, sqrtf(N / 60.0f));
                nc++;
            }
            // Overwritten on every pass, so the caller sees the values of the last one.
            if (st) {
                st->threshold = thr;
                st->pass = pass;
                st->candidates = nc;
            }
            // 9. lower the threshold when too few were found
            if (nc >= p->minLights || thr <= low + 0.00001f || pass >= 14)
                break;
            // Takes away 28% of the distance to the median: from 0.8125 with median 0.1 it drops
            // to 0.613.
            thr = fmaxf(med + 0.72f * (thr - med), low);
        }
        // 10. stable sort by score, highest first
        for (int i = 1; i < nc; i++) {
            Cand c = cand[i];
            int j = i - 1;
            // The strict comparison leaves equal scores in scan order.
            while (j >= 0 && cand[j].b.score < c.b.score) {
                cand[j + 1] = cand[j];
                j--;
            }
            cand[j + 1] = c;
        }
        // 11. merge and output
        const float R = D * p->mergeDist;
        for (int i = 0; i < nc; i++) {
            if (!(cand[i].b.score >= 0))
                continue;
            for (int j = i + 1; j < nc; j++) {
                if (!(cand[j].b.score >= 0))
                    continue;
                const float dx = cand[j].b.x - cand[i].b.x, dy = cand[j].b.y - cand[i].b.y;
                // The higher-ranked blob gains half the other's score but keeps its own position,
                // colour and size. Distances are measured from that blob alone, so a chain does
                // not collapse into one. The list is not sorted again afterwards.
                if (dx * dx + dy * dy < R * R) {
                    cand[i].b.score += 0.5f * cand[j].b.score;
                    cand[j].b.score = -1;
                }
            }
            if (written < cap) {
                if (out)
                    out[written] = cand[i].b;
                if (inten)
                    inten[written] = cand[i].inten;
                written++;
            }
        }
    }
done:
    free(val);
    free(label);
    free(stack);
    free(acc);
    free(cand);
    return written;
}

// ---- tracking ---------------------------------------------------------------------------------

int pair_cmp(const TrackPair *a, const TrackPair *b)
{
    // Orders by distance, then track, then detection, so ties are settled the same way on every
    // run.
    if (a->d2 < b->d2)
        return -1;
    if (a->d2 > b->d2 || !(a->d2 == b->d2))
        return 1;
    if (a->track != b->track)
        return a->track - b->track;
    return a->det - b->det;
}

namespace {

// State of one light between frames. Velocity is in position units per frame, misses counts
// consecutive unmatched frames, and fade runs up to 1.
struct LightTrack {
    float x, y, vx, vy, intensity, r, g, b, size, fade;
    int misses;
};

}  // namespace

// Replays all frames in order from an empty track list and outputs the state after the last one,
// so nothing carries over between calls. A null frame is skipped without ageing any track.
int fq_auto_track(const LightBlob *const *dets, const float *const *inten, const int *counts,
                  int frames, int fadeIn, int fadeOut, float diag, TrackedLight *out, int cap)
{
    if (frames <= 0 || !dets || !counts)
        return 0;
    // With a fade-out of two or more frames, the first missed frame costs no fade, which hides a
    // single-frame dropout.
    const int grace = fadeOut >= 2 ? 1 : 0;
    if (fadeIn < 1)
        fadeIn = 1;
    if (fadeOut < 1)
        fadeOut = 1;
    const float inStep = 1.0f / (float)fadeIn, outStep = 1.0f / (float)fadeOut;
    // Limits of the search radius: a diagonal of 2000 gives 60 to 240.
    const float gLo = 0.03f * diag, gHi = 0.12f * diag;
    LightTrack tr[FQ_MAX_TRACKS];
    int nt = 0;
    bool first = true;
    // One copy per thread, kept out of the function's stack frame. It has room for every track
    // paired with every detection, so np cannot overrun it.
    static thread_local TrackPair pairs[FQ_MAX_TRACKS * FQ_MAX_DETECT];
    for (int f = 0; f < frames; f++) {
        const LightBlob *D = dets[f];
        if (!D)
            continue;
        const float *I = inten ? inten[f] : nullptr;
        int k = counts[f];
        k = k < 0 ? 0 : (k > FQ_MAX_DETECT ? FQ_MAX_DETECT : k);
        int np = 0;
        for (int j = 0; j < nt; j++) {
            const float px = tr[j].x + tr[j].vx, py = tr[j].y + tr[j].vy;
            // Fast lights get a wider search: a speed of 40 gives a radius of 100, within the
            // limits above.
            const float gt = clampf(2.5f * sqrtf(tr[j].vx * tr[j].vx + tr[j].vy * tr[j].vy), gLo, gHi);
            for (int i = 0; i < k; i++) {
                const float dx = D[i].x - px, dy = D[i].y - py;
                const float d2 = dx * dx + dy * dy;
                // A NaN distance fails this test, so the sort only sees ordered values.
                if (d2 < gt * gt)
                    pairs[np++] = {d2, j, i};
            }
        }
        std::sort(pairs, pairs + np,
                  [](const TrackPair &a, const TrackPair &b) { return pair_cmp(&a, &b) < 0; });
        int tdet[FQ_MAX_TRACKS];
        bool dused[FQ_MAX_DETECT];
        for (int j = 0; j < nt; j++)
            tdet[j] = -1;
        for (int i = 0; i < FQ_MAX_DETECT; i++)
            dused[i] = false;
        // Greedy matching, nearest pair first. A track or detection that is already taken is
        // passed over, so each is used at most once.
        for (int q = 0; q < np; q++)
            if (tdet[pairs[q].track] < 0 && !dused[pairs[q].det]) {
                tdet[pairs[q].track] = pairs[q].det;
                dused[pairs[q].det] = true;
            }
        for (int j = 0; j < nt; j++) {
            LightTrack &T = tr[j];
            const int i = tdet[j];
            if (i >= 0) {
                const float px = T.x + T.vx, py = T.y + T.vy;
                const float nx = px + 0.7f * (D[i].x - px), ny = py + 0.7f * (D[i].y - py);
                // Must run before T.x changes, since it needs the step from the old position. With
                // x = 100, vx = 10 and a detection at 120, the prediction is 110, nx is 117 and vx
                // becomes 13.5.
                T.vx = 0.5f * T.vx + 0.5f * (nx - T.x);
                T.vy = 0.5f * T.vy + 0.5f * (ny - T.y);
                T.x = nx;
                T.y = ny;
                const float di = I ? I[i] : 0;
                T.intensity += 0.6f * (di - T.intensity);
                T.r += 0.5f * (D[i].r - T.r);
                T.g += 0.5f * (D[i].g - T.g);
                T.b += 0.5f * (D[i].b - T.b);
                T.size += 0.5f * (D[i].size - T.size);
                T.misses = 0;
                T.fade = fminf(T.fade + inStep, 1.0f);
            } else {
                // An unmatched track coasts on along its path with shrinking speed, so it can be
                // picked up again nearby.
                T.vx *= 0.8f;
                T.vy *= 0.8f;
                T.x += T.vx;
                T.y += T.vy;
                // Tested before misses goes up, so the grace covers the first miss. With fadeOut
                // 4, a full track is gone on its fifth miss in a row.
                if (T.misses >= grace)
                    T.fade -= outStep;
                T.misses++;
            }
        }
        int m = 0;
        // Packs the surviving tracks in place. This has to follow the matching, whose tdet entries
        // are track indices, and it frees slots for the new tracks below.
        for (int j = 0; j < nt; j++)
            if (tr[j].fade > 0.0001f)
                tr[m++] = tr[j];
        nt = m;
        if (k > 0)
            for (int i = 0; i < k && nt < FQ_MAX_TRACKS; i++) {
                if (dused[i])
                    continue;
                LightTrack &T = tr[nt++];
                T.x = D[i].x;
                T.y = D[i].y;
                T.vx = T.vy = 0;
                T.intensity = I ? I[i] : 0;
                T.r = D[i].r;
                T.g = D[i].g;
                T.b = D[i].b;
                T.size = D[i].size;
                T.misses = 0;
                // Lights in the first processed frame start fully visible, while later ones ramp
                // up over fadeIn frames.
                T.fade = first ? 1.0f : fminf(inStep, 1.0f);
            }
        first = false;
    }
    TrackedLight res[FQ_MAX_TRACKS];
    int nr = 0;
    for (int j = 0; j < nt; j++) {
        const float m = clampf(tr[j].fade, 0, 1);
        // Smoothstep easing: a fade of 0.25 gives 0.156 and 0.5 gives 0.5. It scales the
        // intensity, while the unsmoothed fade is output as the last field.
        const float wgt = m * m * (3 - 2 * m);
        if (wgt <= 0.001f)
            continue;
        res[nr++] = {tr[j].x, tr[j].y, tr[j].intensity * wgt, tr[j].r, tr[j].g, tr[j].b,
                     tr[j].size, m};
    }
    // Sorts by faded intensity, brightest first, so a small cap drops the faintest lights.
    for (int i = 1; i < nr; i++) {
        TrackedLight c = res[i];
        int j = i - 1;
        while (j >= 0 && res[j].intensity < c.intensity) {
            res[j + 1] = res[j];
            j--;
        }
        res[j + 1] = c;
    }
    // A zero or negative cap yields 0, and out is then not touched.
    const int no = nr < cap ? nr : (cap > 0 ? cap : 0);
    for (int i = 0; i < no; i++)
        out[i] = res[i];
    return no;
}
