/* The overlay draw suite, version 1. */
#ifndef NARV_OFX_DRAW_H
#define NARV_OFX_DRAW_H

#include "ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pass this name with version 1 to fetchSuite and cast the result to OfxDrawSuiteV1. */
#define kOfxDrawSuite "OfxDrawSuite"

typedef struct OfxDrawContext *OfxDrawContextHandle;

/* The numbers are written out because they cross the binary boundary to the host; renumbering
   would make getColour return a different colour. */
typedef enum OfxStandardColour {
  kOfxStandardColourOverlayBackground = 0,
  kOfxStandardColourOverlayActive = 1,
  kOfxStandardColourOverlaySelected = 2,
  kOfxStandardColourOverlayDeselected = 3,
  kOfxStandardColourOverlayMarqueeFG = 4,
  kOfxStandardColourOverlayMarqueeBG = 5,
  kOfxStandardColourOverlayText = 6
} OfxStandardColour;

typedef enum OfxDrawLineStipplePattern {
  kOfxDrawLineStipplePatternSolid = 0,
  kOfxDrawLineStipplePatternDot = 1,
  kOfxDrawLineStipplePatternDash = 2,
  kOfxDrawLineStipplePatternAltDash = 3,
  kOfxDrawLineStipplePatternDotDash = 4
} OfxDrawLineStipplePattern;

/* The primitive decides how draw reads its points. Four points give two separate segments as
   Lines, three joined ones as LineStrip and four as LineLoop, which also closes the shape.
   Rectangle and Ellipse take two opposite corners of their bounding box. */
typedef enum OfxDrawPrimitive {
  kOfxDrawPrimitiveLines = 0,
  kOfxDrawPrimitiveLineStrip = 1,
  kOfxDrawPrimitiveLineLoop = 2,
  kOfxDrawPrimitiveRectangle = 3,
  kOfxDrawPrimitivePolygon = 4,
  kOfxDrawPrimitiveEllipse = 5
} OfxDrawPrimitive;

typedef enum OfxDrawTextAlignment {
  kOfxDrawTextAlignmentLeft = 0x0001,
  kOfxDrawTextAlignmentRight = 0x0002,
  kOfxDrawTextAlignmentTop = 0x0004,
  kOfxDrawTextAlignmentBottom = 0x0008,
  kOfxDrawTextAlignmentBaseline = 0x0010,
  /* Both horizontal bits together mean centred: 0x1 | 0x2 = 0x3. */
  kOfxDrawTextAlignmentCenterH = (kOfxDrawTextAlignmentLeft | kOfxDrawTextAlignmentRight),
  /* Gives 0x4 | 0x10 = 0x14. Compare the whole vertical mask, because a test for the Top bit alone
     is also true for this value. */
  kOfxDrawTextAlignmentCenterV = (kOfxDrawTextAlignmentTop | kOfxDrawTextAlignmentBaseline)
} OfxDrawTextAlignment;

typedef struct OfxDrawSuiteV1 {
  OfxStatus (*getColour)(OfxDrawContextHandle context, OfxStandardColour std_colour, OfxRGBAColourF *colour);
  OfxStatus (*setColour)(OfxDrawContextHandle context, const OfxRGBAColourF *colour);
  OfxStatus (*setLineWidth)(OfxDrawContextHandle context, float width);
  OfxStatus (*setLineStipple)(OfxDrawContextHandle context, OfxDrawLineStipplePattern pattern);
  OfxStatus (*draw)(OfxDrawContextHandle context, OfxDrawPrimitive primitive, const OfxPointD *points,
                    int point_count);
  /* alignment is an int so that a horizontal and a vertical flag can be combined, as in Right |
     Bottom = 0xA, which is no enumerator of its own. */
  OfxStatus (*drawText)(OfxDrawContextHandle context, const char *text, const OfxPointD *pos, int alignment);
} OfxDrawSuiteV1;

#ifdef __cplusplus
}
#endif
#endif
