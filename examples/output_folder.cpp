#include "example.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <sys/stat.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace example {
namespace fs = std::filesystem;
namespace {

// The stop signal that arrived, or 0; set by the handlers below until the
// run is done (its folder renamed, or its last check passed), and read by
// the program between its steps.
std::atomic<int> g_stop{0};
std::atomic<bool> g_done{false};

std::string reason(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }
constexpr char kTemporaryPrefix[] = "dorv_example-partial-";
constexpr int kTemporaryTries = 100000;

#ifdef _WIN32
// Console control handlers run on a thread of their own: the lock makes the
// check for a stop and the step after it one step for them.
SRWLOCK g_lock = SRWLOCK_INIT;
HANDLE g_mainThread = nullptr;

BOOL WINAPI onControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    AcquireSRWLockExclusive(&g_lock);
    const bool first = !g_done && g_stop == 0;
    if (first) g_stop = event == CTRL_C_EVENT ? 1 : 2;
    ReleaseSRWLockExclusive(&g_lock);
    // A read that waits (a pipe) ends, so that the program gets to the stop.
    if (first && g_mainThread != nullptr) CancelSynchronousIo(g_mainThread);
    return TRUE;
}

void watchStopSignals() {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_mainThread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SetConsoleCtrlHandler(onControl, TRUE);
}
void holdStops() { AcquireSRWLockExclusive(&g_lock); }
void releaseStops() { ReleaseSRWLockExclusive(&g_lock); }

std::string windowsReason(DWORD error) { return std::system_category().message(static_cast<int>(error)); }
int processId() { return _getpid(); }
#else
// A stop that comes just before a read that waits (a FIFO) cannot interrupt
// it: until the program ends, SIGALRM interrupts whatever waits once a second.
void onAlarm(int) { alarm(1); }

void onSignal(int signal) {
    if (g_done || g_stop != 0) return;
    g_stop = signal;
    struct sigaction action {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(1);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
sigset_t g_held;

void watchStopSignals() {
    // No SA_RESTART: a stop interrupts a read that waits (a FIFO), so that
    // the program gets to check for it.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int s : kStopSignals) {
        // A signal the caller had ignored (nohup, a background job) stays ignored.
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) sigaction(s, &action, nullptr);
    }
}

void holdStops() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : kStopSignals) sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, &g_held);
}
void releaseStops() { sigprocmask(SIG_SETMASK, &g_held, nullptr); }

// The path of an open folder as it is now (it may have been renamed since
// it was opened), or `known` where the system cannot tell.
std::string pathNow(int fd, const std::string& known) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 && static_cast<size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<size_t>(n)) : known;
}

int processId() { return static_cast<int>(::getpid()); }

// Flushes an open folder's entries; some file systems cannot (EINVAL).
bool flushFolder(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }
#endif

// Runs `step` unless a stop came first, with the stops held back meanwhile:
// a stop either comes before the check and the step does not run, or after
// it and changes nothing, as the run is then done when the step succeeded.
template <typename Step>
bool unlessStopped(Step step) {
    holdStops();
    const bool done = g_stop == 0 && step();
    if (done) g_done = true;
    releaseStops();
    return done;
}

}  // namespace

void watchSignals() {
#ifndef _WIN32
    // A standard output closed by its reader and a file-size limit fail a
    // write instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    watchStopSignals();
}

std::string stopRequested() {
    switch (g_stop) {
        case 0: return "";
#ifdef _WIN32
        case 1: return "Ctrl-C";
        default: return "Ctrl-Break";
#else
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "SIGQUIT";
#endif
    }
}

bool doneUnlessStopped() {
    return unlessStopped([] { return true; });
}

void endAsStopped() {
    std::fflush(stdout);
    std::fprintf(stderr, "stopped by %s; nothing was written\n", stopRequested().c_str());
#ifdef _WIN32
    ExitProcess(0xC000013Au);  // STATUS_CONTROL_C_EXIT, as a console program ended by Ctrl-C
#else
    // A stop asked for is no crash: SIGQUIT leaves no core file.
    const struct rlimit noCore {};
    if (g_stop == SIGQUIT) setrlimit(RLIMIT_CORE, &noCore);
    std::signal(g_stop, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, g_stop);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(g_stop);
    std::_Exit(128 + g_stop);
#endif
}

#ifdef _WIN32

// ---- Windows: paths under the parent folder's path ----

OutputFolder::~OutputFolder() { discard(); }

std::string OutputFolder::temporaryNow() const { return (fs::path(parentPath_) / temporary_).string(); }

bool OutputFolder::openParent(std::string& why) {
    std::error_code ec;
    const fs::path folder = fs::absolute(fs::path(parentPath_) / name_, ec);
    // Folders longer than MAX_PATH less room for a file name cannot be made.
    if (ec || name_.size() > 255 || folder.native().size() >= MAX_PATH - 12) {
        why = ec ? ec.message() : "its name is too long";
        return false;
    }
    const fs::file_status status = fs::status(parentPath_, ec);
    if (!fs::is_directory(status)) {
        why = "its parent " + parentPath_ + (ec ? ": " + ec.message() : " is not a folder");
        return false;
    }
    const fs::file_status entry = fs::symlink_status(fs::path(parentPath_) / name_, ec);
    if (entry.type() == fs::file_type::not_found) return true;
    why = ec ? ec.message() : "it exists; the results go into a new folder";
    return false;
}

int OutputFolder::makeTemporary(const std::string& name) {
    if (CreateDirectoryW((fs::path(parentPath_) / name).c_str(), nullptr)) return 0;
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST
           : error == ERROR_ACCESS_DENIED                              ? EACCES
           : error == ERROR_PATH_NOT_FOUND                             ? ENOENT
                                                                       : EIO;
}

bool OutputFolder::writeFile(const std::string& name, const Bytes& bytes, std::string& why) {
    const fs::path path = fs::path(parentPath_) / temporary_ / name;
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    int error = fd >= 0 ? 0 : errno != 0 ? errno : EIO;
    for (size_t done = 0; error == 0 && done < bytes.size();) {
        const int n = _write(fd, bytes.data() + done, static_cast<unsigned>(std::min<size_t>(bytes.size() - done, 1u << 30)));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            error = errno != 0 ? errno : EIO;
        }
    }
    if (error == 0 && _commit(fd) != 0) error = errno;
    if (fd >= 0 && _close(fd) != 0 && error == 0) error = errno;
    if (error != 0) why = path.string() + ": " + reason(error);
    return error == 0;
}

// Windows has no flush of a folder's entries and no mode to give it; the
// files in it are flushed. MoveFileExW without MOVEFILE_REPLACE_EXISTING
// fails when the folder exists.
bool OutputFolder::rename(std::string& why) {
    DWORD error = 0;
    const fs::path from = fs::path(parentPath_) / temporary_;
    const fs::path to = fs::path(parentPath_) / name_;
    const auto step = [&] {
        if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
        error = GetLastError();
        return false;
    };
    if (unlessStopped(step)) return true;
    if (error != 0) {
        why = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? "it appeared while this run was writing"
                                                                          : windowsReason(error);
    }
    return false;
}

void OutputFolder::discard() {
    if (temporary_.empty()) return;
    std::error_code ec;
    fs::remove_all(fs::path(parentPath_) / temporary_, ec);
    if (ec) {
        std::fprintf(stderr, "the temporary folder %s could not be removed: %s\n", temporaryNow().c_str(),
                     ec.message().c_str());
    }
    temporary_.clear();
}

#else

// ---- POSIX: everything relative to the parent folder, held open ----

OutputFolder::~OutputFolder() {
    discard();
    if (parent_ >= 0) ::close(parent_);
}

std::string OutputFolder::temporaryNow() const { return pathNow(parent_, parentPath_) + "/" + temporary_; }

bool OutputFolder::openParent(std::string& why) {
    struct stat st {};
    errno = 0;
    if (folder_.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
    } else if ((parent_ = ::open(parentPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
        why = "its parent " + parentPath_ + ": " + reason(errno);
        return false;
    } else if (const long most = ::fpathconf(parent_, _PC_NAME_MAX); most > 0 && name_.size() > size_t(most)) {
        errno = ENAMETOOLONG;
    } else if (::fstatat(parent_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        why = "it exists; the results go into a new folder";
        return false;
    }
    if (errno != ENOENT) why = reason(errno);
    return errno == ENOENT;
}

int OutputFolder::makeTemporary(const std::string& name) {
    if (::mkdirat(parent_, name.c_str(), 0700) != 0) return errno;
    // The umask may take the owner's own write permission: the files go in
    // first, and the folder gets the mode the umask asks for before the rename.
    temporaryFd_ = ::openat(parent_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (temporaryFd_ >= 0 && ::fchmod(temporaryFd_, 0700) == 0) return 0;
    const int error = errno;
    if (temporaryFd_ >= 0) ::close(temporaryFd_);
    temporaryFd_ = -1;
    ::unlinkat(parent_, name.c_str(), AT_REMOVEDIR);
    return error != 0 && error != EEXIST ? error : EIO;
}

bool OutputFolder::writeFile(const std::string& name, const Bytes& bytes, std::string& why) {
    const int fd = ::openat(temporaryFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    int error = fd >= 0 ? 0 : errno;
    for (size_t done = 0; error == 0 && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            error = n == 0 ? EIO : errno;
        }
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) why = temporaryNow() + "/" + name + ": " + reason(error);
    return error == 0;
}

// The folder gets the mode a new folder gets under the umask, its entries
// reach the disk, then the rename: RENAME_NOREPLACE makes it fail when the
// folder exists; where a file system does not have it, a plain rename still
// fails onto anything but an empty folder.
bool OutputFolder::rename(std::string& why) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(temporaryFd_, 0777 & ~mask) != 0 || !flushFolder(temporaryFd_)) {
        why = "flushing the folder " + temporaryNow() + ": " + reason(errno);
        return false;
    }
    int error = 0;
    const auto step = [&] {
#ifdef RENAME_NOREPLACE
        int rc = ::renameat2(parent_, temporary_.c_str(), parent_, name_.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::renameat(parent_, temporary_.c_str(), parent_, name_.c_str());
#else
        const int rc = ::renameat(parent_, temporary_.c_str(), parent_, name_.c_str());
#endif
        error = rc == 0 ? 0 : errno;
        return rc == 0;
    };
    if (unlessStopped(step)) {
        // The rename itself reaches the disk with the parent folder's entries.
        flushFolder(parent_);
        return true;
    }
    if (error != 0) {
        why = error == EEXIST || error == ENOTEMPTY || error == ENOTDIR ? "it appeared while this run was writing"
                                                                         : reason(error);
    }
    return false;
}

void OutputFolder::discard() {
    if (temporary_.empty()) return;
    // Only files go into it: they are removed, then the folder.
    int error = 0;
    DIR* entries = temporaryFd_ >= 0 ? ::fdopendir(::dup(temporaryFd_)) : nullptr;
    while (entries != nullptr) {
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && ::unlinkat(temporaryFd_, name.c_str(), 0) != 0) error = errno;
    }
    if (entries != nullptr) ::closedir(entries);
    if (::unlinkat(parent_, temporary_.c_str(), AT_REMOVEDIR) != 0 && error == 0) error = errno;
    if (error != 0) {
        std::fprintf(stderr, "the temporary folder %s could not be removed: %s\n", temporaryNow().c_str(),
                     reason(error).c_str());
    }
    if (temporaryFd_ >= 0) ::close(temporaryFd_);
    temporaryFd_ = -1;
    temporary_.clear();
}

#endif

// ---- Both ----

bool OutputFolder::start(const std::string& folder, std::string& why) {
#ifdef _WIN32
    const char* const separators = "/\\";
#else
    const char* const separators = "/";  // a backslash is a name character
#endif
    folder_ = folder;
    while (folder_.size() > 1 && std::strchr(separators, folder_.back()) != nullptr) folder_.pop_back();
    const size_t cut = folder_.find_last_of(separators);
    name_ = cut == std::string::npos ? folder_ : folder_.substr(cut + 1);
    parentPath_ = cut == std::string::npos ? "." : folder_.substr(0, cut == 0 ? 1 : cut);
    if (name_.empty()) name_.push_back('.');  // the root: it exists
    if (!openParent(why)) return false;
    // A name that says what it is; one that anything else holds is skipped.
    const std::string base = kTemporaryPrefix + std::to_string(processId()) + "-";
    int error = EEXIST;
    for (int n = 0; error == EEXIST && n < kTemporaryTries; ++n) {
        temporary_ = base + std::to_string(n);
        error = makeTemporary(temporary_);
    }
    if (error == 0) return true;
    temporary_.clear();
    why = "a temporary folder in " + parentPath_ + ": " + reason(error);
    return false;
}

bool OutputFolder::write(const std::string& name, const Bytes& bytes, std::string& why) {
    return stopRequested().empty() && writeFile(name, bytes, why);
}

bool OutputFolder::finish(std::string& why) {
    if (!stopRequested().empty() || !rename(why)) return false;
    temporary_.clear();
    return true;
}

}  // namespace example
