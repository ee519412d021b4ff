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

// A UTF-8 text as the wide text the system's environment holds (the narrow
// calls would take it in the code page); free() the result.
inline wchar_t* test_env_widen(const char* utf8) {
    const size_t n = strlen(utf8);
    wchar_t* out = static_cast<wchar_t*>(malloc((n + 1) * sizeof(wchar_t)));
    size_t k = 0;
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        unsigned long cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (int j = 1; j < len && i + j < n; j++) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + j]) & 0x3Fu);
        i += size_t(len);
        if (cp >= 0x10000) {
            // Four bytes give the two units of a pair: the buffer holds them.
            out[k++] = wchar_t(0xD800 + ((cp - 0x10000) >> 10));
            out[k++] = wchar_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[k++] = wchar_t(cp);
        }
    }
    out[k] = L'\0';
    return out;
}

// Values are UTF-8, as the libraries read them.
inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name) != nullptr) return 0;
    wchar_t* wname = test_env_widen(name);
    wchar_t* wvalue = test_env_widen(value);
    const int r = _wputenv_s(wname, wvalue) == 0 ? 0 : -1;
    free(wname);
    free(wvalue);
    return r;
}

inline int unsetenv(const char* name) {
    wchar_t* wname = test_env_widen(name);
    const int r = _wputenv_s(wname, L"") == 0 ? 0 : -1;
    free(wname);
    return r;
}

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
