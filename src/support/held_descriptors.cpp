// The process's registry of descriptors held for locks (see corvane/held_descriptors.h).
#include "corvane/held_descriptors.h"

#include "corvane/nb.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace corvane {

namespace {

/// The registry's calls, in a C layout: every module links its own copy of this file, and the modules
/// of one process meet through the first one's calls, which the interpreter's dictionary holds (under
/// `kRegistryKey`), so that they share one registry and one set of fork handlers.
struct RegistryCalls {
    unsigned version;
    int (*open)(const char *name, int flags, mode_t mode, int reads_folder, unsigned long long *token);
    unsigned long long (*adopt)(int fd);
    void (*close)(unsigned long long token);
    int (*thread_reads)(int any_folder, dev_t device, ino_t inode);
};

constexpr unsigned kRegistryVersion = 1;
constexpr const char *kRegistryKey = "corvane.held_descriptors";

/// One registered descriptor.
struct Entry {
    unsigned long long token;
    int fd;
    bool reads_folder;
    dev_t device;
    ino_t inode;
    pthread_t thread;
};

/// The registry of the module whose calls the process uses. Its mutex is held around every open and
/// close of a registered descriptor, and by a fork from its start to its end (`pthread_atfork`), so a
/// fork never falls between a descriptor's opening and its registration, nor its closing and its
/// removal. It is never held while waiting for a lock or calling the host.
pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<Entry> *entries = nullptr;  // made once, never freed: a child or the host's exit may still meet it
unsigned long long next_token = 1;

class Guard {
public:
    Guard() { pthread_mutex_lock(&registry_mutex); }
    ~Guard() { pthread_mutex_unlock(&registry_mutex); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

void before_fork() { pthread_mutex_lock(&registry_mutex); }
void after_fork_in_parent() { pthread_mutex_unlock(&registry_mutex); }

/// The child holds none of the parent's locks: its copies of the descriptors are closed.
void after_fork_in_child() {
    for (const Entry &entry : *entries) ::close(entry.fd);
    entries->clear();
    pthread_mutex_unlock(&registry_mutex);
}

unsigned long long registered(int fd, bool reads_folder) {
    Entry entry{next_token++, fd, reads_folder, 0, 0, pthread_self()};
    struct stat info {};
    if (reads_folder && ::fstat(fd, &info) == 0) {
        entry.device = info.st_dev;
        entry.inode = info.st_ino;
    }
    entries->push_back(entry);
    return entry.token;
}

int open_registered(const char *name, int flags, mode_t mode, int reads_folder, unsigned long long *token) {
    int fd = -1, code = 0;
    {
        Guard held;
        fd = ::open(name, flags, mode);
        code = errno;
        if (fd >= 0) *token = registered(fd, reads_folder != 0);
    }
    errno = code;  // the open's, for the caller
    return fd;
}

unsigned long long adopt_registered(int fd) {
    Guard held;
    return registered(fd, false);
}

void close_registered(unsigned long long token) {
    Guard held;
    for (auto at = entries->begin(); at != entries->end(); ++at) {
        if (at->token != token) continue;
        ::close(at->fd);
        entries->erase(at);
        return;
    }
}

int thread_reads_registered(int any_folder, dev_t device, ino_t inode) {
    Guard held;
    pthread_t self = pthread_self();
    for (const Entry &entry : *entries) {
        if (!entry.reads_folder || !pthread_equal(entry.thread, self)) continue;
        if (any_folder || (entry.device == device && entry.inode == inode)) return 1;
    }
    return 0;
}

const RegistryCalls kOwnCalls{kRegistryVersion, open_registered, adopt_registered, close_registered,
                              thread_reads_registered};

/// This module's calls, made the process's: the registry made and the fork handlers installed.
const RegistryCalls *own_calls_installed() {
    entries = new std::vector<Entry>();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return &kOwnCalls;
}

/// The calls of the process's registry: those the interpreter holds, else this module's, put there.
const RegistryCalls *found_calls() {
    PyGILState_STATE gil = PyGILState_Ensure();
    const RegistryCalls *found = nullptr;
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    PyObject *capsule = shared ? PyDict_GetItemString(shared, kRegistryKey) : nullptr;  // borrowed
    if (capsule && PyCapsule_IsValid(capsule, kRegistryKey))
        found = static_cast<const RegistryCalls *>(PyCapsule_GetPointer(capsule, kRegistryKey));
    if (!found || found->version != kRegistryVersion) {
        found = own_calls_installed();
        PyObject *made = PyCapsule_New(const_cast<RegistryCalls *>(found), kRegistryKey, nullptr);
        if (!made || !shared || PyDict_SetItemString(shared, kRegistryKey, made) != 0) PyErr_Clear();
        Py_XDECREF(made);
    }
    PyGILState_Release(gil);
    return found;
}

const RegistryCalls &calls() {
    static const RegistryCalls *process_calls = found_calls();
    return *process_calls;
}

}  // namespace

HeldDescriptor::HeldDescriptor(HeldDescriptor &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), token_(std::exchange(other.token_, 0)) {}

HeldDescriptor &HeldDescriptor::operator=(HeldDescriptor &&other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        token_ = std::exchange(other.token_, 0);
    }
    return *this;
}

HeldDescriptor HeldDescriptor::opened(const std::string &name, int flags, mode_t mode, LockUse use) {
    HeldDescriptor held;
    held.fd_ = calls().open(name.c_str(), flags, mode, use == LockUse::read_folder, &held.token_);
    return held;
}

HeldDescriptor HeldDescriptor::adopted(int fd) {
    HeldDescriptor held;
    if (fd < 0) return held;
    held.token_ = calls().adopt(fd);
    held.fd_ = fd;
    return held;
}

void HeldDescriptor::reset() {
    if (fd_ >= 0) calls().close(token_);
    fd_ = -1;
    token_ = 0;
}

bool thread_reads_a_folder() { return calls().thread_reads(1, 0, 0) != 0; }

bool thread_reads_folder(dev_t device, ino_t inode) { return calls().thread_reads(0, device, inode) != 0; }

}  // namespace corvane
