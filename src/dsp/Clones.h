// Copies of a hot loop for the vector instructions that the base x86-64
// instruction set lacks, one chosen when the program is loaded. Not under
// ThreadSanitizer, whose runtime is not up yet when the loader chooses.
#ifndef LUMO_CLONES_H
#define LUMO_CLONES_H

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMO_NO_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define LUMO_NO_CLONES 1
#endif

#if defined(__x86_64__) && defined(__GNUC__) && (!defined(__clang__) || __clang_major__ >= 14) && \
    !defined(LUMO_NO_CLONES)
#define LUMO_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define LUMO_CLONES(...)
#endif

// For the bodies that the copies take in: a call would run the base form.
#if defined(__GNUC__)
#define LUMO_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define LUMO_ALWAYS_INLINE inline
#endif

#endif
