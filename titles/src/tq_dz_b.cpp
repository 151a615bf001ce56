// Title designs rows 15 to 29 (drawn nothing until they are built).
#include "tq_dz.h"

void dz_chapter(DesignContext *) {}
void dz_index(DesignContext *) {}
void dz_location(DesignContext *) {}
void dz_dispatch(DesignContext *) {}
void dz_silk(DesignContext *) {}
void dz_maison(DesignContext *) {}
void dz_ink_note(DesignContext *) {}
void dz_street(DesignContext *) {}
void dz_tape(DesignContext *) {}
void dz_data_burst(DesignContext *) {}
void dz_slice(DesignContext *) {}
void dz_quiet(DesignContext *) {}
void dz_swiss(DesignContext *) {}
void dz_halation(DesignContext *) {}
void dz_collab(DesignContext *) {}
