// Cache lock files: a lock on byte 0 that two handles of the file exclude
// each other with, even inside one process.
#include "common-fs.h"
#include "download.h"
#include "download-log.h"

#include <chrono>
#include <filesystem>
#include <thread>

// Opens the lock file on the first try and keeps the handle between tries, so acquire can poll it
// until the lock is taken, an error occurs or the callback says stop; unlock closes the handle and
// resets the state, and a later try opens the file again.
int common_file_lock::try_lock() {
    if (path.empty()) return 0;
    if (file == nullptr) {
        file = ovra_plat_file_lock_open(path.c_str());
        if (file == nullptr) {
            error = "cannot open lock file: " + path + ": " + ovra_plat_last_error_text();
            DL_DBG("%s: %s\n", "try_lock", error.c_str());
            return 2;
        }
    }
    const int r = ovra_plat_file_lock_try(file);
    locked = r == 0;
    if (r == 2) {
        error = "file locking failed: " + path + ": " + ovra_plat_last_error_text();
        DL_DBG("%s: %s\n", "try_lock", error.c_str());
    }
    return r;
}

bool common_file_lock::acquire(const std::function<bool()>& should_continue) {
    if (!path.empty()) {
        // The lock file's folder has to exist before try_lock opens the file; a bare file name has
        // no parent folder and skips this.
        const std::filesystem::path dir = fs_path_from_utf8(path).parent_path();
        if (!dir.empty() && !fs_make_dirs(dir)) {
            error = "unable to create lock directory '" + fs_path_to_utf8(dir) + "': " + ovra_plat_last_error_text();
            DL_DBG("%s: %s\n", "acquire", error.c_str());
            return false;
        }
    }
    for (;;) {
        int r = try_lock();
        if (r == 0) return true;
        if (r == 2) return false;
        // Asked after a try, so a callback that answers false at once still gets one attempt.
        if (should_continue && !should_continue()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void common_file_lock::unlock() {
    ovra_plat_file_lock_close(file);  // closing drops the lock
    file = nullptr;
    locked = false;
}
