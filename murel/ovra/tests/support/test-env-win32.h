// The POSIX calls the tests use to set the libraries' switches, make scratch
// folders and pipes, in the form the Windows C runtime offers them (its
// _putenv_s, where an empty value removes a variable; _mktemp_s and _mkdir;
// _pipe). Included before every Windows test source.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// A pipe of binary streams.
inline int pipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY); }

// A new folder named by the template with its trailing XXXXXX replaced; the
// template itself, or null with errno set.
inline char* mkdtemp(char* tmpl) {
    const size_t n = strlen(tmpl);
    if (n < 6 || strcmp(tmpl + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    for (int attempt = 0; attempt < 26; attempt++) {
        memcpy(tmpl + n - 6, "XXXXXX", 6);
        if (_mktemp_s(tmpl, n + 1) != 0) return nullptr;  // every name of this process's taken
        if (_mkdir(tmpl) == 0) return tmpl;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}
#endif
