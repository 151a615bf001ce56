// Seams of the lens Metal layer for its own tests.  Product code never calls
// them.
#ifndef OQ_METAL_HOOKS_H
#define OQ_METAL_HOOKS_H

#include <stddef.h>

// Entries and bytes held by the buffer pool right now.
void oq_metal_pool_stats(int *entries, size_t *bytes);
// The compile state of a device's slot: 1 ready, -1 failed, 0 none (no slot
// or never compiled).
int oq_metal_device_state(void *device);

#endif
