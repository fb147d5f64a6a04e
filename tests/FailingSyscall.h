// Running a piece of code in a child process in which one system call fails with a chosen errno
// (a seccomp filter), to see what the code does when, for instance, fsync reports an I/O error,
// or whether it makes that call at all. Header-only, with no test framework in it.
//
// The child inherits the parent's descriptors: standard output captured by the parent (gtest's
// CaptureStdout) receives what the child prints. The child ends with _exit, so no test framework
// or sanitizer teardown runs twice.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport
{

#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr unsigned kAuditArch = 0;
#endif

// Runs `body` in a child in which the system call `nr` (e.g. SYS_fsync) fails with `err` and
// every other call works. Returns what `body` returned (which must be -1 or 0..253), -2 when the
// child died of a signal, or nothing when the filter cannot be installed here (no seccomp, an
// unknown architecture: the caller skips).
inline std::optional<int> runWithFailingSyscall(long nr, int err, const std::function<int()>& body)
{
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (kAuditArch == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(254);
        const int result = body();
        std::cout.flush();
        std::fflush(nullptr);
        ::_exit(result == -1 ? 255 : result & 0xFF);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -2;
    if (!WIFEXITED(status))
        return -2;
    if (WEXITSTATUS(status) == 254)
        return std::nullopt;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

} // namespace TestSupport
