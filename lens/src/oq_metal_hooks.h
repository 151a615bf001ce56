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

// One dispatch of `kernel` over w x h with n fresh buffers of 64 floats, on
// the device of the queue (compiled on first use), committed and waited for:
// the result of the layer's run operation, or -2 when the probe cannot be
// set up (no Metal, no ready slot, no command buffer).
int oq_metal_probe_run(void *queue, int kernel, int w, int h, int n);

#endif
