/* Benchmark kernel text: one four-float-per-pixel pass. */
typedef struct NBP {
    int W;
    int H;
    float gain;
    float bias;
} NBP;
#define NR_P NBP
#include "nr_prelude.h"

/* b1 = clamp(b0 * gain + bias, 0, 1) on colour, alpha copied. */
NR_KERNEL(k_nb_grade)
{
    int i = (y * g->W + x) * 4;
    b1[i + 0] = nr_clampf(b0[i + 0] * g->gain + g->bias, 0.0f, 1.0f);
    b1[i + 1] = nr_clampf(b0[i + 1] * g->gain + g->bias, 0.0f, 1.0f);
    b1[i + 2] = nr_clampf(b0[i + 2] * g->gain + g->bias, 0.0f, 1.0f);
    b1[i + 3] = b0[i + 3];
}

#define NB_KERNEL_LIST(X) X(k_nb_grade)
