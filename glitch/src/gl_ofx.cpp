// NARV Glitch, OpenFX front: plug-in record, action dispatch, describe
// actions, parameter reading and looks, and the render action with its
// frame gathering and road choice.
#include "gl_core.h"
#include "gl_gpu.h"
#include "nr.h"
#include "nr_blocks.h"
#include "narv_ofx.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kDescription[] =
    "NARV Glitch 1.2 (Metal GPU): RGB split, slice tears, displaced blocks, pixel sort, datamosh "
    "smear, macroblock corruption, scanline jitter, digital noise, bit crush, posterize, "
    "freeze/stutter and mirror slices, driven by Intensity, a BPM beat grid or seeded random "
    "bursts, plus the Burn Transition: a procedural film burn-through (Melt, Flash Burn, "
    "Celluloid Hole, Digital Burn) for cuts. Deterministic per frame. Free.";

// Type numbers of the rows (GL_PT_*): double, integer, choice, string.
const NfxType kTypes[] = {
    {NFX_DOUBLE, 1, 0, 0.01, 3, kOfxParamDoubleTypePlain, 0},
    {NFX_INT, 0, 0, 0, -1, nullptr, 0},
    {NFX_CHOICE, 0, 0, 0, -1, nullptr, 0},
    {NFX_STRING, 0, 0, 0, -1, kOfxParamStringIsSingleLine, 0},
};
const NfxParamTable kTable = {kParams, kParamCount, kTypes, 4, kGroups, kGroupCount};

// Source is temporal because render also fetches earlier frames from it. Next is optional and
// belongs to the general context only, so code must ask has_next_clip before using it.
const NfxClip kClips[] = {
    {kOfxImageEffectSimpleSourceClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB,
     NFX_CLIP_TEMPORAL},
    {kOfxImageEffectOutputClipName, nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, NFX_CLIP_OUTPUT},
    {"Next", nullptr, NFX_COMP_RGBA | NFX_COMP_RGB, NFX_CLIP_OPTIONAL | NFX_CLIP_GENERAL},
};

// Host images: float RGBA or RGB with bounds and row bytes.
const int kViewFlags = NFX_IMG_STRICT | NFX_IMG_NONEMPTY;

float *px(const NfxImage &v)
{
    return static_cast<float *>(v.data);
}

// Tiles are declared off because stages read far from the pixel they write, for example by
// wrapping or mirroring, and so need the whole picture. Temporal access is on for the earlier
// frames.
const NfxEffectDesc kDesc = {
    "NARV Glitch", "NARV Orvanta", kDescription,
    NFX_CTX_FILTER | NFX_CTX_GENERAL, 0,  // contexts, pixel depths (float)
    0, 1, 1, 0, 0,                      // tiles, multi-resolution, temporal, single, host threading
    nullptr, nr_mtl_available, nullptr,  // thread safety (full), Metal, overlay
    kClips, 3,
};

OfxStatus on_load(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle)
{
    return nfx_load(0, &kDesc, &kTable);
}


bool has_next_clip(OfxImageEffectHandle effect)
{
    // A failed property query counts as no Next clip, so callers simply go on without it.
    OfxPropertySetHandle p = nullptr;
    if (gEffect->getPropertySet(effect, &p) != kOfxStatOK)
        return false;
    return nfx_is_general(p);
}

int geti(OfxParamSetHandle ps, const char *name, int def, double t)
{
    return nfx_geti(ps, name, t, def);
}

void read_params(OfxImageEffectHandle effect, GlSettings *s, double t)
{
    // Defaults go in first, so a parameter that cannot be read keeps a usable value, and a missing
    // parameter set still leaves complete settings.
    gl_defaults(s);
    OfxParamSetHandle ps = nfx_param_set(effect);
    if (!ps)
        return;
    for (int i = 0; i < kParamCount; ++i) {
        // A negative offset marks a row with no field in the settings, such as one that is handled
        // elsewhere.
        if (kFields[i].offset < 0)
            continue;
        if (kParams[i].type == GL_PT_DOUBLE) {
            double v = 0;
            if (nfx_read_d(ps, kParams[i].name, t, &v))
                gl_field_set(s, i, v);
        } else {
            int v = 0;
            if (nfx_read_i(ps, kParams[i].name, t, &v))
                gl_field_set(s, i, v);
        }
    }
    const char *str = nullptr;
    if (nfx_read_s(ps, "customPattern", t, &str)) {
        strncpy(s->customPattern, str, sizeof s->customPattern - 1);
        // strncpy writes no end mark when the text fills the buffer, so the last byte is set by
        // hand; longer patterns are cut.
        s->customPattern[sizeof s->customPattern - 1] = 0;
    }
    // The end lies before the start, which no accepted range below can do, so these values mean
    // that no range is known.
    s->rangeStart = 0;
    s->rangeEnd = -1;
    if (s->burnMode != 0) {
        OfxImageClipHandle clip = nullptr;
        OfxPropertySetHandle cp = nullptr;
        double r[2];
        if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, &cp) ==
                kOfxStatOK && cp &&
            gProp->propGetDoubleN(cp, kOfxImageEffectPropFrameRange, 2, r) == kOfxStatOK &&
            r[0] > -1e12 && r[1] < 1e12 && r[0] < r[1]) {
            // Reached only for a real range: the limits of 1e12 keep out the huge values that
            // stand for an endless clip, and a NaN fails the comparisons.
            s->rangeStart = r[0];
            s->rangeEnd = r[1];
        }
    }
}

OfxStatus instance_changed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle)
{
    if (!inArgs)
        return kOfxStatReplyDefault;
    NfxChange c;
    nfx_change_args(inArgs, &c);
    if (!nfx_param_changed(c, "preset"))
        return kOfxStatReplyDefault;
    // Only an edit by the user applies a look. If the plug-in or a time change altered the preset,
    // writing the values again would overwrite later adjustments. A change without a stated reason
    // is treated as a user edit.
    if (c.reason && !nfx_user_edit(c))
        return kOfxStatOK;
    OfxParamSetHandle ps = nfx_param_set(effect);
    int n = 0;
    // A look number outside the eleven looks (a host may pass any) does nothing.
    if (!nfx_read_wide_i(ps, "preset", c.time, &n) || n < 1 || n > 11)
        return kOfxStatOK;
    GlSettings look;
    gl_preset(n, &look);
    // Groups the writes into one edit for the host. The group is closed only if it was opened.
    const bool edit = nfx_edit_begin(ps, "NARV Glitch preset");
    // Looks 7 and 10 also set intensity as one extra write after the list; the other looks leave
    // the user's intensity alone.
    int total = kPresetWriteCount + ((n == 7 || n == 10) ? 1 : 0);
    for (int i = 0; i < total; ++i) {
        const char *pn = i < kPresetWriteCount ? kPresetWrites[i] : "intensity";
        int row = gl_param_index(pn);
        if (row < 0)
            continue;
        // Fields of every type travel as double here, and the row's type then decides between a
        // double write and a saturated integer write.
        double v = gl_field_get(&look, row);
        if (kParams[row].type == GL_PT_DOUBLE)
            nfx_write_d(ps, pn, v);
        else
            nfx_write_i(ps, pn, nfx_sat_int(v));
    }
    if (edit)
        nfx_edit_end(ps);
    return kOfxStatOK;
}

// An RGB image as a packed RGBA picture, top row first, alpha 1.
struct RgbToRgba {
    const NfxImage *v;
    float *buf;
    int w, h;
};

void rgb_rows(void *p, int from, int to)
{
    // Handles rows from up to but not including to. Each output row is written by one call only,
    // so pfor can share the rows out without locks.
    const RgbToRgba *r = static_cast<const RgbToRgba *>(p);
    for (int j = from; j < to; ++j) {
        // Flips the picture: output row 0 comes from image row h - 1, because the view's data
        // begins with the bottom row.
        const float *src = px(*r->v) + (long)(r->h - 1 - j) * r->v->stride;
        float *o = r->buf + (long)j * r->w * 4;
        for (int x = 0; x < r->w; ++x) {
            o[x * 4] = src[x * 3];
            o[x * 4 + 1] = src[x * 3 + 1];
            o[x * 4 + 2] = src[x * 3 + 2];
            o[x * 4 + 3] = 1.0f;
        }
    }
}

// Bytes of a packed RGBA picture of the view's size.
size_t packed_bytes(const NfxImage &v)
{
    // 16 bytes are four floats per pixel, so 1920 x 1080 takes 33177600 bytes. as_frame and
    // give_copy both use this size, which keeps taking and giving back equal.
    return (size_t)(v.x2 - v.x1) * (size_t)(v.y2 - v.y1) * 16;
}

// The view as a GlFrame; an RGB view is converted into a packed copy (kept
// work memory, given back with give_copy).
int as_frame(const NfxImage &v, GlFrame *f, float **copy)
{
    int w = v.x2 - v.x1, h = v.y2 - v.y1;
    *copy = nullptr;
    if (v.comps == 4) {
        // An RGBA view needs no copy: the frame starts at the top row and steps backwards through
        // host memory. It is therefore valid only until the host image is released.
        f->top = px(v) + (long)(h - 1) * v.stride;
        f->step = -v.stride;
        return 0;
    }
    float *buf = static_cast<float *>(nr_block_take(packed_bytes(v)));
    if (!buf)
        return -1;
    // r lives on this stack frame, so pfor has to finish all rows before this function goes on to
    // use the buffer.
    RgbToRgba r = {&v, buf, w, h};
    pfor(h, rgb_rows, &r);
    f->top = buf;
    f->step = 4L * w;
    *copy = buf;
    return 0;
}

void give_copy(float *copy, const NfxImage &v)
{
    // The size is computed from the view again, so v must be the same view that as_frame was
    // given.
    nr_block_give(copy, packed_bytes(v));
}

double frame_rate(OfxImageEffectHandle effect, OfxPropertySetHandle srcProps)
{
    // The rate of the effect comes first, then that of the source clip, then 24. Zero, negative
    // and NaN rates fail the test and fall through to the next choice.
    OfxPropertySetHandle p = nullptr;
    double fps = 0;
    if (gEffect->getPropertySet(effect, &p) == kOfxStatOK && p &&
        gProp->propGetDouble(p, kOfxImageEffectPropFrameRate, 0, &fps) == kOfxStatOK && fps > 0)
        return fps;
    fps = 0;
    if (srcProps && gProp->propGetDouble(srcProps, kOfxImageEffectPropFrameRate, 0, &fps) ==
                        kOfxStatOK && fps > 0)
        return fps;
    return 24;
}

double source_fps(OfxImageEffectHandle effect)
{
    OfxImageClipHandle clip = nullptr;
    OfxPropertySetHandle cp = nullptr;
    // Without a clip handle the properties are dropped, and frame_rate falls back to the effect's
    // own rate or 24.
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &clip, &cp) !=
        kOfxStatOK)
        cp = nullptr;
    return frame_rate(effect, cp);
}

OfxStatus get_roi(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                  OfxPropertySetHandle outArgs)
{
    static const char *const kNext[] = {"Next"};
    // The host is asked for whole pictures, and Next is named only in the context where that clip
    // exists.
    return nfx_roi_whole(effect, inArgs, outArgs, kNext, has_next_clip(effect) ? 1 : 0, false);
}

OfxStatus get_frames_needed(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                            OfxPropertySetHandle outArgs)
{
    double t = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &t);
    GlSettings s;
    read_params(effect, &s, t);
    int n = gl_frames_needed(&s);
    // Asks for the current frame and the n before it: t = 10 with n = 3 gives 7 to 10. This must
    // cover what render fetches.
    double r[2] = {t - n, t};
    gProp->propSetDoubleN(outArgs, "OfxImageClipPropFrameRange_Source", 2, r);
    return kOfxStatOK;
}

OfxStatus is_identity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                      OfxPropertySetHandle outArgs)
{
    double t = 0;
    gProp->propGetDouble(inArgs, kOfxPropTime, 0, &t);
    GlSettings s;
    read_params(effect, &s, t);
    // View 1 has its own picture to draw, so it is rendered even when the effect is idle.
    if (s.view == 1)
        return kOfxStatReplyDefault;
    double fps = source_fps(effect);
    double level = gl_envelope(&s, nullptr, t, fps) * s.intensity;
    if (s.burnMode == 1 || s.burnMode == 2) {
        double p = gl_burn_pos(&s, t, fps);
        // Direction 1 stays active after the burn has ended, direction 2 is active before it
        // starts, and the others only during it. At p = 1.5 direction 1 still renders and
        // direction 2 does not. This comes before the mix test, so a running burn is drawn even at
        // mix 0.
        bool in;
        if (s.burnDirection == 1)
            in = p > 0;
        else if (s.burnDirection == 2)
            in = p < 1;
        else
            in = p > 0 && p < 1;
        if (in)
            return kOfxStatReplyDefault;
    }
    // Below this level nothing visible is left, so the host is told to pass the source through.
    // render uses the same 1e-4 limit to decide on earlier frames.
    if (level <= 1e-4 || s.mix <= 0) {
        gProp->propSetString(outArgs, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
        return kOfxStatOK;
    }
    return kOfxStatReplyDefault;
}

// One source frame and all it holds: slot 0 is the current frame and slot k the one k frames back.
// img must be released to the host, and copy, set only for RGB input, goes back to the work
// memory.
struct Slot {
    OfxPropertySetHandle img;
    NfxImage view;
    GlFrame frame;
    float *copy;
};

OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle)
{
    double t0 = nr_now_ms();
    double t = 0;
    int win[4] = {0, 0, 0, 0};
    nfx_render_args(inArgs, &t, win);
    OfxImageClipHandle srcClip = nullptr, outClip = nullptr;
    OfxPropertySetHandle srcProps = nullptr;
    if (gEffect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &srcClip, &srcProps) !=
            kOfxStatOK || !srcClip ||
        gEffect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &outClip, nullptr) !=
            kOfxStatOK || !outClip)
        return kOfxStatFailed;
    OfxPropertySetHandle outImg = nullptr, srcImg = nullptr;
    if (gEffect->clipGetImage(outClip, t, nullptr, &outImg) != kOfxStatOK || !outImg)
        return kOfxStatFailed;
    if (gEffect->clipGetImage(srcClip, t, nullptr, &srcImg) != kOfxStatOK || !srcImg) {
        // The output image is already held, so this early exit must release it. From here on every
        // path runs to the common clean-up at the end.
        gEffect->clipReleaseImage(outImg);
        return kOfxStatFailed;
    }
    char note[300];
    memset(note, 0, sizeof note);
    const char *path = "cpu";
    OfxStatus status = kOfxStatOK;
    // Room for the current frame and 16 earlier ones, so gl_frames_needed must not ask for more
    // than 16. The zero fill lets the clean-up loops visit all slots, used or not.
    Slot slots[17];
    memset(slots, 0, sizeof slots);
    int count = 1;
    slots[0].img = srcImg;
    OfxPropertySetHandle nextImg = nullptr;
    NfxImage nextView;
    memset(&nextView, 0, sizeof nextView);
    GlFrame nextFrame = {nullptr, 0};
    float *nextCopy = nullptr;
    float *temp = nullptr;
    int w = 0, h = 0;
    NfxImage ov;
    if (nfx_image_view(srcImg, &slots[0].view, kViewFlags) != 0 ||
        nfx_image_view(outImg, &ov, kViewFlags) != 0) {
        status = kOfxStatErrUnsupported;
    } else {
        const NfxImage &sv = slots[0].view;
        w = sv.w;
        h = sv.h;
        GlSettings s;
        read_params(effect, &s, t);
        OfxParamSetHandle ps = nfx_param_set(effect);
        int cpuOnly = geti(ps, "processing", 0, t) == 1;
        double fps = frame_rate(effect, srcProps);
        int n = gl_frames_needed(&s);
        double range[2] = {-1e18, 0};
        // Without a known clip range the start is put so far back that it does not limit the
        // search for earlier frames.
        if (!srcProps ||
            gProp->propGetDoubleN(srcProps, kOfxImageEffectPropFrameRange, 2, range) != kOfxStatOK)
            range[0] = -1e18;
        // Earlier frames are fetched only if the effect is active now, which saves the host
        // needless decoding.
        if (n > 0 && gl_envelope(&s, nullptr, t, fps) * s.intensity > 1e-4) {
            for (int k = 1; k <= n; ++k) {
                // Goes from the nearest frame back and stops at the first that is missing or has
                // other bounds, so the slots in use have no gaps. If the clip starts at 100 and t
                // is 102, frames 101 and 100 are taken. The small margin absorbs rounding in the
                // time.
                if (t - k < range[0] - 1e-6)
                    break;
                OfxPropertySetHandle im = nullptr;
                if (gEffect->clipGetImage(srcClip, t - k, nullptr, &im) != kOfxStatOK || !im)
                    break;
                NfxImage v;
                if (nfx_image_view(im, &v, kViewFlags) != 0 || !nfx_same_bounds(v, sv)) {
                    gEffect->clipReleaseImage(im);
                    break;
                }
                // Once stored, the image belongs to the slot and is released at the end; images
                // rejected above were released at once.
                slots[k].img = im;
                slots[k].view = v;
                count = k + 1;
            }
        }
        if (s.burnMode != 0 && has_next_clip(effect)) {
            OfxImageClipHandle nc = nullptr;
            OfxPropertySetHandle np = nullptr;
            int connected = 0;
            if (gEffect->clipGetHandle(effect, "Next", &nc, nullptr) == kOfxStatOK && nc &&
                gEffect->clipGetPropertySet(nc, &np) == kOfxStatOK && np &&
                gProp->propGetInt(np, kOfxImageClipPropConnected, 0, &connected) == kOfxStatOK &&
                connected) {
                if (gEffect->clipGetImage(nc, t, nullptr, &nextImg) != kOfxStatOK)
                    nextImg = nullptr;
                // Next must match the source in size but may lie elsewhere. If it does not fit, it
                // is released and the burn goes on without it.
                if (nextImg && (nfx_image_view(nextImg, &nextView, kViewFlags) != 0 ||
                                nextView.w != w || nextView.h != h)) {
                    gEffect->clipReleaseImage(nextImg);
                    nextImg = nullptr;
                }
            }
        }
        void *queue = nullptr;
        if (nfx_metal(inArgs, &queue)) {
            // On this road the images are GPU buffers addressed by offset, so bounds must match
            // and strides be positive. There is no converted copy to fall back on, hence the error
            // status.
            if (!nfx_same_bounds(ov, sv) || ov.stride < 1 || sv.stride < 1 || !queue) {
                status = kOfxStatErrUnsupported;
                path = "metal-unsupported";
            } else {
                GlImage imgs[17];
                int cnt = 0;
                for (int k = 0; k < count; ++k) {
                    const NfxImage &v = slots[k].view;
                    if (v.stride < 1)
                        break;
                    imgs[k].buf = v.data;
                    // The start is an offset in floats, not a pointer, and the stride is negative:
                    // this is the top and stride form in which the kernels address a picture from
                    // the top down.
                    imgs[k].top = (long)(h - 1) * v.stride;
                    imgs[k].stride = -v.stride;
                    imgs[k].comps = v.comps;
                    cnt = k + 1;
                }
                GlImage oi = {ov.data, (long)(h - 1) * ov.stride, -ov.stride, ov.comps};
                GlImage ni;
                bool hasNext = nextImg && nextView.stride > 0;
                if (hasNext) {
                    ni.buf = nextView.data;
                    ni.top = (long)(h - 1) * nextView.stride;
                    ni.stride = -nextView.stride;
                    ni.comps = nextView.comps;
                }
                int r = gl_metal_render_host(queue, &s, imgs, cnt, w, h, t, fps, &oi,
                                             hasNext ? &ni : nullptr, cpuOnly, note, 300);
                path = nfx_host_queue_path(r, cpuOnly, &status);
            }
        } else {
            bool hasNext = false;
            // If Next cannot be converted for lack of memory, the frame is rendered without it
            // instead of failing.
            if (nextImg && as_frame(nextView, &nextFrame, &nextCopy) == 0)
                hasNext = true;
            GlFrame frames[17];
            memset(frames, 0, sizeof frames);
            int cnt = 0;
            for (int k = 0; k < count; ++k) {
                // Running out of memory here only shortens the history. It is an error only when
                // even the current frame cannot be had.
                if (as_frame(slots[k].view, &slots[k].frame, &slots[k].copy) != 0)
                    break;
                frames[k] = slots[k].frame;
                cnt = k + 1;
            }
            float *dst = nullptr;
            long dstStep = 0;
            if (cnt == 0) {
                status = kOfxStatErrMemory;
            } else if (nfx_same_bounds(ov, sv) && ov.comps == 4) {
                // An RGBA output with the source's bounds is written directly, top row first by a
                // negative step. In other cases the picture goes to a packed temporary and is
                // copied over after rendering.
                dst = px(ov) + (long)(h - 1) * ov.stride;
                dstStep = -ov.stride;
            } else {
                temp = static_cast<float *>(nr_block_take((size_t)w * h * 16));
                if (!temp)
                    status = kOfxStatErrMemory;
                dst = temp;
                dstStep = 4L * w;
            }
            if (status == kOfxStatOK) {
                int r;
                if (cpuOnly) {
                    path = "cpu (CPU only)";
                    r = gl_render_ex(&s, frames, cnt, hasNext ? &nextFrame : nullptr, w, h, t,
                                     fps, dst, dstStep);
                } else if (gl_metal_render_cpu(&s, frames, cnt, hasNext ? &nextFrame : nullptr,
                                               w, h, t, fps, dst, dstStep, note, 300) == 0) {
                    // The own GPU device is tried first. If it reports failure, the CPU pipeline
                    // renders the same inputs into the same destination, so a missing GPU does not
                    // fail the frame.
                    path = "metal-own-device";
                    r = 0;
                } else {
                    path = "cpu";
                    r = gl_render_ex(&s, frames, cnt, hasNext ? &nextFrame : nullptr, w, h, t,
                                     fps, dst, dstStep);
                }
                if (r != 0)
                    status = kOfxStatErrMemory;
            }
            if (status == kOfxStatOK && temp)
                nfx_copy_window(temp + (long)(h - 1) * w * 4, -4L * w, sv, ov, win);
        }
    }
    // Clean-up runs for success and failure alike. Work memory goes back first, then the host
    // images, whose views supply the sizes for the copies.
    nr_block_give(temp, (size_t)w * h * 16);
    give_copy(nextCopy, nextView);
    for (int k = 0; k < 17; ++k)
        give_copy(slots[k].copy, slots[k].view);
    if (nextImg)
        gEffect->clipReleaseImage(nextImg);
    for (int k = 0; k < 17; ++k)
        if (slots[k].img)
            gEffect->clipReleaseImage(slots[k].img);
    gEffect->clipReleaseImage(outImg);
    // A failure that left no message still gets a text in the diagnostic record.
    const char *n = (status != kOfxStatOK && note[0] == 0) ? "render failed" : note;
    nr_diag_render("Glitch", "1.2.3", path, w, h, n, nr_now_ms() - t0, nr_mtl_gpu_ms());
    return status;
}

// Describe and describe-in-context come from the toolkit (kDesc, kTable).
const NfxAction kActions[] = {
    {kOfxActionLoad, on_load},
    {kOfxImageEffectActionRender, render},
    {kOfxImageEffectActionGetRegionsOfInterest, get_roi},
    {kOfxImageEffectActionGetFramesNeeded, get_frames_needed},
    {kOfxImageEffectActionIsIdentity, is_identity},
    {kOfxActionInstanceChanged, instance_changed},
};

}  // namespace

NARV_OFX_PLUGIN(kPlugin, "com.narv.Glitch", 1, 2, kActions)
