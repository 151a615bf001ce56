/* Parameter block of the screen kernels (buffer index 10), shared byte for
 * byte by the kernel text and the host: 1412 bytes of 4-byte fields.
 *
 * The head is one float per screen setting, in SQ_PARAM_LIST order (setting n
 * at byte 4 n), under the setting's own name; the values derived once per
 * frame on the host (setup_g) follow.  Plain C, also valid Metal. */
#ifndef SQ_BLOCK_H
#define SQ_BLOCK_H

#include "sq_params.h"

#define SQ_G_FLOAT(name, def, lo, hi, grp, label) float name;

typedef struct SQG {
    SQ_PARAM_LIST(SQ_G_FLOAT)
    int W, H;           /* output frame size */
    int rx, ry;         /* signal grid (cells) */
    int mask;           /* SQ_MASK_ code */
    int irecon;         /* 0 cells, 1 beam, 2 smooth */
    int sw, sh;         /* source frame size */
    int frame;          /* frame number */
    int anim;           /* 1: the field phase advances with time */
    int have_prev;      /* an earlier frame of this render was processed */
    int iss;            /* anti-aliasing samples per axis */
    int phys;           /* physical mask (triads, slot, aperture grille) */
    int iseed;          /* seed as an integer */
    int cam;            /* Macro Camera on */
    int dofN;           /* depth-of-field taps */
    int bokeh;          /* 0 round, 1 oval, 2 hexagon */
    int pad0;
    float asp;          /* screen aspect */
    float t;            /* time of this frame, seconds */
    float gflick;       /* flicker brightness factor */
    float scroll;       /* tile scroll offset */
    float mo;           /* moire amount */
    float fs;           /* sample footprint scale */
    float lod0, lod1;   /* cell-visibility blend range */
    float bez[3];       /* body colour, linear */
    float mean_cell[3]; /* mean cell mask weights */
    float mean_phys[3]; /* mean physical mask weights */
    float Hi[9];        /* frame plane to screen unit square */
    float C[3];         /* Macro Camera position */
    float R[3];         /* right */
    float D[3];         /* down */
    float F[3];         /* forward */
    float flen;         /* focal length, frame heights */
    float fpd;          /* millimetres per plane unit */
    float coc_k;        /* circle-of-confusion scale */
    float coc_f;
    float max_blur_px;  /* largest blur radius, output pixels */
    float cateye;
    float pop;          /* bokeh highlight boost */
    float ae_amt;
    float ae_target;
    float miss_r, miss_g, miss_b; /* colour of a ray that misses the screen */
    float fp[3];        /* a point of the focal plane */
    float fnrm[3];      /* focal plane normal */
    float Lk[3];        /* key light direction */
    float Hs[36];       /* cabinet side faces: plane to unit square (L, R, T, B) */
    float sideN[12];    /* outward normal of each side face */
    float sideBox[4];   /* plane box of the visible faces: x0, y0, x1, y1 */
    int sideVis[4];     /* 1: the face is visible */
    int adaptive;       /* adaptive anti-aliasing allowed */
    int imat;           /* procedural material (0 flat classic body or plate) */
    int pad1;
    int plate;          /* housing plate 1-10, 0 procedural */
    int pw, ph;         /* plate size at the chosen level */
    int plw, plh;       /* quarter plane size at that level */
    int poffA, poffB, poffL; /* float offsets of the plate planes in avg */
    int pkind;          /* 0 curved tube, 1 flat tube, 2 panel */
    int pext;           /* the plate continues below its bottom edge */
    int pad2, pad3;
    float pacx, pacy;   /* aperture centre, level pixels */
    float pah;          /* aperture height, level pixels */
    float plsc;         /* quarter plane scale (plw / pw) */
} SQG;

#undef SQ_G_FLOAT

#define SQG_BYTES 1412

/* Sub-pixel mask types (setting mask_type rounded). */
enum {
    SQ_MASK_NONE = 0,
    SQ_MASK_LCD_STRIPE = 1,
    SQ_MASK_CRT_TRIAD = 2,
    SQ_MASK_SLOT = 3,
    SQ_MASK_APERTURE = 4,
    SQ_MASK_LED_SMD = 5,
    SQ_MASK_PENTILE = 6,
    SQ_MASK_EINK = 7,
    SQ_MASK_DOT_LCD = 8,
    SQ_MASK_PLASMA = 9,
    SQ_MASK_SCREEN_DOOR = 10,
    SQ_MASK_LED_ROUND = 11
};

#endif /* SQ_BLOCK_H */
