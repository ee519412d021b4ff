// Cache lock files: an open-file-description lock on byte 0, so that two
// descriptors exclude each other even inside one process.
#include "download.h"
#include "download-log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

int common_file_lock::try_lock() {
    if (path.empty()) return 0;
    if (fd == -1) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd == -1) {
            DL_ERR("%s: cannot open lock file: %s\n", "try_lock", path.c_str());
            return 2;
        }
    }
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
        locked = true;
        return 0;
    }
    int err = errno;
    locked = false;
    if (err == EAGAIN || err == EACCES) return 1;
    DL_ERR("%s: file locking failed (%d)\n", "try_lock", err);
    return 2;
}

bool common_file_lock::acquire(const std::function<bool()>& should_continue) {
    if (!path.empty()) {
        std::filesystem::path dir = std::filesystem::path(path).parent_path();
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) {
                DL_ERR("%s: unable to create lock directory '%s': %s\n", "acquire", dir.string().c_str(),
                       ec.message().c_str());
                return false;
            }
        }
    }
    for (;;) {
        int r = try_lock();
        if (r == 0) return true;
        if (r == 2) return false;
        if (should_continue && !should_continue()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void common_file_lock::unlock() {
    if (fd != -1) ::close(fd);  // closing drops the lock
    fd = -1;
    locked = false;
}
