// A tiny DiT loaded once for a test suite, with its weights dumped for NumPy.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dit_model.h"
#include "ovra-cpu.h"
#include "python_ref.h"
#include "tiny_dit.h"

namespace tiny_dit {

// Writes "<stem>.okto" with its weights under "<stem>_weights/" and loads it;
// null (with a test failure) when the file cannot be written.
inline DiT* load_for_suite(const std::string& stem, std::string& weights) {
    weights = pyref::path(stem + "_weights/");
    EXPECT_TRUE(pyref::make_dir(weights)) << weights;
    const std::string p = pyref::path(stem + ".okto");
    if (!write(p, weights)) {
        ADD_FAILURE() << "cannot write " << p;
        return nullptr;
    }
    DiT* dit = new DiT;
    testing::internal::CaptureStderr();
    dit->load(p.c_str(), nullptr);
    testing::internal::GetCapturedStderr();
    // Tiny graphs: one thread, so that no barrier spins on a busy machine.
    ovra_backend_set_n_threads(dit->backends.cpu, 1);
    return dit;
}

} // namespace tiny_dit
