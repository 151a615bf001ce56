/* The sub-pixel masks of the screen kernel text, compiled as C for the host:
 * the frame set-up averages them into the mask means of the parameter block. */
#include "sq_kfuncs.h"

void sq_k_mask_cell(int type, float fx, float fy, float fill, float filly, float fp, float *w);
void sq_k_mask_phys(int type, float x, float y, float fill, float filly, float fp, float *w);

void sq_k_mask_cell(int type, float fx, float fy, float fill, float filly, float fp, float *w)
{
    mask_cell(type, fx, fy, fill, filly, fp, w);
}

void sq_k_mask_phys(int type, float x, float y, float fill, float filly, float fp, float *w)
{
    mask_phys(type, x, y, fill, filly, fp, w);
}
