/* Everything of the OpenFX API the suite uses, in one include. */
#ifndef NARV_OFX_API_H
#define NARV_OFX_API_H

#include "ofx_core.h"
#include "ofx_property.h"
#include "ofx_param.h"
#include "ofx_image_effect.h"
#include "ofx_multithread.h"
#include "ofx_message.h"
#include "ofx_interact.h"
#include "ofx_draw.h"
#include "ofx_memory.h"

#endif
