/* Parameter block of every atmosphere kernel (buffer index 10): 72 four-byte
 * fields, 32-bit ints then 32-bit floats, no padding.  The host build and the
 * kernel text share this declaration. */
#ifndef BQ_GP_H
#define BQ_GP_H

typedef struct BQGP {
    int w, h, lw, lh, s;
    int scomps, dcomps;
    int curve, view, nsrc, samples;
    int hasZfull, hasNz, hasAmb, hasBloom, hasRays, hasDust;
    int depComps, depChan, depW, depH, depInvert;
    int offZ, offNz, offAmb, offB1, offB2, offB3;
    float A, dens, start, pick, fb, tex, hf, curveE, desat, veilK, bloomA, bfog, raysA, occ,
        split, hz, key;
    float fogLin[3];
    float tint[3];
    float rayLin[3];
    float rlen, rdec;
    float sx[8];
    float sy[8];
} BQGP;

#endif /* BQ_GP_H */
