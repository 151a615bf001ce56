/* Large work blocks kept between frames.
 *
 * A frame-sized work plane taken fresh from the system costs a page fault
 * per page on first touch (and cross-CPU TLB flushes when it is given back),
 * which for full-resolution planes costs more than the pass that fills them.
 * Engines take their big planes here and give them back when the frame ends;
 * the next frame of the same size gets the same memory.
 *
 *   float *lin = (float *)nr_block_take(bytes);   // contents undefined
 *   ...
 *   nr_block_give(lin, bytes);                    // same byte count
 *
 * Blocks are matched by exact byte count.  At most 32 blocks and 512 MiB are
 * kept per library (the oldest go first); a block given beyond that is freed.
 * Thread-safe.  nr_block_take returns NULL when memory runs out; give accepts
 * NULL.  Blocks are plain malloc blocks: free() is also fine. */
#ifndef NR_BLOCKS_H
#define NR_BLOCKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *nr_block_take(size_t bytes);
void nr_block_give(void *block, size_t bytes);

/* Frees every kept block (also done when the library unloads). */
void nr_block_drop_all(void);

#ifdef __cplusplus
}
#endif

#endif /* NR_BLOCKS_H */
