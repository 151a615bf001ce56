// NARV Flares automatic lights: the light grid of cell statistics, light blob
// detection on it, and the tracker that follows detections through the frames
// of a smoothing window.
#ifndef FQ_AUTO_H
#define FQ_AUTO_H

// One grid cell: 0 maximum luminance, 1 mean luminance, 2-4 colour of the
// brightest pixel, 5-6 its centre (pixels, y from the bottom row), 7 the count
// of pixels at least half the maximum and above 0.
struct LightCell {
    float v[8];
};

struct LightGrid {
    int w, h, cell, cols, rows;
    LightCell *cells;  // cols x rows, row-major from the bottom row
};

struct LightDetectParams {
    int adaptive;
    float threshold, sensitivity;
    int minLights;
    float minSize;   // pixels
    float maxSize;   // fraction of the image width
    float mergeDist; // fraction of the image diagonal
    float skipBottom, skipTop;  // fractions of the image height
};

struct LightDetectStats {
    float threshold, median, top;
    int valid, pass, candidates;
};

// One detection: position (pixels), score, peak, size (pixels), colour with
// its largest channel 1.
struct LightBlob {
    float x, y, score, peak, size, r, g, b;
};

#define FQ_MAX_DETECT 48
#define FQ_MAX_TRACKS 64

// Cell size of a grid over an image w pixels wide (at most 480 cells across).
int fq_grid_cell(int w);
// Zeroes the grid, then sizes it and allocates zeroed cells; 0 or -1.
int fq_grid_alloc(LightGrid *g, int w, int h);
void fq_grid_free(LightGrid *g);
// At most cap detections and their intensities (0.12..0.65), best first.
int fq_grid_detect(const LightGrid *g, const LightDetectParams *p, LightBlob *out, float *inten,
                   int cap, LightDetectStats *st);

// One followed light as the tracker hands it out.
struct TrackedLight {
    float x, y, intensity, r, g, b, size, fade;
};

struct TrackPair {
    float d2;
    int track, det;
};
int pair_cmp(const TrackPair *a, const TrackPair *b);

// Follows the detections of the window frames (oldest first; a null array
// marks a frame that was not detected) and writes at most cap lights of the
// last frame, strongest first.
int fq_auto_track(const LightBlob *const *dets, const float *const *inten, const int *counts,
                  int frames, int fadeIn, int fadeOut, float diag, TrackedLight *out, int cap);

#endif
