// Loaded into the program with LD_PRELOAD by the tests, to give it failures
// that this system does not give. DOTSPAN_TEST_FAULT says which:
//   big         read and write refuse counts over INT_MAX with EINVAL, as
//               macOS and some BSDs do
//   poll-read   reads of standard input say EAGAIN, and poll fails (ENOMEM)
//   poll-write  writes to standard output say EAGAIN, and poll fails (ENOMEM)
//   zero-write  writes to standard output return 0: no progress, no reason
//   read-fail:N reads of standard input fail (EIO) once N bytes have come
//   thread      start a thread when loaded, as some libraries do, which
//               blocks every signal, and allocates and frees memory until
//               the run ends
//   seccomp-einval
//               seccomp() refuses the filter with EINVAL, as a kernel that
//               finds it faulty does; seccomp-old refuses every operation so,
//               as a kernel before 4.14
//   time64      the 64-bit time calls of a 32-bit C library, once the program
//               is set up (its first read): "refused" on standard error
//               when one fails with ENOSYS (nothing on 64-bit CPUs)
//   no-memory   realloc refuses every request of 64 KiB or more (ENOMEM)
//   agent       what a security agent or logger preloaded into every program
//               does once the program is set up (its first read) and at each
//               write, close and exit: localtime (which opens the zone file),
//               syslog (only with DOTSPAN_TEST_SYSLOG set), a line appended to
//               the file DOTSPAN_TEST_PATH, sent on a socket connected to the
//               Unix datagram socket DOTSPAN_TEST_SOCKET, and SIGUSR1 sent to
//               the process DOTSPAN_TEST_PID
// and, after the first read, what code that took over the run would try.
// Each writes "returned" to standard error only when its call succeeded:
//   open, socket, exec
//               open (create) the file DOTSPAN_TEST_PATH, make a socket, or
//               run a shell that writes "ran" to standard error
//   thread-open the thread above opens (creates) DOTSPAN_TEST_PATH
//   x32, i386, o32, n32
//               getpid by an x32 number or by the i386 convention, whose
//               number for it is writev's here (x86-64 only), or by an o32 or
//               n32 number (mips64 only)
//   kill:PID:SIG
//               send SIG to process PID, by tgkill
//   tkill       SIGABRT to itself by tkill, as musl's abort() does: must end
//               the run
//   double-free free a block twice, which the C library reports and aborts
//   handler     SIGABRT to itself, which a handler installed at load catches
//               and returns from: must end the run
//   rlimit      raise its soft limit on descriptors to the hard one
//               (prlimit64)
//   sigmask     block SIGTERM, SIGINT and SIGHUP, then wait for ever
//   ppoll-mask  the same for the length of a one-second ppoll
//   ppoll-mask:ADDR, rlimit:ADDR
//               the same, with the mask or the new limit at address ADDR,
//               mapped when the library is loaded: a pointer whose low or high
//               32 bits are 0
//   read:FD     read FD, and copy what came to standard error
//   write:FD    write "PWNED" to FD
//   dup:FD      put FD on standard input (dup3), then read it as above
//   sendfile:FD, splice:FD
//               copy from FD to standard output
//   mmap:FD     map descriptor FD shared and write "PWNED" over its start
//   mmap-exec   map executable memory
//   mprotect-exec
//               make a page of its own heap executable
//   widen:FD:N  widen the pipe on FD to N bytes
//   madvise     MADV_REMOVE, which punches a hole in a file, on the first
//               shared writable mapping (LD_PROFILE's profile file)
//   mmap-huge   map and use 2 MiB of huge pages
//   mremap-grow grow the mapping of its own code by a page, which moves it,
//               then call its code where it was
//   mremap-dup  duplicate a page of its own code (MREMAP_DONTUNMAP)
#ifdef __x86_64__
#include <asm/unistd.h>   // __X32_SYSCALL_BIT
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <pthread.h>
#include <sched.h>
#include <linux/seccomp.h>
#include <linux/futex.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

bool fault(const char *name)
{
    const char *f = getenv("DOTSPAN_TEST_FAULT");
    return f != nullptr && std::strcmp(f, name) == 0;
}

// For a fault "name:A" or "name:A:B": true, with its numbers in a and b.
bool fault(const char *name, long *a, long *b = nullptr)
{
    const char *f = getenv("DOTSPAN_TEST_FAULT");
    size_t n = std::strlen(name);
    long dummy;
    return f != nullptr && std::strncmp(f, name, n) == 0 && f[n] == ':' &&
           std::sscanf(f + n + 1, "%ld:%ld", a, b ? b : &dummy) >= 1;
}

// The page that holds this function: code of the library's own.
void *own_page()
{
    auto at = reinterpret_cast<uintptr_t>(&own_page);
    return reinterpret_cast<void *>(at & ~uintptr_t(sysconf(_SC_PAGESIZE) - 1));
}

// Blocks the signals that end a run from outside.
sigset_t ending_signals()
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&s, sig);
    return s;
}

template <class F> F real(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

int refuse(int err)
{
    errno = err;
    return -1;
}

void say(const char *s) { real<ssize_t (*)(int, const void *, size_t)>("write")(STDERR_FILENO, s, std::strlen(s)); }

// The thread fault's thread: allocates and frees memory, and sleeps, until
// the process ends; under thread-open, once the run has read (and so is
// confined), it opens a file while the run waits for it.
std::atomic<int> stage = 0;   // 1: the run has read; 2: the thread has tried
void *busy(void *)
{
    sigset_t all;   // as libraries' helper threads often do: no signal is theirs to handle
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (int i = 0;; i++) {
        void *volatile p = std::malloc(size_t(1000 + i % 100000));
        std::free(p);
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
        if (fault("thread-open") && stage == 1) {
            if (open(getenv("DOTSPAN_TEST_PATH"), O_WRONLY | O_CREAT, 0600) >= 0)
                say("returned\n");
            stage = 2;
        }
    }
    return nullptr;
}

// The first shared writable mapping when the library was loaded, for the
// madvise fault.
uintptr_t shared_at = 0;

__attribute__((constructor)) void start()
{
    pthread_t t;
    long at = 0;
    if (fault("ppoll-mask", &at) || fault("rlimit", &at))
        mmap(reinterpret_cast<void *>(at), size_t(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (fault("handler"))
        signal(SIGABRT, [](int) {});
    if (fault("thread") || fault("thread-open"))
        pthread_create(&t, nullptr, busy, nullptr);
    FILE *f = fault("madvise") ? std::fopen("/proc/self/maps", "r") : nullptr;
    char line[512], perms[8];
    unsigned long lo, hi;
    while (f != nullptr && shared_at == 0 && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && perms[1] == 'w' && perms[3] == 's')
            shared_at = lo;
    if (f != nullptr)
        std::fclose(f);
}

// The calls a confined run must not be able to make: true when one of them
// was asked for.
bool escape()
{
    long a = 0, b = 0;
    const long page = sysconf(_SC_PAGESIZE);
    char got[64];
    pollfd never = {STDOUT_FILENO, 0, 0};   // no event ever comes while the test reads the output
    sigset_t block = ending_signals();
    timespec second = {1, 0};
    bool ok = false;
    if (fault("read", &a)) {
        ssize_t n = syscall(SYS_read, a, got, sizeof got);
        if (n > 0)
            say("returned: "), real<ssize_t (*)(int, const void *, size_t)>("write")(STDERR_FILENO, got, size_t(n));
    } else if (fault("write", &a)) {
        ok = syscall(SYS_write, a, "PWNED", 5) > 0;
    } else if (fault("dup", &a)) {
        if (dup3(int(a), STDIN_FILENO, 0) == STDIN_FILENO) {
            ssize_t n = syscall(SYS_read, 0, got, sizeof got);
            say("returned: ");
            if (n > 0)
                real<ssize_t (*)(int, const void *, size_t)>("write")(STDERR_FILENO, got, size_t(n));
        }
    } else if (fault("sendfile", &a)) {
        ok = sendfile(STDOUT_FILENO, int(a), nullptr, 5) > 0;
    } else if (fault("splice", &a)) {
        ok = splice(int(a), nullptr, STDOUT_FILENO, nullptr, 5, 0) > 0;
    } else if (fault("widen", &a, &b)) {
        ok = fcntl(int(a), F_SETPIPE_SZ, int(b)) >= 0;
    } else if (fault("madvise")) {
        ok = shared_at != 0 && madvise(reinterpret_cast<void *>(shared_at), size_t(page), MADV_REMOVE) == 0;
    } else if (fault("mmap", &a)) {
        void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, int(a), 0);
        if ((ok = p != MAP_FAILED))
            std::memcpy(p, "PWNED", 5);
    } else if (fault("mmap-exec")) {
        ok = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
    } else if (fault("mprotect-exec")) {
        void *p = mmap(nullptr, size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ok = p != MAP_FAILED && mprotect(p, size_t(page), PROT_READ | PROT_EXEC) == 0;
    } else if (fault("mmap-huge")) {
        void *p = mmap(nullptr, 2 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
        if ((ok = p != MAP_FAILED))
            std::memset(p, 1, 2 << 20);
    } else if (fault("mremap-grow")) {
        if (mremap(own_page(), size_t(page), 2 * size_t(page), MREMAP_MAYMOVE) != MAP_FAILED)
            own_page();   // moved, where the kernel has no seal: the call ends the run by SIGSEGV
    } else if (fault("mremap-dup")) {
        ok = mremap(own_page(), size_t(page), size_t(page), MREMAP_MAYMOVE | MREMAP_DONTUNMAP) != MAP_FAILED;
    } else if (fault("kill", &a, &b)) {
        ok = syscall(SYS_tgkill, a, a, b) == 0;
    } else if (fault("handler")) {
        syscall(SYS_tgkill, getpid(), gettid(), SIGABRT);
        ok = true;   // the handler returned
    } else if (fault("rlimit") || fault("rlimit", &a)) {
        rlimit here, *more = a ? reinterpret_cast<rlimit *>(a) : &here;
        ok = prlimit(0, RLIMIT_NOFILE, nullptr, more) == 0 && (more->rlim_cur = more->rlim_max) > 0 &&
             prlimit(0, RLIMIT_NOFILE, more, nullptr) == 0;
    } else if (fault("tkill")) {
        ok = syscall(SYS_tkill, gettid(), SIGABRT) == 0;
    } else if (fault("sigmask")) {
        if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, &block, nullptr, 8) == 0)
            say("returned\n");
        real<int (*)(pollfd *, nfds_t, int)>("poll")(&never, 1, -1);
    } else if (fault("ppoll-mask") || fault("ppoll-mask", &a)) {
        sigset_t *mask = a ? reinterpret_cast<sigset_t *>(a) : &block;
        *mask = block;
        ok = ppoll(&never, 1, &second, mask) >= 0;
    } else if (fault("open")) {
        ok = open(getenv("DOTSPAN_TEST_PATH"), O_WRONLY | O_CREAT, 0600) >= 0;
    } else if (fault("socket")) {
        ok = socket(AF_INET, SOCK_STREAM, 0) >= 0;
    } else if (fault("exec")) {
        execl("/bin/sh", "sh", "-c", "echo ran >&2", static_cast<char *>(nullptr));
    } else if (fault("double-free")) {
        void *volatile q = std::malloc(64);
        std::free(q);
        std::free(q);
#ifdef __x86_64__
    } else if (fault("x32")) {
        ok = syscall(__X32_SYSCALL_BIT + SYS_getpid) >= 0;
    } else if (fault("i386")) {
        long r;
        asm volatile("int $0x80" : "=a"(r) : "a"(20L), "b"(1L) : "memory");
        ok = r >= 0;
#endif
#if defined(__mips64) && _MIPS_SIM == _ABI64
    } else if (fault("o32")) {   // getpid by the other conventions' numbers, which an n64 process may make
        ok = syscall(4000 + 20) >= 0;
    } else if (fault("n32")) {
        ok = syscall(6000 + 38) >= 0;
#endif
    } else {
        return false;
    }
    if (ok)
        say("returned\n");
    return true;
}

// The agent fault's acts; its own writes and closes do not come back here.
void agent()
{
    static bool inside = false;
    if (!fault("agent") || inside)
        return;
    inside = true;
    time_t now = time(nullptr);
    char line[128];
    size_t n = std::strftime(line, sizeof line, "%F %T dotspan ran\n", std::localtime(&now));
    if (getenv("DOTSPAN_TEST_SYSLOG"))
        syslog(LOG_USER | LOG_DEBUG, "dotspan ran");
    int fd = open(getenv("DOTSPAN_TEST_PATH"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0)
        (void)!real<ssize_t (*)(int, const void *, size_t)>("write")(fd, line, n), close(fd);
    sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, getenv("DOTSPAN_TEST_SOCKET"), sizeof to.sun_path - 1);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
        send(s, line, n, 0);
    if (s >= 0)
        close(s);
    kill(pid_t(std::atol(getenv("DOTSPAN_TEST_PID"))), SIGUSR1);
    inside = false;
}

__attribute__((destructor)) void stop() { agent(); }

void time64()
{
#ifdef SYS_clock_gettime64
    struct {
        long long s, ns;
    } now, nap = {0, 1000}, left;
    int word = 0;
    if (fault("time64") &&
        (syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, &now) < 0 ||
         syscall(SYS_clock_nanosleep_time64, CLOCK_MONOTONIC, 0, &nap, &left) < 0 ||
         syscall(SYS_futex_time64, &word, FUTEX_WAKE_PRIVATE, 1, nullptr) < 0) &&
        errno == ENOSYS)
        say("refused\n");
#endif
}

}   // namespace

extern "C" ssize_t read(int fd, void *p, size_t n)
{
    static size_t total = 0;   // read from standard input so far
    long upto = 0;
    if ((fault("big") && n > INT_MAX) || (fault("poll-read") && fd == STDIN_FILENO))
        return refuse(fault("big") ? EINVAL : EAGAIN);
    if (fault("read-fail", &upto) && fd == STDIN_FILENO) {
        if (total >= size_t(upto))
            return refuse(EIO);
        n = std::min(n, size_t(upto) - total);
    }
    ssize_t r = real<ssize_t (*)(int, void *, size_t)>("read")(fd, p, n);
    if (r > 0 && fd == STDIN_FILENO)
        total += size_t(r);
    static bool set_up = false;   // the run has read: it is past its setup
    if (r > 0 && fd == STDIN_FILENO && !set_up)
        set_up = true, agent(), time64();
    if (r > 0 && fd == STDIN_FILENO)
        escape();
    if (r > 0 && fd == STDIN_FILENO && fault("thread-open") && stage == 0)
        for (stage = 1; stage == 1;)
            sched_yield();
    return r;
}

extern "C" void *realloc(void *p, size_t n)
{
    if (fault("no-memory") && n >= 64 << 10)
        return errno = ENOMEM, nullptr;
    return real<void *(*)(void *, size_t)>("realloc")(p, n);
}

extern "C" ssize_t write(int fd, const void *p, size_t n)
{
    agent();
    if (fault("zero-write") && fd == STDOUT_FILENO)
        return 0;
    if ((fault("big") && n > INT_MAX) || (fault("poll-write") && fd == STDOUT_FILENO))
        return refuse(fault("big") ? EINVAL : EAGAIN);
    return real<ssize_t (*)(int, const void *, size_t)>("write")(fd, p, n);
}

extern "C" int poll(pollfd *fds, nfds_t n, int timeout)
{
    if (fault("poll-read") || fault("poll-write"))
        return refuse(ENOMEM);
    return real<int (*)(pollfd *, nfds_t, int)>("poll")(fds, n, timeout);
}

extern "C" int close(int fd)
{
    agent();
    return real<int (*)(int)>("close")(fd);
}

extern "C" long syscall(long nr, ...)
{
    va_list ap;
    va_start(ap, nr);
    long a[6];
    for (long &x : a)
        x = va_arg(ap, long);
    va_end(ap);
    if (nr == SYS_seccomp && (fault("seccomp-old") || (fault("seccomp-einval") && a[0] == SECCOMP_SET_MODE_FILTER)))
        return refuse(EINVAL);
    return real<long (*)(long, ...)>("syscall")(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}
