#include "example.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace example {
namespace fs = std::filesystem;
namespace {

// The stop signal that arrived, or 0; set by the handlers below until the
// rename, and read by the program between its steps.
std::atomic<int> g_stop{0};
std::atomic<bool> g_renamed{false};

std::string reason(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

#ifdef _WIN32
// Console control handlers run on a thread of their own: the lock makes the
// check for a stop and the rename one step for them.
SRWLOCK g_lock = SRWLOCK_INIT;

BOOL WINAPI onControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    AcquireSRWLockExclusive(&g_lock);
    if (!g_renamed) g_stop = event == CTRL_C_EVENT ? 1 : 2;
    ReleaseSRWLockExclusive(&g_lock);
    return TRUE;
}

void watchStopSignals() { SetConsoleCtrlHandler(onControl, TRUE); }

int openNew(const fs::path& path) { return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, 0600); }
int writeSome(int fd, const uint8_t* data, size_t size) { return _write(fd, data, std::min<size_t>(size, 1u << 30)); }
int flushFile(int fd) { return _commit(fd); }
int closeFile(int fd) { return _close(fd); }
int processId() { return _getpid(); }
// Windows has no flush of a folder's entries; the files in it are flushed.
bool flushFolder(const fs::path&, std::string&) { return true; }

// Renames the temporary folder unless a stop came first; MoveFileExW without
// MOVEFILE_REPLACE_EXISTING fails when the folder exists.
bool renameUnlessStopped(const fs::path& from, const fs::path& to, std::string& why) {
    AcquireSRWLockExclusive(&g_lock);
    const bool stopped = g_stop != 0;
    const bool moved = !stopped && MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
    const DWORD error = GetLastError();
    if (moved) g_renamed = true;
    ReleaseSRWLockExclusive(&g_lock);
    if (!moved && !stopped) {
        why = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
                  ? "it appeared while this run was writing"
                  : std::system_category().message(static_cast<int>(error));
    }
    return moved;
}
#else
void onSignal(int signal) {
    if (!g_renamed) g_stop = signal;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void watchStopSignals() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int s : kStopSignals) {
        // A signal the caller had ignored (nohup, a background job) stays ignored.
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) sigaction(s, &action, nullptr);
    }
}

int openNew(const fs::path& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }
ssize_t writeSome(int fd, const uint8_t* data, size_t size) { return ::write(fd, data, size); }
int flushFile(int fd) { return ::fsync(fd); }
int closeFile(int fd) { return ::close(fd); }
int processId() { return static_cast<int>(::getpid()); }

bool flushFolder(const fs::path& folder, std::string& why) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Some file systems cannot flush a folder (EINVAL): nothing more to do there.
    const bool flushed = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!flushed) why = "flushing the folder " + folder.string() + ": " + reason(error);
    return flushed;
}

// Renames the temporary folder unless a stop came first: the stop signals
// are held back from the check until the rename is done, so a signal either
// comes before the check and stops the run, or after the rename and changes
// nothing. RENAME_NOREPLACE makes the rename fail when the folder exists;
// where a file system does not have it, a plain rename still fails onto
// anything but an empty folder.
bool renameUnlessStopped(const fs::path& from, const fs::path& to, std::string& why) {
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (const int s : kStopSignals) sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, &before);
    int rc = -1;
    errno = 0;
    if (g_stop == 0) {
#ifdef RENAME_NOREPLACE
        rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(from.c_str(), to.c_str());
#else
        rc = ::rename(from.c_str(), to.c_str());
#endif
    }
    const int error = errno;
    if (rc == 0) g_renamed = true;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (rc != 0 && g_stop == 0) {
        why = error == EEXIST || error == ENOTEMPTY || error == ENOTDIR ? "it appeared while this run was writing"
                                                                         : reason(error);
    }
    return rc == 0;
}
#endif

}  // namespace

void ignoreWriteSignals() {
#ifndef _WIN32  // Windows has neither
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

std::string stopRequested() {
#ifdef _WIN32
    return g_stop == 0 ? "" : g_stop == 1 ? "Ctrl-C" : "Ctrl-Break";
#else
    return g_stop == 0 ? "" : g_stop == SIGINT ? "SIGINT" : g_stop == SIGTERM ? "SIGTERM" : "SIGHUP";
#endif
}

void endAsStopped() {
    std::fflush(stdout);
#ifndef _WIN32
    std::signal(g_stop, SIG_DFL);
    std::raise(g_stop);
#endif
    std::_Exit(130);
}

void OutputFolder::discard() {
    if (temporary_.empty()) return;
    std::error_code ec;
    fs::remove_all(temporary_, ec);
    if (ec) {
        std::fprintf(stderr, "the temporary folder %s could not be removed: %s\n", temporary_.string().c_str(),
                     ec.message().c_str());
    }
    temporary_.clear();
}

bool OutputFolder::start(const std::string& folder, std::string& why) {
    std::string name = folder;
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    folder_ = name;
    watchStopSignals();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder_, ec))) {
        why = "it exists; the results go into a new folder";
        return false;
    }
    // A name that says what it is, free in the parent.
    const fs::path parent = folder_.has_parent_path() ? folder_.parent_path() : fs::path(".");
    const std::string base = "dorv_example-partial-" + std::to_string(processId()) + "-";
    for (int n = 0; n < 100; ++n) {
        if (fs::create_directory(parent / (base + std::to_string(n)), ec)) {
            temporary_ = parent / (base + std::to_string(n));
            return true;
        }
        if (ec) break;
    }
    why = "a temporary folder beside it in " + parent.string() + ": " + (ec ? ec.message() : "no free name");
    return false;
}

bool OutputFolder::write(const std::string& name, const Bytes& bytes, std::string& why) {
    if (!stopRequested().empty()) {
        why = "stopped by " + stopRequested();
        return false;
    }
    const fs::path path = temporary_ / name;
    errno = 0;
    const int fd = openNew(path);
    int error = fd >= 0 ? 0 : errno != 0 ? errno : EIO;
    for (size_t done = 0; error == 0 && done < bytes.size();) {
        errno = 0;
        const auto n = writeSome(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            error = errno != 0 ? errno : EIO;
        }
    }
    if (error == 0 && flushFile(fd) != 0) error = errno;
    if (fd >= 0 && closeFile(fd) != 0 && error == 0) error = errno;
    if (error != 0) why = path.string() + ": " + reason(error);
    return error == 0;
}

bool OutputFolder::finish(std::string& why) {
    if (!flushFolder(temporary_, why)) return false;
    if (!renameUnlessStopped(temporary_, folder_, why)) {
        if (why.empty()) why = "stopped by " + stopRequested();
        return false;
    }
    temporary_.clear();
    // The rename itself reaches the disk with the parent folder's entries.
    std::string ignored;
    flushFolder(folder_.has_parent_path() ? folder_.parent_path() : fs::path("."), ignored);
    return true;
}

}  // namespace example
