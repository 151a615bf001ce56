/* Large work blocks kept between frames: the one store of a library.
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
 * A caller with needs of its own describes them in a rule (how many of its
 * blocks and bytes stay kept, the longest block worth keeping, the alignment,
 * whether a longer kept block may serve a shorter ask) and takes and gives
 * through it:
 *
 *   static const NRBlockRule kPlanes = {16, 256u << 20, 0, 64, 1, 0};
 *   size_t len;
 *   void *p = nr_block_take_by(&kPlanes, bytes, &len);  // len >= bytes
 *   ...
 *   nr_block_give_by(&kPlanes, p, len);
 *
 * Besides each rule's bounds the whole library keeps at most 64 blocks and
 * 512 MiB (the oldest go first); a block given beyond the bounds is freed.
 * nr_block_take / nr_block_give use the default rule: exact lengths, at most
 * 32 blocks and 512 MiB.  Thread-safe.  Takes return NULL when memory runs
 * out; gives accept NULL.  Blocks of a rule without alignment are plain
 * malloc blocks (free() is also fine); aligned ones come from aligned_alloc. */
#ifndef NR_BLOCKS_H
#define NR_BLOCKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NRBlockRule {
    int max_blocks;   /* most blocks of this rule kept */
    size_t max_bytes; /* most bytes of this rule kept */
    size_t largest;   /* a longer block is never kept (0: no bound but max_bytes) */
    size_t align;     /* alignment of every block (0: malloc's; else a power of two) */
    int best_fit;     /* 1: the shortest kept block at least as long as the ask serves it;
                         0: only a block of exactly the ask's length */
    int off_switch;   /* 1: nothing is kept while NARV_NO_POOL is set (and not "0") */
} NRBlockRule;

void *nr_block_take(size_t bytes);
void nr_block_give(void *block, size_t bytes);

/* *length (when not NULL) receives the block's length, at least bytes (bytes
 * rounded up to the alignment, or a longer kept block's length): give the
 * block back with that length. */
void *nr_block_take_by(const NRBlockRule *rule, size_t bytes, size_t *length);
void nr_block_give_by(const NRBlockRule *rule, void *block, size_t length);

/* Bytes kept for a rule (NULL: for the default rule); *blocks their number. */
size_t nr_block_kept(const NRBlockRule *rule, int *blocks);

/* Frees a rule's kept blocks (NULL: the default rule's). */
void nr_block_drop_by(const NRBlockRule *rule);

/* Frees every kept block of every rule (also done when the library unloads). */
void nr_block_drop_all(void);

#ifdef __cplusplus
}
#endif

#endif /* NR_BLOCKS_H */
