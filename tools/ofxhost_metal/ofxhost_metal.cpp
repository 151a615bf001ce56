// The test host's Metal hooks over the Metal stand-in.
#include "ofxhost_metal.h"

#include "metal_sim.h"

namespace {

void *ohm_create_queue(void *)
{
    void *dev = metal_sim_default_device();
    if (!dev)
        return nullptr;
    void *q = metal_sim_queue_new(dev);  // holds the device
    metal_sim_release(dev);
    return q;
}

void ohm_destroy_queue(void *, void *queue)
{
    if (!queue)
        return;
    metal_sim_finish(queue);
    metal_sim_release(queue);
}

void *ohm_wrap_image(void *, void *data, size_t bytes)
{
    if (!data || bytes == 0)
        return nullptr;
    void *dev = metal_sim_default_device();
    if (!dev)
        return nullptr;
    void *b = metal_sim_buffer_copy(dev, data, bytes);
    metal_sim_release(dev);
    return b;
}

// Reads from offset 0 and leaves the buffer alive, so ohm_release_image is still needed
// afterwards.
void ohm_unwrap_image(void *, void *buffer, void *data, size_t bytes)
{
    if (buffer && data)
        metal_sim_buffer_read(buffer, 0, data, bytes);
}

void ohm_release_image(void *, void *buffer)
{
    if (buffer)
        metal_sim_release(buffer);
}

void ohm_finish_queue(void *, void *queue)
{
    if (queue)
        metal_sim_finish(queue);
}

// Filled by position: the destroy, release and finish hooks share one signature, so swapping them
// would still compile.
const OhMetalHooks kHooks = {
    nullptr,           ohm_create_queue, ohm_destroy_queue, ohm_wrap_image,
    ohm_unwrap_image, ohm_release_image, ohm_finish_queue,
};

}  // namespace

const OhMetalHooks *ohm_hooks()
{
    return &kHooks;
}
