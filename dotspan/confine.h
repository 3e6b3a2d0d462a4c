// Confinement of the process once its descriptors are set up (confine.cpp).
#pragma once

// The CPUs this build confines, by the compiler's own macros: the kernel's
// name for the calling convention the filter allows, undefined where there
// is no filter. The build may only forbid it (DOTSPAN_NO_CONFINE). CI runs
// the whole suite confined on a real kernel of each.
#if !defined(DOTSPAN_NO_CONFINE) && defined(__linux__)
#include <linux/audit.h>
#if defined(__x86_64__) && !defined(__ILP32__)
#define DOTSPAN_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define DOTSPAN_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
#define DOTSPAN_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)   // armhf and armel
#define DOTSPAN_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__s390x__)
#define DOTSPAN_AUDIT_ARCH AUDIT_ARCH_S390X
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define DOTSPAN_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__riscv) && __riscv_xlen == 64
#define DOTSPAN_AUDIT_ARCH AUDIT_ARCH_RISCV64
#elif defined(__mips64) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
#define DOTSPAN_AUDIT_ARCH AUDIT_ARCH_MIPSEL64
#endif
#endif

namespace dotspan {

// Confines every thread, where this build and the kernel allow it, to
// reading standard input, writing standard output and error, allocating
// memory that never runs, and widening its pipes to widest_pipe bytes. A
// run whose memory the kernel makes executable starts again from argv,
// without that (confine.cpp). Returns 0 when the run may go on (confined,
// or ruled out: no filter here, no seccomp, valgrind), or the error that
// kept the filter from going on: the run must not start.
int confine(int widest_pipe, char **argv);

}   // namespace dotspan
