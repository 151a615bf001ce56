/* The lens kernel-subset headers compiled as plain C, as the kernel text's C
 * build compiles them: keeps them free of C++. */
#include "nr_prelude.h"
#include "oq_curves_k.h"
#include "oq_gp.h"
#include "oq_k.h"

/* One reference so the formulas are compiled, not only parsed. */
void oq_k_check_touch(CST const OQG *g, DEV const float *L, THR float *o);
void oq_k_check_touch(CST const OQG *g, DEV const float *L, THR float *o)
{
    oqk_lens(g, L, L, L, 1, 1, 0, 0, o);
    oqk_dof(g, L, L, L, 1, 1, L, L, 0, 0, o);
    oqk_ghost(g, L, L, 1, 1, 0, 0, o);
    oqk_spike(g, L, 1, 1, 0, 0, 1, o);
    oqk_comp(g, L, L, L, L, L, L, L, 1, 1, 1, 1, L, 0, 0, o);
    oqk_srcview(g, L, L, L, 1, 1, 0, 0, o);
}
