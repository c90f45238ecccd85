// Helpers shared by the recording tests: a scratch directory removed afterwards, whole-file reads,
// and independent checks (a reference FNV-1a 64 and a WAV read-back through libsndfile).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "support/scratch_directory.h"

namespace tindervox::recording::test {

using tindervox::test::ScratchDirectory;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// FNV-1a 64 as published: offset basis 14695981039346656037, prime 1099511628211.
inline std::uint64_t reference_fnv1a64(const std::string& data) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

struct WavReadback {
    SF_INFO info{};
    std::vector<float> samples;
};

inline WavReadback read_wav_with_sndfile(const std::filesystem::path& path) {
    WavReadback out;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &out.info);
    if (file == nullptr) {
        ADD_FAILURE() << "libsndfile refused " << path << ": " << sf_strerror(nullptr);
        return out;
    }
    out.samples.resize(static_cast<std::size_t>(out.info.frames * out.info.channels));
    EXPECT_EQ(sf_readf_float(file, out.samples.data(), out.info.frames), out.info.frames);
    sf_close(file);
    return out;
}

}  // namespace tindervox::recording::test
