/* Seams of the runtime for its own tests.  Product code never sets them. */
#ifndef NR_HOOKS_H
#define NR_HOOKS_H

#include "nr.h"
#include "nr_pool_hooks.h" /* the pool's thread-start seam */

#ifdef __cplusplus
extern "C" {
#endif

/* Number of chunks an emulation dispatch of a w x h grid is split into (0
 * for an empty grid): 1 below 64 rows (or 64 columns of a one-row grid),
 * else the context's threads, or the pool's worker count when that is 0 or
 * less, at most 32. */
int nr_emu_chunk_count(const NREmuContext *ctx, int w, int h);

/* Forgets the diagnostics log's render count and last path, as at process
 * start. */
void nr_diag_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* NR_HOOKS_H */
