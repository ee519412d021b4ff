// The loop-configuration check: the model files must have been converted for
// the loop settings the driving process selected.
#pragma once

#include <string>

struct lm_loop_check_result {
    bool ok = true;             // false: start-up fails with `message`
    bool drop_drafter = false;  // the drafter does not fit this loop configuration
    std::string message;        // the line to print when !ok
};

// expect_ortho_eps < 0 skips the epsilon comparison; an empty drafter path
// skips the drafter test. loop_depth is VELOTUNE_LOOP_DEPTH, null when unset.
// A shortage while reading a file gives the tagged out-of-memory line; other
// shortages throw std::bad_alloc.
lm_loop_check_result lm_check_loop_configuration(const std::string& model_path, const std::string& drafter_path,
                                                 float expect_ortho_eps, const char* loop_depth);
