// Confinement: once main has checked its descriptors, the process installs a
// seccomp filter so that code that takes over a run through crafted input
// can read standard input, write standard output and error, and allocate
// memory, and nothing else takes effect. This file owns the list of calls,
// the filter that enforces it, and the few steps before it; nothing else in
// dotspan knows of it.
//
// The input is hostile; the caller is trusted. What the caller chose (its
// environment, signal mask, personality, descriptors, allocator, tunables)
// is left as it is: the filter alone makes the rest of them useless to a
// taken-over run (reads only from 0, writes only to 1 and 2, no file mapped,
// no descriptor copied).
//
// Rules say what a call cannot do, not the exact words one C library passes
// today, so that another allocator or a newer C library works unchanged:
//   - allowed: the run's own calls, and what allocators and a preloaded
//     library's threads need (anonymous memory that never runs, futexes);
//   - ended, with a line that names the call: what can only mean a
//     take-over (exec, opening or changing files, sockets, signals to other
//     processes, tracing, executable memory);
//   - answered with an error, as an older kernel or a closed descriptor
//     answers: everything else, so that a caller's library falls back as it
//     already does there.
// Where the kernel refuses seccomp outright (an old kernel, a container that
// forbids it, an emulator), the run goes on unconfined: confinement is a
// second wall, not a condition of running. Any other refusal (an outer
// filter that has used up the kernel's budget) stops the run before its
// first read.
#include "confine.h"

#ifdef DOTSPAN_AUDIT_ARCH
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <span>

#include <asm/unistd.h>
#include <fcntl.h>
#include <link.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define DOTSPAN_VALGRIND 1
#endif

#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4   // a C library older than the kernel's 5.7
#endif
#ifndef SECCOMP_FILTER_FLAG_TSYNC_ESRCH
#define SECCOMP_FILTER_FLAG_TSYNC_ESRCH (1UL << 4)   // kernel headers older than 5.7
#endif

namespace dotspan {

namespace {

// One condition on a call's argument i: its low 32 bits, masked, are one of
// n values. With null, the whole argument, a pointer, must be 0.
struct Arg {
    uint8_t i = 0, n = 0;
    uint32_t mask = ~0u;
    uint32_t v[14] = {};
    bool null = false;
};
constexpr Arg is(uint8_t i, std::initializer_list<uint32_t> vs)
{
    Arg a;
    a.i = i;
    for (uint32_t v : vs)
        a.v[a.n++] = v;
    return a;
}
constexpr Arg masked(uint8_t i, uint32_t mask, uint32_t v)
{
    Arg a = is(i, {v});
    a.mask = mask;
    return a;
}
[[maybe_unused]] constexpr Arg null(uint8_t i)
{
    Arg a = is(i, {0});
    a.null = true;
    return a;
}

// A call is answered by the first rule with its number whose conditions
// all hold; a call that no rule answers is refused with ENOSYS.
struct Rule {
    long nr;
    Arg args[3];
    uint32_t then = SECCOMP_RET_ALLOW;
};
constexpr uint32_t answer(int err) { return SECCOMP_RET_ERRNO | uint32_t(err); }
constexpr uint32_t end = SECCOMP_RET_TRAP;   // the SIGSYS handler names the call, then the run ends
constexpr uint32_t unforeseen = answer(ENOSYS);

#ifdef __NR_fcntl64
#define DOTSPAN_FCNTL __NR_fcntl64   // what fcntl is on 32-bit systems
#else
#define DOTSPAN_FCNTL __NR_fcntl
#endif
#ifdef __NR_mmap2
#define DOTSPAN_MMAP __NR_mmap2   // what mmap is on 32-bit systems
#else
#define DOTSPAN_MMAP __NR_mmap
#endif

// The calls that end a run, each with the name its line gives. Only code
// that has taken over a run makes them.
struct Named {
    long nr;
    const char *name;
};
// clang-format off
#define N(call) {__NR_##call, #call}
constexpr Named ended[] = {
    // programs, files and file names
    N(execve), N(execveat), N(openat), N(open_by_handle_at), N(unlinkat), N(renameat2), N(linkat), N(symlinkat),
    N(mkdirat), N(mknodat), N(fchmodat), N(fchownat), N(truncate), N(chdir), N(chroot), N(mount), N(umount2),
    N(memfd_create), N(io_uring_setup),
#ifdef __NR_open
    N(open), N(creat), N(unlink), N(rename), N(link), N(symlink), N(mkdir), N(rmdir), N(mknod), N(chmod), N(chown),
    N(lchown),
#endif
#ifdef __NR_openat2
    N(openat2),
#endif
#ifdef __NR_renameat
    N(renameat),
#endif
#ifdef __NR_truncate64
    N(truncate64),
#endif
    // sockets
    N(socket), N(socketpair), N(connect), N(bind), N(listen), N(accept4), N(sendto), N(sendmsg), N(sendmmsg),
    N(recvfrom), N(recvmsg), N(recvmmsg),
#ifdef __NR_accept
    N(accept),
#endif
#ifdef __NR_socketcall
    N(socketcall),
#endif
    // other processes: signals and tracing
    N(kill), N(tkill), N(tgkill), N(rt_sigqueueinfo), N(rt_tgsigqueueinfo), N(pidfd_send_signal), N(pidfd_open),
    N(ptrace), N(process_vm_readv), N(process_vm_writev),
    // a signal handler's return, which sets a whole signal mask from memory:
    // no handler may return once confined (SIGPROF's is ignored, below)
    N(rt_sigreturn),
#ifdef __NR_sigreturn
    N(sigreturn),
#endif
};
// Calls that end a run only with some arguments (executable memory; a wait
// with a signal mask of its own), named by the same line.
constexpr Named ended_with[] = {
    N(mprotect),     N(ppoll),
#ifdef __NR_mmap
    N(mmap),
#endif
#ifdef __NR_mmap2
    N(mmap2),
#endif
#ifdef __NR_ppoll_time64
    N(ppoll_time64),
#endif
};
#undef N
// Calls on descriptors, answered as if the descriptor were closed: fd 3
// onto 0 then read, a copy from fd 3 to 1, a file cut or locked.
constexpr long closed[] = {
    __NR_dup, __NR_dup3, __NR_readv, __NR_pread64, __NR_pwrite64, __NR_preadv, __NR_pwritev, __NR_preadv2,
    __NR_pwritev2, __NR_splice, __NR_tee, __NR_vmsplice, __NR_copy_file_range, __NR_ftruncate, __NR_fallocate,
    __NR_flock,
#ifdef __NR_dup2
    __NR_dup2,
#endif
#ifdef __NR_sendfile
    __NR_sendfile,
#endif
#ifdef __NR_sendfile64
    __NR_sendfile64,
#endif
#ifdef __NR__llseek
    __NR__llseek,
#endif
#ifdef __NR_ftruncate64
    __NR_ftruncate64,
#endif
};
// clang-format on

// The filter is built before it is installed, in the process's own memory.
struct Prog;
void compile(Prog &p, std::span<Rule> rules, std::span<const long> hot);

// The list. For each call, the first row whose conditions hold answers it;
// the filter looks read and write up first, the rest by a binary search.
void build(Prog &p, uint32_t widest_pipe, uint32_t pid)
{
    constexpr uint32_t exec = PROT_EXEC;
    // clang-format off
    const Rule rules[] = {
        // call                 condition                                   answer, and why
        {__NR_read,             {is(0, {0})}},                              // the input
        {__NR_write,            {is(0, {1, 2})}},                           // the output; the one error line
        {__NR_writev,           {is(0, {1, 2})}},                           // the C library's heap report; the loader's LD_DEBUG lines
#ifdef __NR_poll
        {__NR_poll,             {}},                                        // wait for a non-blocking descriptor
#endif
        {__NR_ppoll,            {null(3)}},                                 // the same, where poll is ppoll: never with a signal
        {__NR_ppoll,            {}, end},                                   // mask of its own, which could block SIGTERM
#ifdef __NR_ppoll_time64
        {__NR_ppoll_time64,     {null(3)}},
        {__NR_ppoll_time64,     {}, end},
#endif
        {__NR_restart_syscall,  {}},                                        // that wait resumed after SIGSTOP and SIGCONT
        {DOTSPAN_FCNTL,         {is(0, {0, 1}), is(1, {F_GETPIPE_SZ})}},    // how wide a long stream's pipe is
        {DOTSPAN_FCNTL,         {is(0, {0, 1}), is(1, {F_SETPIPE_SZ}),
                                 is(2, {widest_pipe})}},                    // widen it, to dotspan's own size and no more
        {__NR_close,            {}},                                        // the last close, which shows a late write error
        {__NR_exit_group,       {}},                                        // the end
        {__NR_exit,             {}},                                        // a preloaded library's thread ending

        // Memory: anonymous, never executable, never outside the caller's limits.
        {__NR_brk,              {}},
        {__NR_munmap,           {}},
#ifdef __s390x__
        {DOTSPAN_MMAP,          {}, answer(ENOMEM)},                        // s390x passes mmap's arguments in memory, unseen:
                                                                            // allocators fall back to brk
#else
        {DOTSPAN_MMAP,          {masked(2, exec, exec)}, end},              // code
        {DOTSPAN_MMAP,          {masked(3, MAP_HUGETLB, MAP_HUGETLB)},
                                answer(ENOMEM)},                            // huge and locked pages, which no memory limit of the
        {DOTSPAN_MMAP,          {masked(3, MAP_LOCKED, MAP_LOCKED)},        // caller's counts: allocators fall back to ordinary ones
                                answer(ENOMEM)},
        {DOTSPAN_MMAP,          {masked(3, MAP_ANONYMOUS, MAP_ANONYMOUS)}}, // memory, with whatever other flags an allocator likes
        {DOTSPAN_MMAP,          {}, answer(EACCES)},                        // a file's: never
#endif
        {__NR_mprotect,         {masked(2, exec, 0)}},                      // guard pages, a new arena, the C library's RELRO
        {__NR_mprotect,         {}, end},                                   // code
        {__NR_mremap,           {masked(3, MREMAP_FIXED | MREMAP_DONTUNMAP, 0)}},   // realloc, growing and shrinking
        {__NR_mremap,           {}, answer(EINVAL)},                        // never onto an address of its choice, nor a copy
        {__NR_madvise,          {is(2, {MADV_NORMAL, MADV_RANDOM, MADV_SEQUENTIAL, MADV_WILLNEED, MADV_DONTNEED,
                                        MADV_FREE, MADV_DONTFORK, MADV_DOFORK, MADV_HUGEPAGE, MADV_NOHUGEPAGE,
                                        MADV_DONTDUMP, MADV_DODUMP, MADV_COLD, MADV_PAGEOUT})}},   // what allocators advise
        {__NR_madvise,          {}, answer(EINVAL)},                        // not a file's hole, nor a poisoned page
        {__NR_mlock,            {}, answer(EPERM)},                         // locked memory, outside the caller's limits
        {__NR_mlock2,           {}, answer(EPERM)},
        {__NR_mlockall,         {}, answer(EPERM)},

        // Threads a preloaded library started, and the allocators' probes.
        {__NR_futex,            {}},
        {__NR_set_robust_list,  {}},
        {__NR_rseq,             {}},
        {__NR_sched_yield,      {}},
        {__NR_sched_getaffinity, {}},
        {__NR_getcpu,           {}},
        {__NR_nanosleep,        {}},
        {__NR_clock_nanosleep,  {}},
        {__NR_clock_gettime,    {}},
        {__NR_getrandom,        {}},
        {__NR_getpid,           {}},                                        // the loader's LD_DEBUG lines at exit
        {__NR_gettid,           {}},
        {__NR_clone,            {}, answer(EPERM)},                         // no new thread or process once confined
#ifdef __NR_clone3
        {__NR_clone3,           {}, answer(ENOSYS)},                        // (the C library then tries clone)
#endif
#ifdef __NR_fork
        {__NR_fork,             {}, answer(EPERM)},
#endif
#ifdef __NR_vfork
        {__NR_vfork,            {}, answer(EPERM)},
#endif
        // The C library's abort after it finds a corrupted heap: SIGABRT to
        // the process itself, so that the report ends the run as it should.
        {__NR_tgkill,           {is(0, {pid}), is(2, {SIGABRT})}},
        {__NR_tkill,            {is(0, {pid}), is(2, {SIGABRT})}},
        {__NR_rt_sigprocmask,   {is(0, {SIG_UNBLOCK})}},                    // abort unblocks SIGABRT; nothing may block
        {__NR_rt_sigprocmask,   {}, answer(EPERM)},                         // SIGTERM or change a handler
        {__NR_rt_sigaction,     {}, answer(EPERM)},
        {__NR_prlimit64,        {null(2)}},                                 // reading a limit; never raising one
        {__NR_prlimit64,        {}, answer(EPERM)},
#ifdef __NR_setrlimit
        {__NR_setrlimit,        {}, answer(EPERM)},
#endif

        // Descriptors the caller passed beyond 0, 1 and 2, and those three
        // beyond reading and writing, are never reached: as if closed.
        {__NR_read,             {}, answer(EBADF)},
        {__NR_write,            {}, answer(EBADF)},                         // the loader's LD_DEBUG_OUTPUT file at exit
        {__NR_writev,           {}, answer(EBADF)},
        {DOTSPAN_FCNTL,         {}, answer(EBADF)},
        {__NR_lseek,            {}, answer(ESPIPE)},
        {__NR_ioctl,            {}, answer(ENOTTY)},                        // TIOCSTI would type into the user's shell
    };
    // clang-format on
    Rule list[sizeof rules / sizeof *rules + sizeof closed / sizeof *closed + sizeof ended / sizeof *ended];
    size_t n = 0;
    for (const Rule &r : rules)
        list[n++] = r;
    for (long nr : closed)
        list[n++] = {nr, {}, answer(EBADF)};
    for (const Named &c : ended)
        list[n++] = {c.nr, {}, end};
    const long hot[] = {__NR_read, __NR_write};
    compile(p, std::span(list, n), hot);
}

// The BPF plumbing beneath the list.
struct Prog {
    sock_filter code[1024];
    unsigned short len = 0;
    bool bad = false;   // the list outgrew the array or a jump: never installed cut short
    void put(sock_filter f)
    {
        if (len < sizeof code / sizeof *code)
            code[len++] = f;
        else
            bad = true;
    }
    // Points the false branch of the jump at code[at] to here.
    void land(unsigned short at)
    {
        unsigned d = unsigned(len - at - 1);
        bad |= d > 255;
        code[at].jf = uint8_t(d);
    }
};

sock_filter load(uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
sock_filter ret(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
sock_filter jump(uint16_t op, uint32_t k, uint8_t yes, uint8_t no)
{
    return BPF_JUMP(BPF_JMP | op | BPF_K, k, yes, no);
}

// The offset of the low (word 0) or high (word 1) 32 bits of argument i.
uint32_t arg(int i, int word)
{
    uint32_t at = uint32_t(offsetof(seccomp_data, args)) + 8 * uint32_t(i);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = 1 - word;
#endif
    return at + 4 * uint32_t(word);
}

// The rules of one call, in the list's order: each rule's conditions, then
// its answer; a rule whose condition fails goes on to the next, and the last
// to the answer for calls the list did not foresee. The accumulator holds
// the call's number on entry.
void compile_call(Prog &p, std::span<const Rule> rules)
{
    for (const Rule &r : rules) {
        unsigned short fails[8], nfails = 0;   // jumps whose false branch leads to the next rule
        for (const Arg &c : r.args) {
            if (c.n == 0)
                continue;
            p.put(load(arg(c.i, 0)));
            if (c.mask != ~0u)
                p.put(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, c.mask));
            for (uint8_t k = 0; k + 1 < c.n; k++)   // any of the others: on to the next condition
                p.put(jump(BPF_JEQ, c.v[k], uint8_t(c.n - 1 - k), 0));
            fails[nfails++] = p.len;
            p.put(jump(BPF_JEQ, c.v[c.n - 1], 0, 0));
            if (c.null && sizeof(void *) == 8) {
                p.put(load(arg(c.i, 1)));
                fails[nfails++] = p.len;
                p.put(jump(BPF_JEQ, 0, 0, 0));
            }
        }
        p.put(ret(r.then));
        for (unsigned short k = 0; k < nfails; k++)
            p.land(fails[k]);
        if (nfails == 0)   // a rule without conditions answers every call that reaches it
            return;
    }
    p.put(ret(unforeseen));
}

// The calls in [first, last), sorted by number, each the run of rules that
// share it: a binary search on the number, then a short scan. Every call
// costs a few comparisons, and so does the kernel's check, when it installs
// the filter, of which calls it may allow without running it: a scan of the
// whole list, for each of the ~450 numbers, made a run over one page 15%
// slower.
void compile_calls(Prog &p, std::span<const Rule> rules)
{
    // The distinct numbers, by the index of their first rule.
    auto next = [&](size_t i) {
        size_t j = i;
        while (j < rules.size() && rules[j].nr == rules[i].nr)
            j++;
        return j;
    };
    size_t calls = 0;
    for (size_t i = 0; i < rules.size(); i = next(i))
        calls++;
    if (calls <= 4) {
        for (size_t i = 0; i < rules.size(); i = next(i)) {
            unsigned short at = p.len;
            p.put(jump(BPF_JEQ, uint32_t(rules[i].nr), 0, 0));
            compile_call(p, rules.subspan(i, next(i) - i));
            p.land(at);
        }
        p.put(ret(unforeseen));
        return;
    }
    size_t mid = 0;
    for (size_t k = 0; k < calls / 2; k++)
        mid = next(mid);
    p.put(jump(BPF_JGE, uint32_t(rules[mid].nr), 0, 1));   // the upper half is past a long jump
    unsigned short upper = p.len;
    p.put(BPF_STMT(BPF_JMP | BPF_JA, 0));
    compile_calls(p, rules.first(mid));
    p.code[upper].k = uint32_t(p.len - upper - 1);
    compile_calls(p, rules.subspan(mid));
}

// The whole filter: the convention, then the calls every run makes (hot:
// read and write), then the rest by number. rules is put in that order,
// each number's rules together and in the list's order.
void compile(Prog &p, std::span<Rule> rules, std::span<const long> hot)
{
    auto key = [&](const Rule &r) {
        bool is_hot = std::find(hot.begin(), hot.end(), r.nr) != hot.end();
        return std::pair(!is_hot, r.nr);
    };
    for (size_t i = 1; i < rules.size(); i++)   // an insertion sort: stable, and allocates nothing
        for (size_t j = i; j > 0 && key(rules[j]) < key(rules[j - 1]); j--)
            std::swap(rules[j], rules[j - 1]);
    size_t warm = 0;
    while (warm < rules.size() && key(rules[warm]).first == false)
        warm++;

    // Another convention's calls (32-bit calls on a 64-bit kernel; n32 and
    // o32 on mips64) come with another arch and other numbers: they end the
    // run, named as such.
    p.put(load(offsetof(seccomp_data, arch)));
    p.put(jump(BPF_JEQ, DOTSPAN_AUDIT_ARCH, 1, 0));
    p.put(ret(end));
    p.put(load(offsetof(seccomp_data, nr)));
#ifdef __x86_64__
    p.put(jump(BPF_JGE, __X32_SYSCALL_BIT, 0, 1));   // x32 numbers for the same calls, with the same arch
    p.put(ret(end));
#elif defined(__mips__)
    p.put(jump(BPF_JGE, 6000, 1, 0));   // n32 numbers (6000 on) and o32 ones (4000 on), which an n64
    p.put(jump(BPF_JGE, 5000, 1, 0));   // process may make with the same arch: only 5000 to 5999 are its own
    p.put(ret(end));
#endif
    for (size_t i = 0; i < warm;) {   // the hot calls, one comparison each
        size_t j = i;
        while (j < warm && rules[j].nr == rules[i].nr)
            j++;
        unsigned short at = p.len;
        p.put(jump(BPF_JEQ, uint32_t(rules[i].nr), 0, 0));
        compile_call(p, rules.subspan(i, j - i));
        p.land(at);
        i = j;
    }
    compile_calls(p, rules.subspan(warm));
}

// The SIGSYS handler, for a call the filter ends the run on: it writes one
// line naming the call, then makes a call the filter always ends on. Since
// SIGSYS is blocked while its handler runs, the kernel then ends the process
// by SIGSYS itself: the handler never returns, and needs no call that code
// which took over the run could use.
void refused(int, siginfo_t *info, void *)
{
    const char *name = "of another convention";
    bool native = info->si_arch == DOTSPAN_AUDIT_ARCH;
#ifdef __x86_64__
    native = native && (info->si_syscall & __X32_SYSCALL_BIT) == 0;
#elif defined(__mips__)
    native = native && info->si_syscall >= 5000 && info->si_syscall < 6000;
#endif
    if (native) {
        name = "";
        for (std::span<const Named> table : {std::span<const Named>(ended), std::span<const Named>(ended_with)})
            for (const Named &c : table)
                if (c.nr == info->si_syscall)
                    name = c.name;
    }
    char line[128] = "dotspan: refused system call ";
    size_t n = std::strlen(line), k = std::strlen(name);
    std::memcpy(line + n, name, k);
    n += k;
    if (k == 0)   // not on the lists: cannot happen, but say which
        for (unsigned v = unsigned(info->si_syscall), d = 1000000; d > 0; d /= 10)
            if (v >= d || d == 1)
                line[n++] = char('0' + v / d % 10);
    line[n++] = '\n';
    syscall(__NR_write, STDERR_FILENO, line, n);   // the system's, whatever a library puts in front of write
    syscall(__NR_execve, nullptr, nullptr, nullptr);
    for (;;)
        syscall(__NR_exit_group, 128 + SIGSYS);   // not reached
}

// Seals the code each loaded object maps, where the kernel has mseal (6.10
// and later): mremap, which realloc needs, could otherwise move or grow a
// code mapping over the file's other bytes. Elsewhere nothing is sealed.
int seal_code(dl_phdr_info *info, size_t, void *)
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    for (const auto &ph : std::span(info->dlpi_phdr, info->dlpi_phnum)) {
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0)
            continue;
        uintptr_t lo = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
        uintptr_t hi = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
        if (syscall(nr_mseal, lo, hi - lo, 0) != 0 && errno == ENOSYS)
            return 1;   // no mseal here: stop asking
    }
    return 0;
}

// The number of threads in the process, from /proc/self/stat's 20th field,
// or 0 where it cannot be read.
long threads()
{
    char buf[1024];
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    const char *p = std::strrchr(buf, ')');                    // the end of the name, which may hold anything
    for (int field = 2; p != nullptr && field < 20; field++)   // the space before field 20
        p = std::strchr(p + 1, ' ');
    return p != nullptr ? std::strtol(p + 1, nullptr, 10) : 0;
}

// Installs the filter on every thread of the process. Returns 0, or errno.
int install(const sock_fprog &prog)
{
    // With TSYNC_ESRCH, a thread that cannot take the filter is an error,
    // not a thread id; kernels before 5.7 do not know the flag.
    long r = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_TSYNC_ESRCH,
                     &prog);
    if (r != 0 && errno == EINVAL)
        r = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog);
    if (r > 0)
        return ESRCH;
    if (r == 0 || errno != ENOSYS)
        return r == 0 ? 0 : errno;
    // No seccomp(2): a kernel before 3.17, or an outer filter older than
    // it. prctl confines only the calling thread: with others, refuse.
    if (threads() > 1)
        return EBUSY;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 ? 0 : errno;
}

// valgrind runs the program on a CPU of its own, with calls of its own
// (executable memory for its translations), and hands the filter to the
// kernel, which would then end it at its first such call. It is asked
// through its own client request, which only its CPU answers: no name in
// the environment and no library a caller preloads can pass for it. A build
// without valgrind's header cannot ask, and is confined under it too.
bool under_valgrind()
{
#ifdef DOTSPAN_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// The refusals that mean the kernel or an outer policy rules seccomp out
// here: no seccomp (EINVAL, ENOSYS), or a container or emulator that
// forbids it (EPERM, and qemu's user mode answers EINVAL).
bool ruled_out(int err) { return err == EINVAL || err == ENOSYS || err == EPERM; }

}   // namespace

int confine(int widest_pipe)
{
    if (under_valgrind())
        return 0;
    // The allocator sets itself up at its first call: glibc's seeds its heap
    // checks and, under some of its tunables, reads files. That call is made
    // here, before the filter.
    void *volatile first = std::malloc(1);
    std::free(first);
    // Under LD_PROFILE the loader's timer handler would return through
    // rt_sigreturn, which ends a confined run: its ticks are ignored.
    struct sigaction prof;
    if (sigaction(SIGPROF, nullptr, &prof) == 0 && prof.sa_handler != SIG_DFL && prof.sa_handler != SIG_IGN)
        signal(SIGPROF, SIG_IGN);
    // No core file, which would put the run's memory on disk; the run stays
    // dumpable, so that its user can still trace it and list its files.
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // SIGSYS is the program's own: a caller's mask must not silence the
    // line that names a refused call.
    struct sigaction sys = {};
    sys.sa_sigaction = refused;
    sys.sa_flags = SA_SIGINFO;
    sigfillset(&sys.sa_mask);   // nothing interrupts the line
    sigaction(SIGSYS, &sys, nullptr);
    sigset_t only_sys;
    sigemptyset(&only_sys);
    sigaddset(&only_sys, SIGSYS);
    sigprocmask(SIG_UNBLOCK, &only_sys, nullptr);
    dl_iterate_phdr(seal_code, nullptr);

    Prog p;
    build(p, uint32_t(widest_pipe), uint32_t(getpid()));
    if (p.bad)
        return E2BIG;
    sock_fprog prog = {p.len, p.code};
    // Without no_new_privs an unprivileged process may not install a filter;
    // it also keeps any program the process could run from gaining rights.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return ruled_out(errno) ? 0 : errno;
    int err = install(prog);
    return ruled_out(err) ? 0 : err;
}

}   // namespace dotspan

#else

namespace dotspan {

int confine(int) { return 0; }

}   // namespace dotspan

#endif
