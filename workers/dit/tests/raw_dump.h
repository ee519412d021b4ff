// Raw float32 copies of test weights, with a manifest line each
// ("name ne0 ne1 ne2 ne3"), for the NumPy references to read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace raw_dump {

inline void write(const std::string& dir, std::string& manifest, const std::string& name,
                  const std::vector<float>& v, std::vector<int64_t> ne) {
    FILE* f = fopen((dir + name + ".f32").c_str(), "wb");
    if (f) {
        fwrite(v.data(), sizeof(float), v.size(), f);
        fclose(f);
    }
    manifest += name;
    while (ne.size() < 4) ne.push_back(1);
    for (int64_t d : ne) manifest += " " + std::to_string(d);
    manifest += "\n";
}

} // namespace raw_dump
