/* Metal for the test host: fills the host's Metal hooks (OhMetalHooks) from
 * the Metal stand-in (this library is built where both exist), so that a
 * render with Metal enabled gets a stand-in command queue as
 * "OfxImageEffectPropMetalCommandQueue" and every image as a stand-in Metal
 * buffer, as a Mac host hands them over.
 *
 *   OhConfig cfg;
 *   cfg.metal = ohm_hooks();
 *   ...
 *   OhRenderOpts o; o.metal = true;    // and the CLI's --metal
 *
 * Queue: one per host, on the system default device, created at the host's
 * first Metal render and released (after its queued work has run) when the
 * host is destroyed.  Images: a shared-storage buffer holding a copy of the
 * image's memory block; the Output is copied back after the render.  While
 * the stand-in's no-device fault is injected there is no queue and no image
 * buffer (the plug-in then sees Metal enabled with no queue). */
#ifndef NARV_OFXHOST_METAL_H
#define NARV_OFXHOST_METAL_H

#include "ofxhost.h"

/* The hooks (a process-wide constant record). */
const OhMetalHooks *ohm_hooks();

#endif
