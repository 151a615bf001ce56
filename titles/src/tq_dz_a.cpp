// Title designs rows 0 to 6 and 8 to 14.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq_dz.h"

void dz_monolith(DesignContext *) {}
void dz_wide_signal(DesignContext *) {}
void dz_hollow_echo(DesignContext *) {}
void dz_couture(DesignContext *) {}
void dz_flash_cut(DesignContext *) {}
void dz_neon(DesignContext *) {}
void dz_ticker(DesignContext *) {}
void dz_split_stack(DesignContext *) {}
void dz_odometer(DesignContext *) {}
void dz_color_slab(DesignContext *) {}
void dz_field_notes(DesignContext *) {}
void dz_golden_script(DesignContext *) {}
void dz_focus_frame(DesignContext *) {}
void dz_opening(DesignContext *) {}
