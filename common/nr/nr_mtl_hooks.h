/* Seams of the Metal side of the runtime for its own tests.  Product code
 * never calls them. */
#ifndef NR_MTL_HOOKS_H
#define NR_MTL_HOOKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the Metal state to that of a fresh process, except the loader
 * (which stays loaded, or failed): releases every device-cache slot, empties
 * the buffer pool, drops the command buffer kept for timing, forgets the GPU
 * time, sets the status text back to "Metal not initialised" and reads
 * NARV_NO_POOL again at the next take or offer.  No session may be open. */
void nr_mtl_reset_for_tests(void);

/* Entries and bytes held by the buffer pool right now. */
void nr_mtl_pool_stats(int *entries, size_t *bytes);

#ifdef __cplusplus
}
#endif

#endif /* NR_MTL_HOOKS_H */
