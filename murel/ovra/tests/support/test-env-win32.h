// The environment calls the tests use to set the libraries' switches, in the
// form the Windows C runtime offers them (its _putenv_s; an empty value
// removes a variable). Included before every Windows test source.
#pragma once

#ifdef _WIN32
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif
