// Confinement: this file owns the seccomp filter that main installs once it
// has checked its descriptors, so that code which takes over a run through
// crafted input can read standard input, write standard output and error,
// and allocate memory that never runs, and nothing else takes effect. What
// the caller chose (environment, signal mask, descriptors, allocator,
// preloaded libraries) stays as it is. A call the list does not allow fails
// with ENOSYS, as on an older kernel, so that a library's logging or clock
// fails as it already handles and the run goes on; only a signal handler's
// return, which sets any signal mask from memory, ends the run.
#include "confine.h"

#ifdef DOTSPAN_AUDIT_ARCH
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <asm/unistd.h>
#include <fcntl.h>
#include <link.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0   // a build without valgrind's header cannot ask
#endif

#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4   // a C library older than the kernel's 5.7
#endif

namespace {

#ifdef __NR_fcntl64   // fcntl and mmap on 32-bit systems
constexpr long nr_fcntl = __NR_fcntl64, nr_mmap = __NR_mmap2;
#else
constexpr long nr_fcntl = __NR_fcntl, nr_mmap = __NR_mmap;
#endif

// Where the kernel's seccomp_data holds the low or high 32 bits of argument i.
constexpr bool big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
constexpr uint32_t word(int i, bool high) { return uint32_t(offsetof(seccomp_data, args) + 8 * i + 4 * (high != big)); }

// A condition on one word of a call's arguments: (word & mask) is one of
// v[0..n), or with n 0, none. A rule answers its call when all its hold.
struct Cond {
    uint32_t at = 0, mask = 0, v[14] = {}, n = 0;
};
struct Rule {
    long nr;
    Cond c[3] = {};
    uint32_t then = SECCOMP_RET_ALLOW;
};
template <class... V> constexpr Cond is(int i, V... vs)
{
    return {word(i, false), ~0u, {uint32_t(vs)...}, sizeof...(vs)};
}
constexpr Cond masked(int i, uint32_t mask, uint32_t v) { return {word(i, false), mask, {v}, 1}; }
constexpr Cond high_null(int i) { return {word(i, true), ~0u, {0}, 1}; }   // with is(i, 0): a null pointer

struct Prog;
void compile(Prog &p, const Rule *list, size_t n);

// Every call a run may make, with the conditions that keep it to its
// purpose; any other fails with ENOSYS. Read and write, nearly every call a
// run makes, come first.
// clang-format off
void build(Prog &p, uint32_t widest_pipe, uint32_t pid)
{
    constexpr uint32_t exec = PROT_EXEC, place = MREMAP_FIXED | MREMAP_DONTUNMAP;
    const Rule rules[] = {
        {__NR_read,              {is(0, 0)}},                           // the input
        {__NR_write,             {is(0, 1, 2)}},                        // the output; the one error line
        {__NR_writev,            {is(0, 1, 2)}},                        // the C library's heap report; LD_DEBUG
        // Whatever their arguments: a wait and its resumption, the last close
        // (a late write error), the ends, the heap, allocators' and threads' calls.
#ifdef __NR_poll
        {__NR_poll},
#endif
        {__NR_restart_syscall}, {__NR_close}, {__NR_exit_group}, {__NR_exit}, {__NR_brk}, {__NR_munmap},
        {__NR_futex}, {__NR_set_robust_list}, {__NR_rseq}, {__NR_sched_yield}, {__NR_sched_getaffinity},
        {__NR_getcpu}, {__NR_nanosleep}, {__NR_clock_nanosleep}, {__NR_clock_gettime}, {__NR_getrandom},
        {__NR_getpid}, {__NR_gettid},
        // The same calls with 64-bit times, which 32-bit C libraries make first.
#ifdef __NR_futex_time64
        {__NR_futex_time64}, {__NR_clock_nanosleep_time64}, {__NR_clock_gettime64},
#endif
        {__NR_ppoll,             {is(3, 0), high_null(3)}},             // poll where poll is ppoll, never with a
#ifdef __NR_ppoll_time64                                                // signal mask, which could block SIGTERM
        {__NR_ppoll_time64,      {is(3, 0), high_null(3)}},
#endif
        {nr_fcntl,               {is(0, 0, 1), is(1, F_GETPIPE_SZ)}},   // how wide a long stream's pipe is; widen
        {nr_fcntl,               {is(0, 0, 1), is(1, F_SETPIPE_SZ), is(2, widest_pipe)}},   // it to our size only
        // Memory never executable, nor a file's, nor outside the caller's limits
        // (huge, locked). On s390x, whose mmap takes its arguments in memory, unseen,
        // mmap fails: allocators fall back to brk.
#ifndef __s390x__
        {nr_mmap,                {masked(2, exec, 0),
                                  masked(3, MAP_ANONYMOUS | MAP_HUGETLB | MAP_LOCKED, MAP_ANONYMOUS)}},
#endif
        {__NR_mprotect,          {masked(2, exec, 0)}},                 // guard pages, arenas, the C library's RELRO
        {__NR_mremap,            {masked(3, place, 0)}},                // realloc, never onto an address of its choice
        {__NR_madvise,           {is(2, MADV_NORMAL, MADV_RANDOM, MADV_SEQUENTIAL, MADV_WILLNEED, MADV_DONTNEED,
                                     MADV_FREE, MADV_DONTFORK, MADV_DOFORK, MADV_HUGEPAGE, MADV_NOHUGEPAGE,
                                     MADV_DONTDUMP, MADV_DODUMP, MADV_COLD, MADV_PAGEOUT)}},   // not a file's hole
        // abort() after the C library finds a corrupted heap: SIGABRT to itself.
        {__NR_tgkill,            {is(0, pid), is(2, SIGABRT)}},
        {__NR_tkill,             {is(0, pid), is(1, SIGABRT)}},
        {__NR_rt_sigprocmask,    {is(0, SIG_UNBLOCK)}},                 // abort unblocks SIGABRT; nothing may block
        {__NR_prlimit64,         {is(2, 0), high_null(2)}},             // reading a limit, never setting one
        // A signal handler's return ends the run (by SIGSYS).
        {__NR_rt_sigreturn,      {}, SECCOMP_RET_KILL_PROCESS},
#ifdef __NR_sigreturn
        {__NR_sigreturn,         {}, SECCOMP_RET_KILL_PROCESS},
#endif
    };
    compile(p, rules, sizeof rules / sizeof *rules);
}
// clang-format on

// The filter, built in the process's own memory: for each rule in turn, the
// number, each condition's word, the answer; the first rule that holds wins.
struct Prog {
    sock_filter code[256];
    unsigned short len = 0;
    bool bad = false;   // the list outgrew the array: never installed cut short
    unsigned short put(uint16_t op, uint32_t k, uint8_t jt = 0, uint8_t jf = 0)
    {
        bad |= len == sizeof code / sizeof *code;
        code[bad ? 0 : len] = {op, jt, jf, k};
        return len++;
    }
};

void compile(Prog &p, const Rule *list, size_t n)
{
    constexpr uint32_t nr = offsetof(seccomp_data, nr), no = SECCOMP_RET_ERRNO | ENOSYS;
    // The first instruction loads an argument: at install the kernel runs
    // every call number through a filter to find calls it may pass without
    // it, and stops at once at an argument it cannot know. That trial cost
    // a run more than it saves (its calls are read and write, with an fd).
    p.put(BPF_LD | BPF_W | BPF_ABS, word(0, false));
    // Another convention's calls (another arch word) fail. x32's numbers on
    // x86-64 and o32's and n32's on mips64 come with this arch word, but lie
    // outside its range of numbers, so none matches a rule.
    p.put(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    p.put(BPF_JMP | BPF_JEQ | BPF_K, DOTSPAN_AUDIT_ARCH, 1, 0);
    p.put(BPF_RET | BPF_K, no);
    bool has_nr = false;   // the accumulator still holds the call's number
    for (const Rule *r = list; r != list + n; r++) {
        unsigned short fails[8], nfails = 0;   // jumps to the next rule when false
        if (!has_nr)
            p.put(BPF_LD | BPF_W | BPF_ABS, nr);
        has_nr = true;
        fails[nfails++] = p.put(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(r->nr));
        for (const Cond &c : r->c) {
            if (c.n == 0)
                continue;
            has_nr = false;
            p.put(BPF_LD | BPF_W | BPF_ABS, c.at);
            if (c.mask != ~0u)
                p.put(BPF_ALU | BPF_AND | BPF_K, c.mask);
            for (uint32_t k = 0; k + 1 < c.n; k++)   // any but the last: on to the next condition
                p.put(BPF_JMP | BPF_JEQ | BPF_K, c.v[k], uint8_t(c.n - 1 - k));
            fails[nfails++] = p.put(BPF_JMP | BPF_JEQ | BPF_K, c.v[c.n - 1]);
        }
        p.put(BPF_RET | BPF_K, r->then);
        for (unsigned short k = 0; k < nfails && !p.bad; k++)
            p.code[fails[k]].jf = uint8_t(p.len - fails[k] - 1);
    }
    p.put(BPF_RET | BPF_K, no);
}

// The program's own ELF header, which the linker places at its start.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

// Under READ_IMPLIES_EXEC (setarch -X, or inherited from an old 32-bit
// program without a stack note that started the caller), the kernel makes
// every readable mapping executable: the heap, the program's data, the
// loader's; the filter cannot see it. Clearing the flag changes only later
// mappings, so the run starts once more, at once, with the flag clear: the
// same program, arguments, environment and descriptors, nothing read yet.
// The kernel sets the flag again only for a program whose stack note is
// missing or executable; for such a build, or one started through the
// loader by hand (whose executable is the loader), a new start would change
// nothing, and the run is refused. Returns only with an error, or with the
// flag clear.
int start_without_exec(char **argv)
{
    int persona = personality(0xffffffff);
    if (persona == -1 || !(persona & READ_IMPLIES_EXEC))
        return 0;
    auto ph =
        reinterpret_cast<const ElfW(Phdr) *>(reinterpret_cast<const char *>(&__ehdr_start) + __ehdr_start.e_phoff);
    bool stack_noexec = false;
    for (int i = 0; i < __ehdr_start.e_phnum; i++)
        stack_noexec |= ph[i].p_type == PT_GNU_STACK && !(ph[i].p_flags & PF_X);
    if (!stack_noexec || getauxval(AT_PHDR) != reinterpret_cast<uintptr_t>(ph))
        return ENOEXEC;
    if (personality(persona & ~READ_IMPLIES_EXEC) == -1)
        return errno;
    execv("/proc/self/exe", argv);
    return errno;
}

}   // namespace

int dotspan::confine(int widest_pipe, char **argv)
{
    // valgrind's CPU makes calls of its own (executable memory for its
    // translations). Its client request, which only that CPU answers, asks.
    if (RUNNING_ON_VALGRIND)
        return 0;
    if (int err = start_without_exec(argv))
        return err;
    // The allocator's first call sets it up, and may read files: made here.
    void *volatile first = std::malloc(1);
    std::free(first);
    // LD_PROFILE's timer handler would return through rt_sigreturn, which
    // ends a confined run: its ticks are ignored.
    struct sigaction prof;
    if (sigaction(SIGPROF, nullptr, &prof) == 0 && prof.sa_handler != SIG_DFL && prof.sa_handler != SIG_IGN)
        signal(SIGPROF, SIG_IGN);
    // No core file of a run the filter ends, which would put its memory on
    // disk; the run stays dumpable, so that its user can still trace it.
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    Prog p;
    build(p, uint32_t(widest_pipe), uint32_t(getpid()));
    if (p.bad)
        return E2BIG;
    sock_fprog prog = {p.len, p.code};
    // The error that stops the run, or 0 where seccomp is ruled out: none in
    // the kernel (before 3.17; emulators), or a container's ban.
    auto refusal = [](int err) { return err == EINVAL || err == ENOSYS || err == EPERM ? 0 : err; };
    // Without no_new_privs an unprivileged process may not install a filter;
    // it also keeps any program the process could run from gaining rights.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return refusal(errno);
    // TSYNC (known since seccomp(2) is) confines every thread, or names one.
    long r = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog);
    if (r >= 0)
        return r == 0 ? 0 : ESRCH;
    // EINVAL: a kernel without filters, or a faulty filter. One that says
    // which actions it has (4.14 on) has filters: the run must not go on.
    int err = errno;   // read before the next call
    uint32_t action = SECCOMP_RET_KILL_PROCESS;
    if (err == EINVAL && syscall(__NR_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0)
        return EINVAL;
    return refusal(err);
}
#else
int dotspan::confine(int, char **) { return 0; }
#endif
