/*
 * Reads the OKTO metadata of the target and the drafter at start-up and checks it against the loop
 * settings passed in. An unreadable file or a differing epsilon clears ok and fills the message,
 * while a drafter that merely does not fit sets drop_drafter and leaves ok true. The target comes
 * first, because its stored epsilon decides which drafter test applies.
 */
#include "loop_check.h"

#include "okto.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

struct okto_deleter {
    void operator()(okto_context* ctx) const { okto_free(ctx); }
};
using okto_ptr = std::unique_ptr<okto_context, okto_deleter>;

okto_ptr open_metadata(const std::string& path, bool* out_of_memory) {
    okto_init_params params = {true, nullptr};
    // Cleared so that an ENOMEM left by an earlier call is not taken for this one's.
    errno = 0;
    okto_ptr ctx(okto_init_from_file(path.c_str(), params));
    *out_of_memory = !ctx && errno == ENOMEM;
    return ctx;
}

// A file that could not be read for want of memory is not an unreadable file.
std::string unreadable(const char* which, const std::string& path, bool out_of_memory) {
    if (out_of_memory) {
        return std::string("[LM] FATAL: out of memory while reading the ") + which + " OKTO metadata from " + path +
               "\n";
    }
    return std::string("[LM] FATAL: Could not read ") + which + " OKTO metadata from " + path + "\n";
}

std::string format(const char* fmt, double a, double b) {
    // Longer text would be cut at 511 characters; the caller joins the model path outside, so its
    // length and any percent sign in it do no harm.
    char buf[512];
    snprintf(buf, sizeof(buf), fmt, a, b);
    return buf;
}

}  // namespace

lm_loop_check_result lm_check_loop_configuration(const std::string& model_path, const std::string& drafter_path,
                                                 float expect_ortho_eps, const char* loop_depth) {
    lm_loop_check_result r;
    // Written as a negation so that NaN skips the comparison like a negative value does. With a
    // drafter the target is still read, for its epsilon.
    if (!(expect_ortho_eps >= 0) && drafter_path.empty()) return r;

    // Stays 0 when the key is absent, so an expected epsilon of 0 accepts such a file.
    float eps_file = 0.0f;
    {
        bool out_of_memory = false;
        okto_ptr target = open_metadata(model_path, &out_of_memory);
        if (!target) {
            r.ok = false;
            r.message = unreadable("target", model_path, out_of_memory);
            return r;
        }
        const int64_t key = okto_find_key(target.get(), "qwen35.loop.ortho_epsilon");
        if (key >= 0) {
            // A value of another type cannot be compared: the metadata is unusable.
            if (okto_get_kv_type(target.get(), key) != OKTO_TYPE_FLOAT32) {
                r.ok = false;
                r.message = unreadable("target", model_path, false);
                return r;
            }
            eps_file = okto_get_val_f32(target.get(), key);
        }
    }
    // The floats are compared exactly, while the message prints six significant digits, so two
    // values that differ slightly can look equal in it.
    if (expect_ortho_eps >= 0 && expect_ortho_eps != eps_file) {
        r.ok = false;
        // The last line is the one a driving process may match; the line
        // before it says what to do, since these workers convert nothing.
        r.message = "[LM] " + model_path +
                    format(" was converted with loop epsilon %g (qwen35.loop.ortho_epsilon, 0 when absent), not the "
                           "%g of --expect-ortho-eps: the driving process's converter writes it again from the "
                           "checkpoint it selected\n",
                           eps_file, expect_ortho_eps) +
                    format("OKTO loop configuration differs from the selected checkpoint. Convert its language-model "
                           "OKTO again (expected epsilon %g, found %g).\n",
                           expect_ortho_eps, eps_file);
        return r;
    }
    if (drafter_path.empty()) return r;

    const std::string depth = loop_depth ? loop_depth : "2";
    bool out_of_memory = false;
    okto_ptr draft = open_metadata(drafter_path, &out_of_memory);
    if (!draft) {
        // Unlike a drafter that does not fit, one that cannot be read stops start-up.
        r.ok = false;
        r.message = unreadable("draft", drafter_path, out_of_memory);
        return r;
    }
    const bool has_tap = okto_find_key(draft.get(), ("velotune.brisk.draft_taps." + depth).c_str()) >= 0;
    const bool has_tap2 = okto_find_key(draft.get(), "velotune.brisk.draft_taps.2") >= 0;
    // With a positive epsilon the drafter needs the tap key of the depth in use: depth "3" looks
    // for velotune.brisk.draft_taps.3, and an unset depth for the one ending in 2.
    if (eps_file > 0) {
        r.drop_drafter = !has_tap;
    } else {
        // Without a positive epsilon, a drafter that has the depth 2 key is dropped, and so is any
        // drafter when a depth other than "2" is set. The depth is compared as text, so "02"
        // counts as different.
        r.drop_drafter = (loop_depth != nullptr && depth != "2") || has_tap2;
    }
    return r;
}
