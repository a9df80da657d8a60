/* The C interface of the Lumo library: opening, describing and rendering
   pages, and encoding them from pixel buffers. Plain C99, usable from C++. */
#ifndef LUMO_LUMO_H
#define LUMO_LUMO_H

#if defined(__GNUC__) || defined(__clang__)
#define LUMO_EXPORT __attribute__((visibility("default")))
#else
#define LUMO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, "MAJOR.MINOR.PATCH"; a static string. */
LUMO_EXPORT const char *lumo_version(void);

#ifdef __cplusplus
}
#endif

#endif
