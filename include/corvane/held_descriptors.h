// Descriptors through which the process holds locks on files: no child it forks keeps them, and every
// module of the process knows which of its threads holds which folder for reading.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane {

/// What a lock held through a descriptor serves: a read holding the files of a folder (the folder
/// locked shared), or anything else (a write's locks).
enum class LockUse { read_folder, other };

/// A descriptor opened for a lock, known to the process's one registry of such descriptors (shared by
/// every module through the interpreter) until its owner closes it. A `flock` lock belongs to the open
/// file, which a fork shares: a child would hold the lock for its whole life, keeping writers or
/// readers in other processes waiting though it does nothing with the file. So a child the process
/// forks closes its copies of every registered descriptor as it starts (a `pthread_atfork` handler),
/// and the parent's locks go on as they were; the thread that forked, going on in the child, finds its
/// descriptors closed already and closes nothing.
class HeldDescriptor {
public:
    HeldDescriptor() = default;
    HeldDescriptor(HeldDescriptor &&other) noexcept;
    HeldDescriptor &operator=(HeldDescriptor &&other) noexcept;
    HeldDescriptor(const HeldDescriptor &) = delete;
    HeldDescriptor &operator=(const HeldDescriptor &) = delete;
    ~HeldDescriptor() { reset(); }

    /// `open(name, flags, mode)` and its registration in one step, which no fork falls between; none
    /// where the open fails (`errno` tells why). A `read_folder` descriptor is known with its folder and
    /// the calling thread (see `thread_reads_folder`). The first call of the process takes the GIL.
    static HeldDescriptor opened(const std::string &name, int flags, mode_t mode = 0, LockUse use = LockUse::other);
    /// `fd`, opened by other means (the host's `os.open`), registered from now on.
    static HeldDescriptor adopted(int fd);

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    /// Closes it, letting go of its locks, unless a fork closed it already.
    void reset();

private:
    int fd_ = -1;
    unsigned long long token_ = 0;
};

/// Whether the calling thread holds a folder for reading (a `LockUse::read_folder` descriptor): any
/// folder, or the folder of device `device` and inode `inode`.
bool thread_reads_a_folder();
bool thread_reads_folder(dev_t device, ino_t inode);

}  // namespace corvane
