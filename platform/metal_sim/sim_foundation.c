/* Foundation part of the stand-in: NSString and NSError.
 *
 * NSString: +stringWithUTF8String: (autoreleased), -UTF8String, -length
 *           (UTF-16 code units, as Foundation counts).
 * NSError:  -localizedDescription (a string owned by the error), -code. */
#include "sim_internal.h"

#include <stdlib.h>
#include <string.h>

/* Builds the two plain value types the other sources pass around: strings that do not change once
   made, and errors that own such a string. sim_string_new and sim_error_new return a new
   reference, while +stringWithUTF8String: hands its string to autorelease. The method tables tie
   selectors to the small static functions, and each instance class names a destroy function that
   frees what the instance owns. Text and length are set together at creation, so the readers only
   return stored fields. */
typedef struct SimString {
    SimObj base;
    char *text;          /* NUL-terminated copy */
    unsigned long units; /* UTF-16 length */
} SimString;

typedef struct SimError {
    SimObj base;
    long code;
    SimString *description; /* retained */
} SimError;

static void string_destroy(SimObj *o)
{
    free(((SimString *)o)->text);
}

static void error_destroy(SimObj *o)
{
    sim_obj_release(((SimError *)o)->description);
}

/* Counts lead bytes and skips continuation bytes. A lead byte of 0xF0 or above starts a four-byte
   sequence, which needs a surrogate pair, so it counts 2. One ASCII letter, one two-byte character
   and one four-byte character take 7 bytes and give 1 + 1 + 2 = 4 units. */
static unsigned long utf16_units(const unsigned char *s, size_t n)
{
    unsigned long units = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        if ((c & 0xC0) == 0x80)
            continue; /* continuation byte */
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

static const char *string_utf8(SimString *self, void *cmd)
{
    (void)cmd;
    return self->text;
}

static unsigned long string_length(SimString *self, void *cmd)
{
    (void)cmd;
    return self->units;
}

static const SimMethod kStringMethods[] = {
    { SEL_UTF8String, SIM_IMP(string_utf8) },
    { SEL_length, SIM_IMP(string_length) },
};

static const SimClass kStringClass = { "NSString", MSIM_KIND_STRING, &kSimRootClass,
                                       SIM_METHODS(kStringMethods), string_destroy };

/* On a failed text allocation the release runs string_destroy with text still NULL, which free
   accepts. With n == 0 the text pointer is not read, and the result is an empty string. */
void *sim_string_new(const char *text, size_t n)
{
    SimString *s = sim_obj_new(&kStringClass, sizeof *s);
    if (!s)
        return NULL;
    s->text = malloc(n + 1);
    if (!s->text) {
        sim_obj_release(s);
        return NULL;
    }
    if (n)
        memcpy(s->text, text, n);
    s->text[n] = 0;
    s->units = utf16_units((const unsigned char *)s->text, n);
    return s;
}

const char *sim_string_text(const void *str)
{
    SimString *s = sim_obj_as(str, MSIM_KIND_STRING);
    return s ? s->text : NULL;
}

static void *string_with_utf8(void *cls, void *cmd, const char *text)
{
    (void)cls;
    (void)cmd;
    if (!text) {
        sim_fault(MSIM_FAULT_ARGUMENT, "stringWithUTF8String: NULL text");
        return NULL;
    }
    void *s = sim_string_new(text, strlen(text));
    sim_obj_autorelease(s);
    return s;
}

static const SimMethod kStringMetaMethods[] = {
    { SEL_stringWithUTF8String, SIM_IMP(string_with_utf8) },
};

const SimClass kSimStringMeta = { "NSString class", -1, &kSimRootMeta,
                                  SIM_METHODS(kStringMetaMethods), NULL };

static void *error_description(SimError *self, void *cmd)
{
    (void)cmd;
    return self->description;
}

static long error_code(SimError *self, void *cmd)
{
    (void)cmd;
    return self->code;
}

static const SimMethod kErrorMethods[] = {
    { SEL_localizedDescription, SIM_IMP(error_description) },
    { SEL_code, SIM_IMP(error_code) },
};

static const SimClass kErrorClass = { "NSError", MSIM_KIND_ERROR, &kSimRootClass,
                                      SIM_METHODS(kErrorMethods), error_destroy };

const SimClass kSimErrorMeta = { "NSError class", -1, &kSimRootMeta, NULL, 0, NULL };

/* A NULL description becomes an empty string. The error keeps the reference from sim_string_new
   without another retain, and error_destroy gives it up. */
void *sim_error_new(long code, const char *description)
{
    SimError *e = sim_obj_new(&kErrorClass, sizeof *e);
    if (!e)
        return NULL;
    e->code = code;
    const char *d = description ? description : "";
    e->description = sim_string_new(d, strlen(d));
    return e;
}
