// NARV Titles, OpenFX front.
#ifndef TQ_OFX_H
#define TQ_OFX_H

// Cleans a path typed or pasted by the user, in place: surrounding spaces
// and quotes, a "file://" prefix and trailing line ends go; a leading "~/"
// becomes the home folder (a new text that replaces the old one).
char *trim_path(char *text);

#endif
