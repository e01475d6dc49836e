#pragma once
// Only the drive's owner gets in. The owner is the user running the client; a request of any
// other uid is refused with EACCES before it reaches a callback, whatever the mount options let
// through (with "allow_other" the kernel hands us every user's requests). root is no exception:
// its processes get in only when the owner is root.
//
// Requests the kernel sends on its own behalf carry no caller (uid 0, pid 0): init, destroy and
// the releases of files and folders. They pass unchecked, so a descriptor always gets closed.
#include <fuse.h>
#include <sys/types.h>

#include <cerrno>
#include <type_traits>
#include <utility>

// The uid that owns the drive: the real uid of this process.
uid_t DriveOwnerUid();
// True when the current request comes from the owner (true outside a request).
bool CallerIsOwner();
// Tests: the uid to take as the caller's instead of the kernel's (null: the kernel's again).
void CallerGuard_SetCallerForTest(const uid_t* uid);
// Notes a refused request in the trace (once per uid, to keep a scanning user from flooding it).
void NoteRefusedCaller();

namespace caller_guard_detail {
template <typename Fn>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
    template <const fuse_operations* Inner, auto Member>
    static R Guarded(A... args) {
        if (!CallerIsOwner()) {
            NoteRefusedCaller();
            return -EACCES;
        }
        return ((*Inner).*Member)(args...);
    }
};

template <const fuse_operations* Inner, auto Member>
void Wrap(fuse_operations& ops) {
    using Fn = std::remove_reference_t<decltype(std::declval<fuse_operations&>().*Member)>;
    if ((*Inner).*Member != nullptr) {
        ops.*Member = &Signature<Fn>::template Guarded<Inner, Member>;
    }
}
}  // namespace caller_guard_detail

// A copy of `*Inner` whose every per-caller operation first checks the caller. `Inner` must
// live as long as the returned table is used (a table with static storage).
template <const fuse_operations* Inner>
fuse_operations GuardOperations() {
    using namespace caller_guard_detail;
    fuse_operations ops = *Inner;
    Wrap<Inner, &fuse_operations::getattr>(ops);
    Wrap<Inner, &fuse_operations::readlink>(ops);
    Wrap<Inner, &fuse_operations::mknod>(ops);
    Wrap<Inner, &fuse_operations::mkdir>(ops);
    Wrap<Inner, &fuse_operations::unlink>(ops);
    Wrap<Inner, &fuse_operations::rmdir>(ops);
    Wrap<Inner, &fuse_operations::symlink>(ops);
    Wrap<Inner, &fuse_operations::rename>(ops);
    Wrap<Inner, &fuse_operations::link>(ops);
    Wrap<Inner, &fuse_operations::chmod>(ops);
    Wrap<Inner, &fuse_operations::chown>(ops);
    Wrap<Inner, &fuse_operations::truncate>(ops);
    Wrap<Inner, &fuse_operations::open>(ops);
    Wrap<Inner, &fuse_operations::read>(ops);
    Wrap<Inner, &fuse_operations::write>(ops);
    Wrap<Inner, &fuse_operations::statfs>(ops);
    Wrap<Inner, &fuse_operations::flush>(ops);
    Wrap<Inner, &fuse_operations::fsync>(ops);
    Wrap<Inner, &fuse_operations::setxattr>(ops);
    Wrap<Inner, &fuse_operations::getxattr>(ops);
    Wrap<Inner, &fuse_operations::listxattr>(ops);
    Wrap<Inner, &fuse_operations::removexattr>(ops);
    Wrap<Inner, &fuse_operations::opendir>(ops);
    Wrap<Inner, &fuse_operations::readdir>(ops);
    Wrap<Inner, &fuse_operations::fsyncdir>(ops);
    Wrap<Inner, &fuse_operations::access>(ops);
    Wrap<Inner, &fuse_operations::create>(ops);
    Wrap<Inner, &fuse_operations::lock>(ops);
    Wrap<Inner, &fuse_operations::utimens>(ops);
    Wrap<Inner, &fuse_operations::bmap>(ops);
    Wrap<Inner, &fuse_operations::ioctl>(ops);
    Wrap<Inner, &fuse_operations::poll>(ops);
    Wrap<Inner, &fuse_operations::write_buf>(ops);
    Wrap<Inner, &fuse_operations::read_buf>(ops);
    Wrap<Inner, &fuse_operations::flock>(ops);
    Wrap<Inner, &fuse_operations::fallocate>(ops);
    Wrap<Inner, &fuse_operations::copy_file_range>(ops);
    Wrap<Inner, &fuse_operations::lseek>(ops);
    return ops;
}
