/* Kernel ids of the lens kernel text, in the order of its entry points and of
 * the host's kernel name table (the common subset of C and the Metal Shading
 * Language: the text and the host both include this file). */
#ifndef OQ_KID_H
#define OQ_KID_H

enum {
    OQ_K_DECODE = 0,
    OQ_K_FRINGE = 1,
    OQ_K_COPY = 2,
    OQ_K_BOX = 3,
    OQ_K_DOWN = 4,
    OQ_K_LENS = 5,
    OQ_K_EXTRACT = 6,
    OQ_K_GLOWMIX = 7,
    OQ_K_ROWSUM = 8,
    OQ_K_VEIL = 9,
    OQ_K_HIGHPASS = 10,
    OQ_K_POLY = 11,
    OQ_K_GHOST = 12,
    OQ_K_STREAK = 13,
    OQ_K_SCALE = 14,
    OQ_K_FILL0 = 15,
    OQ_K_COMP = 16,
    OQ_K_COC = 17,
    OQ_K_TILEMAX = 18,
    OQ_K_DILATE = 19,
    OQ_K_DOF = 20,
    OQ_K_STREAKSRC = 21,
    OQ_K_DENSITY = 22,
    OQ_K_DISTORT = 23,
    OQ_K_DILMAX = 24,
    OQ_K_COMPACT = 25,
    OQ_K_MUL = 26,
    OQ_K_CMPAPPLY = 27,
    OQ_K_SPIKE = 28,
    OQ_K_SRCVIEW = 29,
    OQ_K_COUNT = 30
};

#endif /* OQ_KID_H */
