// NARV Vistrel, OpenFX front: the plug-in record, the action dispatch, the
// Load, Describe, CreateInstance and DestroyInstance actions, the region,
// frames-needed and identity actions, and the render action with its frame
// gathering and road choice.
#include "vq_ofx.h"

#include "nr.h"
#include "rt_frame.h"
#include "sq_overlay.h"
#include "vq_gpu.h"
#include "vq_params.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Connects the OpenFX host to the render roads. The action table near the end maps host actions to
// handlers, and the handlers that need parameters fetch them through read_settings. For a render,
// the handler gathers source frames through a small cache, packs them with the settings into one
// VQJob, and picks a plain copy, the host's Metal queue, an own Metal device or the CPU. Load has
// to run first, because it fills the suite pointers the other handlers call through. Per-instance
// state is just the overlay's drag state and the guard flag; the rest of a render lives on the
// heap and is released before the action returns.
const char kVqLabel[] = "NARV Vistrel";
const char kVqProduct[] = "Vistrel";
const char kVqVersion[] = "1.3.3";

namespace {

const char kDescription[] =
    "NARV Vistrel 1.3 - NARV Orvanta (Metal GPU): recording formats (home / long-play / dubbed "
    "tape, S-band, broadcast dub, Hi-band 8, DV, early digicam, 2005 webcam, flip phone) with "
    "aspect / film gates, shown on a screen - 10 photoreal housings from our own renders around "
    "a live tube or panel (barrel, mask, glass), plus the classic procedural devices: terminals, "
    "LCD / OLED panels, phones, LED walls, plasma, projection, e-ink, vector and neon - and "
    "filmed by the Macro Camera. Free.";

// The instance's private data: the overlay's drag state first (the overlay
// finds it through "OfxPropInstanceData"), then the front's own guard.
struct VQInstance {
    SQOverlayState ov;
    int applying;  // set while the front writes parameters itself
};

// Source is marked temporal because a render also fetches earlier frames: the second field, held
// frames, and the frames a device needs for its own history. The count in kDesc must follow the
// length of this list.
const NfxClip kClips[] = {
    {kOfxImageEffectSimpleSourceClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, NFX_CLIP_TEMPORAL},
    {kOfxImageEffectOutputClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, NFX_CLIP_OUTPUT},
};

const NfxEffectDesc kDesc = {
    kVqLabel, "NARV Orvanta", kDescription,
    NFX_CTX_FILTER | NFX_CTX_GENERAL, 0,  // contexts, pixel depths (float)
    0, 1, 1, 0, 0,                      // tiles, multi-resolution, temporal, single, host threading
    nullptr, nr_mtl_available, sq_overlay_main,  // thread safety (full), Metal, overlay
    kClips, 2,
};

// Host images: float RGBA or RGB, with bounds and row bytes.
const int kViewFlags = NFX_IMG_STRICT | NFX_IMG_NONEMPTY;

OfxStatus on_load(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    // The order matters: the overlay is handed the suite pointers by value of the globals, and
    // these are filled by nfx_load. When that fails the overlay stays uninitialised and the host
    // gets the error status.
    const OfxStatus st = nfx_load(NFX_THREAD, &kDesc, vq_param_table());
    if (st != kOfxStatOK)
        return st;
    sq_overlay_init(gHost, gEffect, gProp, gParam, ov_params);
    return kOfxStatOK;
}

OfxStatus on_create_instance(OfxImageEffectHandle effect, OfxPropertySetHandle,
                             OfxPropertySetHandle)
{
    // Zeroed memory means no drag in progress and a cleared guard. An allocation or attach failure
    // still answers OK, since vq_applying_flag then returns null and the parameter code falls back
    // to a flag of its own thread.
    VQInstance *data = static_cast<VQInstance *>(calloc(1, sizeof(VQInstance)));
    // Without data the overlay draws but ignores the pen.
    if (data && !nfx_set_instance_data(effect, data))
        free(data);
    return kOfxStatOK;
}

OfxStatus on_destroy_instance(OfxImageEffectHandle effect, OfxPropertySetHandle,
                              OfxPropertySetHandle)
{
    VQInstance *data = static_cast<VQInstance *>(nfx_instance_data(effect));
    if (!data)
        return kOfxStatOK;
    // The drag is ended while its state still exists; after that the pointer is detached from the
    // effect before the memory is freed, so a later lookup finds null and not a dangling address.
    sq_overlay_abandon(effect, &data->ov);  // a drag still open ends its edit block
    nfx_set_instance_data(effect, nullptr);
    free(data);
    return kOfxStatOK;
}

// The time argument of an action, or 0 when there are no arguments, the property cannot be read,
// or the value is NaN (the only value that differs from itself).
double in_time(OfxPropertySetHandle inArgs)
{
    double t = 0;
    if (!inArgs || gProp->propGetDouble(inArgs, kOfxPropTime, 0, &t) != kOfxStatOK || t != t)
        t = 0;
    return t;
}

OfxImageClipHandle source_clip(OfxImageEffectHandle effect)
{
    OfxImageClipHandle clip = nullptr;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, nullptr) !=
        kOfxStatOK)
        return nullptr;
    return clip;
}

// How many consecutive frames one output needs: 1 without a device, else 1 plus the extra frames
// the screen asks for. The extra is held to 0 .. 4, so the result is 1 .. 5 and fits the
// VQ_MAX_FRAMES arrays of VQJob.
int frames_to_gather(const VQSettings *s)
{
    if (s->device == 0)
        return 1;
    int e = sq_gpu_frames_needed(&s->sq);
    e = e < 0 ? 0 : (e > 4 ? 4 : e);
    return 1 + e;
}

OfxStatus get_roi(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                  OfxPropertySetHandle outArgs)
{
    return nfx_roi_whole(effect, inArgs, outArgs, nullptr, 0, false);
}

// Announces the range from the earliest frame a render may fetch up to t. It has to mirror
// retro_inputs and the gathering loop in render: a fetch added there needs its frame covered here
// as well, or the host is not told about it.
OfxStatus get_frames_needed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                            OfxPropertySetHandle outArgs)
{
    VQSettings *s = static_cast<VQSettings *>(malloc(sizeof(VQSettings)));
    if (!s)
        return kOfxStatErrMemory;
    const double t = in_time(inArgs);
    read_settings(effect, s, t);
    const double fps = frame_rate(effect, source_clip(effect));
    const int n = frames_to_gather(s);
    const double target = s->rt.targetFps;
    double lo = t;
    for (int k = 0; k < n; k++) {
        const double f = t - k;
        lo = fmin(lo, f);
        if (s->mode == 1) {
            // With h the held frame, the candidates are h itself, h - 1 for the second field, and
            // the held frame of h - 1 for the motion reference. The minimum over all of them and
            // over every gathered k gives the lower end.
            const double h = rt_held_frame(f, fps, target);
            lo = fmin(lo, fmin(h, fmin(h - 1, rt_held_frame(h - 1, fps, target))));
        }
    }
    if (lo < 0 && t >= 0)
        lo = 0;
    // The property name is the frame-range prefix followed by the clip name, Source.
    const double r[2] = {lo, t};
    gProp->propSetDoubleN(outArgs, "OfxImageClipPropFrameRange_Source", 2, r);
    free(s);
    return kOfxStatOK;
}

OfxStatus is_identity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      OfxPropertySetHandle outArgs)
{
    // Tells the host when the output equals the source so that it can skip the render. The device
    // is read by itself first, which avoids reading all settings in the common case of a chosen
    // device. A failed allocation answers "not identity", which merely costs a render.
    const double t = in_time(inArgs);
    OfxParamSetHandle ps = nfx_param_set(effect);
    int dev = 0;
    if (nfx_read_i(ps, "character", t, &dev) && dev != 0)
        return kOfxStatReplyDefault;  // a device changes every pixel
    VQSettings *s = static_cast<VQSettings *>(malloc(sizeof(VQSettings)));
    if (!s)
        return kOfxStatReplyDefault;
    read_settings(effect, s, t);
    const RTParams &r = s->rt;
    // Aspect index 1, the 4:3 pillarbox, is tested apart from rt_frame_active and also counts as
    // framing here, so a recording look with Mix at 0 but with that aspect is still rendered.
    const bool framed = rt_frame_active(&r) || lround(r.aspect) == 1;
    bool identity = false;
    if (s->mode == 0)
        identity = true;
    else if (s->mode == 1)
        identity = r.mix <= 0 && !framed && r.stampOn == 0 && r.osdRec == 0 &&
                   r.osdCounter == 0 && r.osdBattery == 0;
    // Everything needed from the settings must be computed before this point, because r refers
    // into the freed block.
    free(s);
    if (!identity)
        return kOfxStatReplyDefault;
    gProp->propSetString(outArgs, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
    return kOfxStatOK;
}

// ---- render -------------------------------------------------------------------

enum { kCacheSize = 24 };

// The source frames of one render.  Entry 0 is the current Source image the
// render fetched itself (no handle: the cache never releases it).
struct VQFrameCache {
    // The arrays run in parallel and share one index. Keys are whole frame numbers, so comparing
    // them with == is exact. Five gathered frames with at most four lookups each use no more than
    // 20 entries, which leaves room in the 24.
    double keys[kCacheSize];
    OfxPropertySetHandle images[kCacheSize];
    NfxImage views[kCacheSize];
    int valid[kCacheSize];
    int count;
    OfxImageClipHandle clip;
    NfxImage current;
    double first;  // the clip's first frame
};

RTImage descriptor(const NfxImage &v)
{
    // Host images start at the bottom row, the engines read from the top. The offset therefore
    // points at the last row and the stride is negated: 1080 rows of 7680 floats give offset 1079
    // * 7680 = 8286720 and stride -7680.
    RTImage d = {v.data, (v.h - 1) * v.stride, -v.stride, v.comps};
    return d;
}

// The source frame at whole frame floor(t + 1e-6); none when it cannot be had.
const NfxImage *fc_get(VQFrameCache *c, double t)
{
    // The small addend absorbs rounding in the time: 11.9999999 becomes frame 12, while 11.5 still
    // becomes 11.
    const double key = floor(t + 1e-6);
    if (key < c->first - 1e-6)
        return nullptr;
    for (int i = 0; i < c->count; i++)
        if (c->keys[i] == key)
            return c->valid[i] ? &c->views[i] : nullptr;  // a failed fetch is not retried
    if (c->count >= kCacheSize)
        return nullptr;
    // The entry is claimed and marked invalid before the fetch, so every failure below leaves a
    // record that later lookups of the same frame find.
    const int i = c->count++;
    c->keys[i] = key;
    c->images[i] = nullptr;
    c->valid[i] = 0;
    OfxPropertySetHandle img = nullptr;
    if (gEffect->clipGetImage(c->clip, key, nullptr, &img) != kOfxStatOK)
        img = nullptr;
    NfxImage v;
    // A frame is accepted only with the bounds and channel count of the current one, because the
    // job carries a single W and H for all its frames.
    if (img && nfx_image_view(img, &v, kViewFlags) == 0 && nfx_same_bounds(v, c->current) &&
        v.comps == c->current.comps) {
        c->images[i] = img;
        c->views[i] = v;
        c->valid[i] = 1;
        return &c->views[i];
    }
    if (img)
        gEffect->clipReleaseImage(img);
    return nullptr;
}

// Fills the recording inputs of one gathered frame at time t. It returns -1 only when the frame
// itself cannot be had; a missing second field or motion reference stays empty and the frame is
// rendered without it.
int retro_inputs(VQFrameCache *c, const VQSettings *s, const double range[2], RTParams *rt,
                 RTImage *cur, RTImage *other, double t, double fps, RTImage *held)
{
    *rt = s->rt;
    memset(other, 0, sizeof *other);
    memset(held, 0, sizeof *held);
    double n = floor(t + 1e-6);
    const NfxImage *v = fc_get(c, n);
    if (!v)
        return -1;
    if (s->mode == 1) {
        // A lower recorded frame rate is reached by showing an earlier frame again. When that
        // earlier frame cannot be fetched, frame n is shown unheld, and n keeps its value so that
        // picture and frame number still agree.
        const double h = rt_held_frame(t, fps, rt->targetFps);
        const NfxImage *hv = n > h ? fc_get(c, h) : nullptr;
        if (hv) {
            v = hv;
            n = h;
        }
    }
    *cur = descriptor(*v);
    if (s->mode == 1) {
        const NfxImage *o = nullptr;
        // The test uses n after holding, so the second field precedes the frame really shown. Only
        // field mode 1, interlaced, needs it, and frame 0 has no predecessor to take.
        if (n >= 1 && rt_choice_trunc(rt->fieldMode, 0) == 1 && (o = fc_get(c, n - 1)))
            *other = descriptor(*o);
        // The motion reference is fetched only when block compression is on together with one of
        // its two motion effects. It is the held frame belonging to n - 1, and it stays empty when
        // that is n - 1 itself or later.
        if (rt->compression > 0 && (rt->motionBlocking > 0 || rt->blockSmear > 0)) {
            const double h2 = rt_held_frame(n - 1, fps, rt->targetFps);
            const NfxImage *hv = h2 >= 0 && n > h2 ? fc_get(c, h2) : nullptr;
            if (hv)
                *held = descriptor(*hv);
        }
    }
    rt->frame = n;
    rt->time_s = n / fps;
    const double start = range[0] > -1e17 ? range[0] : 0;
    // Clip seconds follow t and not the held n, so a running clock advances on the timeline. The
    // duration counts both end frames: 0 .. 47 at 24 fps gives 48 / 24 = 2 s. The 1e17 tests
    // recognise the unknown ends that clip_range leaves at 1e18, for which the start counts as 0
    // and the duration as 0.
    rt->clipSec = fmax(0, (t - start) / fps);
    rt->clipDur = range[0] > -1e17 && range[1] < 1e17 ? (range[1] - range[0] + 1) / fps : 0;
    return 0;
}

// No device and no recording look: the Source into the Output inside both
// bounds and the render window (an RGB source gives alpha 1).
void pass_through(const NfxImage &sv, const NfxImage &ov, const int rw[4])
{
    // The window is the intersection of three rectangles with exclusive upper ends. When they do
    // not meet, x1 <= x0 or y1 <= y0 and the loops do nothing.
    const int x0 = fmax(rw[0], fmax(sv.x1, ov.x1)), x1 = fmin(rw[2], fmin(sv.x2, ov.x2));
    const int y0 = fmax(rw[1], fmax(sv.y1, ov.y1)), y1 = fmin(rw[3], fmin(sv.y2, ov.y2));
    for (int y = y0; y < y1; y++) {
        const float *s = static_cast<const float *>(sv.data) + (long)(y - sv.y1) * sv.stride;
        float *d = static_cast<float *>(ov.data) + (long)(y - ov.y1) * ov.stride;
        for (int x = x0; x < x1; x++) {
            const float *p = s + (long)(x - sv.x1) * sv.comps;
            float *q = d + (long)(x - ov.x1) * ov.comps;
            for (int k = 0; k < ov.comps; k++)
                q[k] = k < sv.comps ? p[k] : 1.0f;
        }
    }
}

// The temporary (top-down RGBA over the Source bounds) into the Output's
// render window; zeros outside the Source; alpha 1 where a device drew.
void copy_temporary(const float *tmp, const NfxImage &sv, const NfxImage &ov, const int rw[4],
                    bool device)
{
    const int W = sv.w;
    // The temporary is top-down while the host image is bottom-up, so the copy starts at the last
    // temporary row and steps backwards by one row of W * 4 floats.
    nfx_copy_window(tmp + (long)(sv.h - 1) * W * 4, -4L * W, sv, ov, rw);
    if (!device || ov.comps != 4)
        return;
    const int x0 = fmax(rw[0], fmax(sv.x1, ov.x1)), x1 = fmin(rw[2], fmin(sv.x2, ov.x2));
    const int y0 = fmax(rw[1], fmax(sv.y1, ov.y1)), y1 = fmin(rw[3], fmin(sv.y2, ov.y2));
    for (int y = y0; y < y1; y++) {
        float *d = static_cast<float *>(ov.data) + (long)(y - ov.y1) * ov.stride;
        for (int x = x0; x < x1; x++)
            d[(long)(x - ov.x1) * 4 + 3] = 1.0f;
    }
}

void append_note(char *note, size_t size, const char *fmt, double v)
{
    // The format must take a string and then a double: the string becomes "; " when the note
    // already has text, else nothing. A text that does not fit is cut by snprintf, and a full note
    // is left alone.
    const size_t len = strlen(note);
    if (len + 1 < size)
        snprintf(note + len, size - len, fmt, len ? "; " : "", v);
}

OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle)
{
    const double t0 = nr_now_ms();
    double t = 0;
    int rw[4] = {0, 0, 0, 0};
    nfx_render_args(inArgs, &t, rw);
    double scale[2] = {1, 1};
    if (gProp->propGetDoubleN(inArgs, kOfxImageEffectPropRenderScale, 2, scale) != kOfxStatOK)
        scale[0] = scale[1] = 1;
    OfxImageClipHandle srcClip = nullptr;
    OfxPropertySetHandle srcImg = nullptr, outImg = nullptr;
    if (!nfx_source_output(effect, t, &srcClip, &srcImg, &outImg))
        return kOfxStatFailed;

    char note[300] = "";
    const char *path = "cpu";
    OfxStatus status = kOfxStatOK;
    int W = 0, H = 0;
    VQSettings *s = nullptr;
    VQJob *job = nullptr;
    float *temp = nullptr;
    bool settingsRead = false;
    NfxImage sv, ov;
    // The zeroed cache has count 0, so the common cleanup at the end can run after any failure in
    // the chain below. Each failing branch just sets the status and falls through to it.
    VQFrameCache *cache = static_cast<VQFrameCache *>(calloc(1, sizeof(VQFrameCache)));
    void *queue = nullptr;
    const bool metal = nfx_metal(inArgs, &queue);
    if (!cache) {
        status = kOfxStatErrMemory;
    } else if (nfx_image_view(srcImg, &sv, kViewFlags) != 0 ||
               nfx_image_view(outImg, &ov, kViewFlags) != 0) {
        status = kOfxStatErrUnsupported;
    } else if ((W = sv.w, H = sv.h, sv.w < 2 || sv.h < 2)) {
        // The condition has stored W and H before testing them, so the diagnostics line shows the
        // size even for an image that is refused.
        status = kOfxStatErrUnsupported;
    } else if (!(s = static_cast<VQSettings *>(malloc(sizeof(VQSettings)))) ||
               !(job = static_cast<VQJob *>(calloc(1, sizeof(VQJob))))) {
        status = kOfxStatErrMemory;
    } else {
        read_settings(effect, s, t);
        settingsRead = true;
        const double fps = frame_rate(effect, srcClip);
        double range[2];
        clip_range(srcClip, range);
        cache->clip = srcClip;
        cache->current = sv;
        cache->first = range[0];
        // The current image becomes entry 0 under the same rounding as fc_get, so asking for time
        // t finds it without a second fetch. Its handle stays null, and srcImg is released
        // separately below.
        cache->keys[0] = floor(t + 1e-6);
        cache->views[0] = sv;
        cache->valid[0] = 1;
        cache->count = 1;
        const int q = s->quality;
        // Samples per axis are the quality index plus one, less one on a reduced preview. High (2)
        // gives 3 at full scale and 2 at scale 0.5; Draft (0) stays at 1.
        const double ss = q + 1 - ((q >= 1 && scale[1] > 0 && scale[1] < 0.75) ? 1 : 0);
        s->sq.ss = ss;
        job->mode = s->mode;
        job->screens = s->device != 0;
        job->W = W;
        job->H = H;
        job->sq = s->sq;
        job->render_time = t;
        job->fps = fps;
        job->scene_linear = s->input_space == 1;
        job->out_w = W;
        job->out_h = H;
        const bool direct = nfx_same_bounds(ov, sv);
        if (!job->screens && job->mode == 0) {
            // Nothing to draw: a plain copy.  Metal buffers are no pixels: on
            // a Metal render the copy goes through the host's queue.
            path = "pass-through";
            if (metal) {
                const size_t bytes = (size_t)sv.h * (size_t)(sv.rowBytes < 0 ? -sv.rowBytes : sv.rowBytes);
                // A raw byte copy is right only when both buffers have the same bounds, channels
                // and positive row length; any other layout is reported as unsupported.
                if (!queue || !direct || sv.comps != ov.comps || sv.rowBytes != ov.rowBytes ||
                    sv.rowBytes <= 0 || vq_metal_copy_host(queue, sv.data, ov.data, bytes) != 0) {
                    path = "metal-unsupported";
                    status = kOfxStatErrUnsupported;
                }
            } else {
                pass_through(sv, ov, rw);
            }
        } else {
            const int n = frames_to_gather(s);
            int count = 0;
            for (int k = 0; k < n; k++) {
                // Gathering stops at the first older frame that cannot be had, which keeps the
                // frames consecutive from k = 0. If five are wanted and t - 2 is missing, count
                // becomes 2.
                if (k > 0 && (t - k < range[0] - 1e-6 || !fc_get(cache, t - k)))
                    break;
                if (job->mode == 0) {
                    const NfxImage *v = fc_get(cache, t - k);
                    if (!v)
                        break;
                    job->cur[k] = descriptor(*v);
                } else if (retro_inputs(cache, s, range, &job->rt[k], &job->cur[k], &job->other[k],
                                        t - k, fps, &job->held[k]) != 0) {
                    break;
                }
                count = k + 1;
            }
            job->count = count;
            if (count == 0) {
                status = kOfxStatFailed;  // the render time lies before the clip
            } else if (metal) {
                // Descriptors negate the host stride, so an ordinary image shows a negative stride
                // here, and one at or above 0 means a layout this road does not take.
                bool usable = sv.stride > 0 && ov.stride > 0;
                const int nf = job->screens ? count : 1;
                for (int k = 0; k < nf; k++) {
                    const RTImage *ds[3] = {&job->cur[k], &job->other[k], &job->held[k]};
                    for (const RTImage *d : ds)
                        if (d->buffer && d->stride >= 0)
                            usable = false;
                }
                if (queue && direct && usable) {
                    const RTImage out = descriptor(ov);
                    const int r = vq_metal_render_host(queue, job, &out, s->cpu_only, host_threader,
                                                       nullptr, note, sizeof note);
                    if (r == 0)
                        path = "metal-host";
                    else if (r == 1)
                        path = s->cpu_only ? "cpu-on-host-queue (CPU only)" : "cpu-on-host-queue";
                    else
                        path = "failed", status = kOfxStatFailed;
                } else {
                    path = "metal-unsupported";
                    status = kOfxStatErrUnsupported;
                }
            } else {
                RTImage out;
                // The engines write straight into the Output when its bounds match the Source.
                // Otherwise they draw into a temporary of W * H pixels at 16 bytes, four floats
                // each, that is copied into the window afterwards.
                if (direct && ov.stride > 0) {
                    out = descriptor(ov);
                } else if ((temp = static_cast<float *>(malloc((size_t)W * H * 16)))) {
                    out = {temp, 0, W * 4, 4};
                } else {
                    status = kOfxStatErrMemory;
                }
                if (status == kOfxStatOK) {
                    // The CPU runs when it was chosen or when the own Metal device fails; in the
                    // second case the note keeps the reason for the log.
                    if (!s->cpu_only && vq_metal_render_cpu(job, &out, note, sizeof note) == 0) {
                        path = "metal-own-device";
                    } else {
                        path = s->cpu_only ? "cpu (CPU only)" : "cpu";
                        if (vq_render_cpu(job, &out, host_threader, nullptr) != 0)
                            status = kOfxStatErrMemory;
                    }
                    if (status == kOfxStatOK && temp)
                        copy_temporary(temp, sv, ov, rw, job->screens != 0);
                }
            }
        }
    }
    // settingsRead shields the access to s->mode, since s can be null or unfilled after an early
    // failure.
    if (settingsRead && vq_last_retro_cpu_ms >= 0 && s->mode == 1)
        append_note(note, sizeof note, "%sretro_cpu=%.1fms", vq_last_retro_cpu_ms);
    free(temp);
    free(s);
    free(job);
    if (cache) {
        // Releasing waits until here because the job's descriptors point into these images without
        // owning them. Entry 0 and failed fetches hold null and are skipped.
        for (int i = 0; i < cache->count; i++)
            if (cache->images[i])
                gEffect->clipReleaseImage(cache->images[i]);
        free(cache);
    }
    gEffect->clipReleaseImage(srcImg);
    gEffect->clipReleaseImage(outImg);
    const char *n = (status != kOfxStatOK && note[0] == 0) ? "render failed" : note;
    nr_diag_render(kVqProduct, kVqVersion, path, W, H, n, nr_now_ms() - t0, nr_mtl_gpu_ms());
    return status;
}

const NfxAction kActions[] = {
    {kOfxActionLoad, on_load},
    {kOfxActionCreateInstance, on_create_instance},
    {kOfxActionDestroyInstance, on_destroy_instance},
    {kOfxImageEffectActionRender, render},
    {kOfxImageEffectActionGetRegionsOfInterest, get_roi},
    {kOfxImageEffectActionGetFramesNeeded, get_frames_needed},
    {kOfxImageEffectActionIsIdentity, is_identity},
    {kOfxActionInstanceChanged, instance_changed},
};

}  // namespace

// The guard flag inside the instance data, or null when the instance has none; the pointer is
// valid until the destroy action frees the data.
int *vq_applying_flag(OfxImageEffectHandle instance)
{
    VQInstance *d = static_cast<VQInstance *>(nfx_instance_data(instance));
    return d ? &d->applying : nullptr;
}

NARV_OFX_PLUGIN(kPlugin, "com.narv.Vistrel", 1, 3, kActions)
