/* Rendering through the test host: region of definition, regions of interest,
 * frames needed, identity, then the render action (or the identity copy), with
 * the standard defaults when the plug-in answers "reply default". */
#include <time.h>

#include <cmath>
#include <cstring>

#include "oh_internal.h"

// Takes an effect instance through one frame render by calling the plug-in's entry point for each
// action in turn. The region of definition settles the output bounds and window, and these feed
// the regions of interest, the frames needed, the identity check and finally the render. Each
// action gets fresh argument sets whose output side is filled with defaults beforehand. Scale, row
// layout and the output buffer are left on the instance, where the clip functions look for them
// while the plug-in runs. The sequence calls stand apart and are meant to bracket a run of
// renders.
int64_t oh_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened to 64 bits before multiplying, so the product cannot overflow a 32-bit
  // time type: 3 s and 5 ns give 3000000005.
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Rounds outwards to whole pixels, with a small tolerance against floating-point noise: an upper
// edge that comes out as 960.0000000001 stays 960 instead of growing to 961.
static OfxRectI scaled(OfxRectD r, double s) {
  return OfxRectI{(int)std::floor(r.x1 * s + 1e-9), (int)std::floor(r.y1 * s + 1e-9), (int)std::ceil(r.x2 * s - 1e-9),
                  (int)std::ceil(r.y2 * s - 1e-9)};
}

// Creates the queue on first use and keeps it on the host for later renders. A null result is not
// remembered as a failure, so the next Metal render tries again.
static void *metal_queue(OhHost *h) {
  const OhMetalHooks *mh = h->cfg.metal;
  if (!h->queue && mh && mh->create_queue) h->queue = mh->create_queue(mh->user);
  return h->queue;
}

namespace {

/* In/out argument sets of one action, freed on scope exit. */
struct Args {
  OhProps *in, *out;
  explicit Args(const char *what) {
    in = ps_new(what, false, nullptr);
    out = ps_new(what, false, nullptr);
  }
  ~Args() {
    ps_free(in);
    ps_free(out);
  }
};

bool is_output(const OfxImageClipStruct *c) { return c->name == kOfxImageEffectOutputClipName; }

}  // namespace

// Fills in the result and hands the same status back, so callers can leave with a single return
// statement.
static OfxStatus fail(OhRenderResult *r, OfxStatus st, const std::string &why) {
  r->status = st;
  r->error = why + " (" + oh_status_name(st) + ")";
  return st;
}

// The result is reset first, and any failing step returns at once with the fields gathered so far.
// Because per-render state is kept on the instance, renders of one instance must not overlap.
OfxStatus oh_render(OhInstance *inst, double t, const OhRenderOpts &o, OhRenderResult *r) {
  *r = OhRenderResult();
  OhHost *h = inst->host;
  OfxPluginEntryPoint *main = h->plugin->mainEntry;
  OfxImageEffectStruct *handle = inst;
  // The first positive value wins: the option, then the host configuration, then 1. The divisions
  // by s below rely on it being positive.
  double s = o.scale > 0 ? o.scale : h->cfg.render_scale > 0 ? h->cfg.render_scale : 1;
  // Both Metal checks come before any instance state is touched, so a refused request leaves the
  // instance as it was.
  if (o.metal && !h->cfg.metal)
    return fail(r, kOfxStatErrMissingHostFeature, "Metal asked for but no Metal hooks are installed");
  /* A host enables Metal only for an effect that declares it. */
  if (o.metal && !o.metal_breaking_contract &&
      ps_s(inst->props, kOfxImageEffectPropMetalRenderSupported, 0, "false") != "true")
    return fail(r, kOfxStatErrUnsupported,
                "the effect declares no Metal rendering (Metal for it breaks the contract)");
  inst->time.store(t);
  inst->scale = s;
  inst->rows = o.rows >= 0 ? o.rows : h->cfg.rows;
  // Stays false until the plug-in has answered, so a region left from an earlier render is not
  // marked as current.
  inst->has_rod = false;
  {
    std::lock_guard<std::mutex> l(inst->mu);
    inst->last_error.clear();
  }

  /* region of definition */
  OfxRectD rod = oh_default_rod(inst, t);
  {
    Args a("region of definition arguments");
    ps_def_d(a.in, kOfxPropTime, {t});
    ps_def_d(a.in, kOfxImageEffectPropRenderScale, {s, s});
    // The default is written in beforehand, so a plug-in that answers OK without setting the
    // property still yields a usable rectangle.
    ps_def_d(a.out, kOfxImageEffectPropRegionOfDefinition, {rod.x1, rod.y1, rod.x2, rod.y2}, false);
    OfxStatus st = oh_call(h, inst, main, kOfxImageEffectActionGetRegionOfDefinition, handle, a.in, a.out);
    if (st == kOfxStatOK) {
      std::vector<double> v = ps_all_d(a.out, kOfxImageEffectPropRegionOfDefinition);
      rod = OfxRectD{v[0], v[1], v[2], v[3]};
    } else if (st != kOfxStatReplyDefault) {
      return fail(r, st, "the region-of-definition action failed");
    }
  }
  inst->rod = rod;
  inst->has_rod = true;
  r->rod = rod;
  // Explicit output bounds replace the scaled region, and the window falls back to whatever bounds
  // were chosen. Bounds size the buffer, while the window is the part the plug-in is asked to
  // fill.
  r->bounds = o.has_output_bounds ? o.output_bounds : scaled(rod, s);
  r->window = o.has_window ? o.window : r->bounds;
  OfxRectI w = r->window;

  /* regions of interest: the render window for every input clip by default */
  {
    // Turns the pixel window back into unscaled coordinates: at scale 0.5, a pixel edge at 100
    // becomes 200.
    OfxRectD roi{w.x1 / s, w.y1 / s, w.x2 / s, w.y2 / s};
    Args a("regions of interest arguments");
    ps_def_d(a.in, kOfxPropTime, {t});
    ps_def_d(a.in, kOfxImageEffectPropRenderScale, {s, s});
    ps_def_d(a.in, kOfxImageEffectPropRegionOfInterest, {roi.x1, roi.y1, roi.x2, roi.y2});
    for (OfxImageClipStruct *c : inst->clips)
      if (!is_output(c))
        ps_def_d(a.out, (std::string(kOfxImageClipPropRoI_) + c->name).c_str(), {roi.x1, roi.y1, roi.x2, roi.y2},
                 false);
    OfxStatus st = oh_call(h, inst, main, kOfxImageEffectActionGetRegionsOfInterest, handle, a.in, a.out);
    if (st != kOfxStatOK && st != kOfxStatReplyDefault) return fail(r, st, "the regions-of-interest action failed");
    for (OfxImageClipStruct *c : inst->clips) {
      if (is_output(c)) continue;
      std::vector<double> v = ps_all_d(a.out, (std::string(kOfxImageClipPropRoI_) + c->name).c_str());
      // Values in the output set count only when the action answered OK; after "reply default" the
      // window region is recorded, whatever the plug-in wrote.
      r->rois.push_back({c->name, st == kOfxStatOK ? OfxRectD{v[0], v[1], v[2], v[3]} : roi});
    }
  }

  /* frames needed: the current frame by default */
  {
    Args a("frames needed arguments");
    ps_def_d(a.in, kOfxPropTime, {t});
    for (OfxImageClipStruct *c : inst->clips)
      if (!is_output(c))
        ps_def_d(a.out, (std::string(kOfxImageClipPropFrameRange_) + c->name).c_str(), {t, t}, false, true);
    OfxStatus st = oh_call(h, inst, main, kOfxImageEffectActionGetFramesNeeded, handle, a.in, a.out);
    if (st != kOfxStatOK && st != kOfxStatReplyDefault) return fail(r, st, "the frames-needed action failed");
    for (OfxImageClipStruct *c : inst->clips) {
      if (is_output(c)) continue;
      std::vector<double> v = ps_all_d(a.out, (std::string(kOfxImageClipPropFrameRange_) + c->name).c_str());
      // Without an OK answer, or with less than one full pair, the clip needs just the current
      // frame.
      if (st != kOfxStatOK || v.size() < 2) v = {t, t};
      double span = 0;
      // The list holds pairs of first and last frame, and an odd value at the end is ignored. For
      // {9, 11} the count is 11 - 9 + 1 = 3, so the cache below is set to 4 frames, if the limit
      // allows. Reversed ranges are recorded but add nothing to the count.
      for (size_t k = 0; k + 1 < v.size(); k += 2) {
        r->frames.push_back({c->name, OfxRangeD{v[k], v[k + 1]}});
        double n = std::floor(v[k + 1] + 1e-6) - std::floor(v[k] + 1e-6) + 1;
        if (n > 0) span += n;
      }
      /* keep the frames the plug-in asks for (and one more), within reason */
      std::lock_guard<std::mutex> l(c->cache_mu);
      // The comparison is done in double before the cast, so a huge range ends at the limit
      // instead of overflowing int.
      c->cache_frames = span + 1 < kOhCacheFramesMax ? (int)span + 1 : kOhCacheFramesMax;
    }
  }

  /* identity: not an identity (render) by default; a host that never asks renders */
  if (!o.skip_identity) {
    Args a("identity arguments");
    ps_def_d(a.in, kOfxPropTime, {t});
    ps_def_s(a.in, kOfxImageEffectPropFieldToRender, {h->cfg.field});
    ps_def_i(a.in, kOfxImageEffectPropRenderWindow, {w.x1, w.y1, w.x2, w.y2});
    ps_def_d(a.in, kOfxImageEffectPropRenderScale, {s, s});
    ps_def_s(a.out, kOfxPropName, {""}, false);
    ps_def_d(a.out, kOfxPropTime, {t}, false);
    OfxStatus st = oh_call(h, inst, main, kOfxImageEffectActionIsIdentity, handle, a.in, a.out);
    if (st == kOfxStatOK) {
      r->identity = true;
      r->identity_clip = ps_s(a.out, kOfxPropName, 0, "");
      r->identity_time = ps_d(a.out, kOfxPropTime, 0, t);
      OfxImageClipStruct *c = oh_find_clip(inst, r->identity_clip);
      if (!c || is_output(c))
        return fail(r, kOfxStatFailed, "the identity action named no input clip (\"" + r->identity_clip + "\")");
      std::shared_ptr<OhBuffer> buf;
      std::string err;
      // The frame is fetched at the time the plug-in named, which may differ from t.
      if (oh_clip_frame(inst, c, r->identity_time, &buf, &err) != 0) return fail(r, kOfxStatFailed, err);
      oh_buffer_to_nh(buf.get(), &r->image);
      // The copy takes its bounds, components and depth from the source buffer, replacing the
      // bounds worked out above. No output buffer is made and the timings keep their reset values.
      r->bounds = buf->bounds;
      r->components = buf->comps_name;
      r->depth = buf->depth_name;
      r->status = kOfxStatOK;
      return kOfxStatOK;
    }
    if (st != kOfxStatReplyDefault) return fail(r, st, "the identity action failed");
  }

  /* render */
  OfxImageClipStruct *oc = oh_find_clip(inst, kOfxImageEffectOutputClipName);
  if (!oc) return fail(r, kOfxStatFailed, "the effect has no Output clip");
  // The local reference keeps the buffer alive after the instance drops its own, so the pixels can
  // still be read at the end.
  auto out = oh_buffer_new(r->bounds, oc->comps, oc->depth, inst->rows);
  if (o.output_fill != 0) {
    NhImage fill;
    fill.w = out->w;
    fill.h = out->h;
    fill.comps = out->comps;
    fill.px.assign((size_t)fill.w * fill.h * fill.comps, o.output_fill);
    oh_buffer_from_nh(out.get(), fill);
  }
  const OhMetalHooks *mh = h->cfg.metal;
  void *queue = nullptr;
  if (o.metal) {
    // A null queue does not stop the render: Metal is still announced to the plug-in, but neither
    // the output nor the fetched inputs are wrapped.
    queue = metal_queue(h);
    if (queue) {
      out->metal = oh_wrap_image(h, kOfxImageEffectOutputClipName, out.get());
      if (!out->metal) return fail(r, kOfxStatFailed, "the Output could not be wrapped as a Metal buffer");
    }
    inst->metal_on = true;
    inst->metal_queue = queue != nullptr;
  }
  {
    // Publishes the buffer so that a fetch of the Output clip during the action returns it.
    // Fetches may come from plug-in threads, hence the lock.
    std::lock_guard<std::mutex> l(inst->mu);
    inst->out_buf = out;
  }
  OfxStatus st;
  {
    Args a("render arguments");
    ps_def_d(a.in, kOfxPropTime, {t});
    ps_def_s(a.in, kOfxImageEffectPropFieldToRender, {h->cfg.field});
    ps_def_i(a.in, kOfxImageEffectPropRenderWindow, {w.x1, w.y1, w.x2, w.y2});
    ps_def_d(a.in, kOfxImageEffectPropRenderScale, {s, s});
    ps_def_i(a.in, kOfxImageEffectPropSequentialRenderStatus, {o.sequential});
    ps_def_i(a.in, kOfxImageEffectPropInteractiveRenderStatus, {o.interactive});
    ps_def_i(a.in, kOfxImageEffectPropMetalEnabled, {o.metal ? 1 : 0});
    ps_def_p(a.in, kOfxImageEffectPropMetalCommandQueue, {queue});
    // Cleared right before the action so that earlier fetches are not counted. Times are summed
    // over threads, so two overlapping 5 ms fetches add 10 ms and the total can exceed the render
    // time.
    inst->fetch_ns = 0;
    int64_t t0 = oh_now_ns();
    st = oh_call(h, inst, main, kOfxImageEffectActionRender, handle, a.in, a.out);
    r->render_ms = (double)(oh_now_ns() - t0) * 1e-6;
    r->fetch_ms = (double)inst->fetch_ns.load() * 1e-6;
  }
  {
    // From here on, an Output fetch gets a blank image instead of this render's buffer.
    std::lock_guard<std::mutex> l(inst->mu);
    inst->out_buf = nullptr;
  }
  if (o.metal) {
    // The queue is finished before the output is unwrapped, and the wrapper is released last. All
    // of this must precede reading the pixels below, since queued work may still be writing them.
    if (mh->finish_queue && queue) mh->finish_queue(mh->user, queue);
    if (out->metal && mh->unwrap_image)
      mh->unwrap_image(mh->user, out->metal, out->mem.get(), oh_wrap_bytes(h, kOfxImageEffectOutputClipName, out->bytes));
    if (out->metal && mh->release_image) mh->release_image(mh->user, out->metal);
    out->metal = nullptr;
    inst->metal_on = false;
    inst->metal_queue = false;
  }
  r->status = st;
  r->components = out->comps_name;
  r->depth = out->depth_name;
  // Checked whatever the status, so stray writes are reported for failed renders too.
  r->pad_writes = oh_buffer_pad_writes(out.get());
  if (st == kOfxStatOK) {
    oh_buffer_to_nh(out.get(), &r->image);
  } else {
    // Adds the last error noted by the host, such as a refused image fetch, which often explains
    // why the action failed.
    std::string e = oh_last_host_error(inst);
    r->error = std::string("the render action failed (") + oh_status_name(st) + ")" + (e.empty() ? "" : ": " + e);
  }
  return st;
}

// Both ends of a sequence send the same arguments and pass no output set. "Reply default" is
// turned into OK because a plug-in need not handle these actions.
static OfxStatus sequence(OhInstance *inst, const char *action, double first, double last, const OhRenderOpts &o) {
  OhHost *h = inst->host;
  double s = o.scale > 0 ? o.scale : h->cfg.render_scale > 0 ? h->cfg.render_scale : 1;
  OhProps *in = ps_new("sequence render arguments", false, nullptr);
  ps_def_d(in, kOfxImageEffectPropFrameRange, {first, last});
  ps_def_d(in, kOfxImageEffectPropFrameStep, {1});
  ps_def_i(in, kOfxPropIsInteractive, {0});
  ps_def_d(in, kOfxImageEffectPropRenderScale, {s, s});
  ps_def_i(in, kOfxImageEffectPropSequentialRenderStatus, {o.sequential});
  ps_def_i(in, kOfxImageEffectPropInteractiveRenderStatus, {o.interactive});
  OfxStatus st = oh_call(h, inst, h->plugin->mainEntry, action, static_cast<OfxImageEffectStruct *>(inst), in, nullptr);
  ps_free(in);
  return st == kOfxStatReplyDefault ? kOfxStatOK : st;
}

OfxStatus oh_sequence_begin(OhInstance *inst, double first, double last, const OhRenderOpts &o) {
  return sequence(inst, kOfxImageEffectActionBeginSequenceRender, first, last, o);
}

OfxStatus oh_sequence_end(OhInstance *inst, double first, double last, const OhRenderOpts &o) {
  return sequence(inst, kOfxImageEffectActionEndSequenceRender, first, last, o);
}
