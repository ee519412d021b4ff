// velotune-dit end to end on the tiny models: condition, dit and decode
// requests over the pipes, their replies, the array files and the refusals,
// and the ends of a worker whose model file shrinks or whose replies cannot
// be written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "npy.h"
#include "pipe_worker.h"
#include "python_ref.h"
#include "tiny_decoder.h"
#include "tiny_dit.h"

namespace {

// Starts the worker program as a child process, sends it one-line requests and checks the reply
// lines, the array files it writes and its exit status. The tiny model files are written once and
// shared, and the id lists go in as .npy files. A worker first prints a ready line and then
// answers accepted requests in order; a refused request ends it with status 1 and a message on its
// error stream, without a reply.
const char* const k_program = VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit";

struct Models {
    std::string dit, decoder;
};

// The static is filled by the first call, so later tests reuse the files, and a failure to write
// them is reported in the test that called first.
const Models& models() {
    static const Models m = [] {
        Models r;
        r.dit = pyref::path("e2e_dit.okto");
        r.decoder = pyref::path("e2e_decoder.okto");
        EXPECT_TRUE(tiny_dit::write(r.dit));
        const std::string dir = pyref::path("e2e_decoder/");
        EXPECT_TRUE(pyref::make_dir(dir)) << dir;
        tiny_decoder::Spec spec;
        // The decode request is fed the latents the DiT wrote, which are 128 wide, so the decoder
        // must take that many channels.
        spec.latent_channels = 128;
        EXPECT_TRUE(tiny_decoder::write(r.decoder, dir, spec));
        return r;
    }();
    return m;
}

// An id list as a (n,) int64 .npy file.
std::string ids(const std::string& name, const std::vector<int64_t>& v) {
    const std::string p = pyref::path(name);
    char header[128];
    // The comma makes it a Python tuple even with one dimension: three ids give (3,).
    std::string shape = "(" + std::to_string(v.size()) + ",)";
    snprintf(header, sizeof(header), "{'descr': '<i8', 'fortran_order': False, 'shape': %s, }", shape.c_str());
    // The 10 bytes before the header, the header and its newline must together fill a multiple of
    // 64. For three ids the text has 57 characters, so 60 spaces follow: 10 + 57 + 60 + 1 = 128.
    std::string h = header;
    while ((10 + h.size() + 1) % 64 != 0) h += ' ';
    h += '\n';
    FILE* f = fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    const unsigned char magic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    fwrite(magic, 1, 8, f);
    // Taken after the padding and the newline, because the stored length counts both.
    const uint16_t len = (uint16_t)h.size();
    fwrite(&len, 2, 1, f);
    fwrite(h.data(), 1, h.size(), f);
    // An empty list leaves a valid file with shape (0,) and no data, which the refusal tests send
    // as an empty lyric and as empty codes.
    if (!v.empty()) fwrite(v.data(), 8, v.size(), f);
    fclose(f);
    return p;
}

// A string shorter than the prefix compares as different, so an empty line from a worker that has
// ended gives false.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Splits at whitespace, which also drops the line ending of a reply. The casts are needed because
// isspace is undefined for negative char values.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace((unsigned char)line[i])) ++i;
        size_t j = i;
        while (j < line.size() && !isspace((unsigned char)line[j])) ++j;
        // Whitespace at the end of the line leaves nothing between i and j, and no empty word may
        // be added for it.
        if (j > i) w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

}  // namespace

TEST(DitProgram, ConditionDitAndDecode) {
    const Models& m = models();
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder, "--expected-refiner", "abc123"}, k_program);
    const std::string ready = w.line();
    EXPECT_TRUE(starts_with(ready, "ready ")) << ready;
    EXPECT_NE(ready.find(" midpoint abc123\n"), std::string::npos) << ready;

    const std::string prompt = ids("p.npy", {1, 2, 3}), lyric = ids("l.npy", {4, 5, 6, 7});
    w.send("condition " + prompt + " " + lyric + "\n");
    std::vector<std::string> r = words(w.line());
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "ok");
    // The last two words tell whether the two encodings came from the cache: 0 and 0 on first use,
    // 1 and 1 when the same lists are sent again.
    EXPECT_EQ(r[2], "0");
    EXPECT_EQ(r[3], "0");
    // Ends in a carriage return and newline, which must be accepted like a plain newline; the
    // lyric path would not be found with the return still attached.
    w.send("condition " + prompt + " " + lyric + "\r\n");
    r = words(w.line());
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2] + r[3], "11");

    const std::string codes = ids("codes.npy", {1, 2, 3, 4, 5, 6, 7});
    const std::string src = pyref::path("src.npy");
    // An array of zero rows stands for no source audio; it still has to be a readable file with
    // the width of 128.
    write_npy_f32(src.c_str(), nullptr, {0, 128});
    const std::string out = pyref::path("latents.npy");
    w.send("dit " + codes + " " + prompt + " " + lyric + " " + src + " " + out + " 5 0 2 midpoint 1\n");
    r = words(w.line());
    ASSERT_EQ(r.size(), 6u);
    // Seven frames are returned and eight evaluated, because the final 1 in the request asks for
    // an even count. The later request with 0 there gets 7 and 7.
    EXPECT_EQ(r[0] + " " + r[1] + " " + r[2], "ok 7 8");
    // 1 because the condition requests had already cached both encodings. The request with another
    // prompt gets 0, although its lyric is still cached.
    EXPECT_EQ(r[5], "1");
    const NpyArray lat = read_npy_f32(out.c_str());
    EXPECT_EQ(lat.shape, std::vector<int64_t>({7, 128}));

    // the same request again gives the same latents; another seed others
    const std::string out2 = pyref::path("latents2.npy"), out3 = pyref::path("latents3.npy");
    // Neither the unknown request nor the blank line may be answered: the next line read has to be
    // the reply to the dit request.
    w.send("nonsense words\n\n");
    w.send("dit " + codes + " " + prompt + " " + lyric + " " + src + " " + out2 + " 5 0 2 midpoint 1\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 7 8 "));
    const std::string other_prompt = ids("p2.npy", {9});
    w.send("dit " + codes + " " + other_prompt + " " + lyric + " " + src + " " + out3 + " 6 0 2 euler 0\n");
    r = words(w.line());
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[1] + " " + r[2], "7 7");
    EXPECT_EQ(r[5], "0");
    EXPECT_EQ(read_npy_f32(out2.c_str()).data, lat.data);
    EXPECT_NE(read_npy_f32(out3.c_str()).data, lat.data);

    const std::string audio = pyref::path("audio.npy");
    w.send("decode " + out + " " + audio + " 0 0\n");
    r = words(w.line());
    ASSERT_EQ(r.size(), 3u);
    // Each latent frame becomes 2048 samples, so 7 frames give 14336, in two channels.
    EXPECT_EQ(r[0] + " " + r[1], "ok 14336");
    EXPECT_EQ(read_npy_f32(audio.c_str()).shape, std::vector<int64_t>({14336, 2}));

    std::string rest;
    // The worker ends with status 0 when its input closes, and rest would show any output that no
    // test line had read.
    EXPECT_EQ(w.finish(&rest), 0);
    EXPECT_EQ(rest, "");
}

TEST(DitProgram, RefusedRequestsEndTheWorker) {
    const Models& m = models();
    const std::string good = ids("good.npy", {1, 2});
    const std::string codes = ids("c.npy", {1, 2, 3});
    const std::string src = pyref::path("src4.npy");
    // Four source frames against three codes, one more than the request may use.
    write_npy_f32(src.c_str(), std::vector<float>(4 * 128, 0.5f).data(), {4, 128});
    const std::string out = pyref::path("never.npy");
    const struct {
        const char* name;
        std::string line;
        const char* message;
    } cases[] = {
        {"prompt id past the table", "condition " + ids("big.npy", {3, 40}) + " " + good + "\n",
         "[DiT] FATAL: prompt token 1 has id 40 outside 0 .. 39\n"},
        {"empty lyric", "condition " + good + " " + ids("none.npy", {}) + "\n", "[DiT] FATAL: empty lyric token list\n"},
        {"empty codes", "dit " + ids("nocodes.npy", {}) + " " + good + " " + good + " " + src + " " + out + " 1 0 1 euler 0\n",
         "[DiT] FATAL: dit request without codes\n"},
        {"more source than codes", "dit " + codes + " " + good + " " + good + " " + src + " " + out + " 1 0 1 euler 0\n",
         "[DiT] FATAL: 4 source frames exceed the 3 requested frames\n"},
    };
    for (const auto& c : cases) {
        // A refusal ends the process, so every row needs a worker of its own.
        pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program);
        EXPECT_TRUE(starts_with(w.line(), "ready ")) << c.name;
        w.send(c.line);
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1) << c.name;
        EXPECT_EQ(rest, "") << c.name;
        // A plain text search, so the brackets are not escaped as they are in the patterns of the
        // death tests.
        EXPECT_NE(w.err().find(c.message), std::string::npos) << c.name << ": " << w.err();
    }
    // The hash is checked while loading, so this worker ends before its ready line and its output
    // stays empty.
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder, "--expected-refiner", "other"}, k_program);
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 1);
    EXPECT_EQ(rest, "");
    EXPECT_NE(w.err().find("[DiT] OKTO refiner differs from source. Reconvert dit.okto.\n"), std::string::npos);
}

// The DiT reads its prompt and lyric embedding rows straight from its mapped
// file at every encoding. A file cut short under it ends the worker with the
// tagged line, where it used to die of a bus error without a word; Windows
// refuses to shrink the mapped file and the worker goes on serving.
TEST(DitProgram, AModelFileCutShortUnderItsMappingEndsTheWorkerWithATaggedLine) {
    const Models& m = models();
    // A copy of its own, because the other tests go on using the shared model file.
    const std::string dit = pyref::path("shrinking_dit.okto");
    std::error_code ec;
    std::filesystem::copy_file(m.dit, dit, std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    const uintmax_t size = std::filesystem::file_size(dit);
    pipe_worker::Worker w({"--dit", dit, "--decoder", m.decoder}, k_program);
    // Waiting for the ready line makes sure the file is loaded and mapped before it is cut.
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();

    std::filesystem::resize_file(dit, 0, ec);
    const std::string prompt = ids("shrink_p.npy", {1, 2, 3}), lyric = ids("shrink_l.npy", {4, 5});
    w.send("condition " + prompt + " " + lyric + "\n");
    std::string rest;
#ifdef _WIN32
    EXPECT_TRUE(ec) << "a mapped file was shrunk";
    EXPECT_EQ(std::filesystem::file_size(dit), size);
    EXPECT_TRUE(starts_with(w.line(), "ok ")) << w.err();
    EXPECT_EQ(w.finish(&rest), 0) << w.err();
#else
    ASSERT_FALSE(ec) << ec.message();
    // The file had contents before, so the resize to 0 really took bytes away from the mapping.
    EXPECT_NE(size, 0u);
    EXPECT_EQ(w.finish(&rest), 1) << w.err();
    EXPECT_EQ(worker_process::last_line(w.err()), "[DiT] FATAL: the model file " + dit + " changed on disk while in use\n") << w.err();
#endif
    EXPECT_EQ(rest, "");
}

// With SIGPIPE ignored (as Windows has none), a driving process that closes
// its end of the replies used to leave the worker answering into nothing
// until its input ended; the first reply that cannot be written ends it.
TEST(DitProgram, AClosedReplyStreamEndsTheWorkerAtTheFirstReply) {
    const Models& m = models();
    worker_process::launch how;
    // Without this, the signal could kill the worker at the failed write, and it would not reach
    // its own message and exit status 1.
    how.ignore_sigpipe = true;
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program, how);
    // Read before the stream is closed, so the failing write is the reply to a request and not the
    // ready line.
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.close_output();
    const std::string prompt = ids("closed_p.npy", {1, 2}), lyric = ids("closed_l.npy", {3});
    w.send("condition " + prompt + " " + lyric + "\n");
    // A second request is waiting, so a worker that carried on after the failed reply would have
    // something more to answer.
    w.send("condition " + prompt + " " + lyric + "\n");
    EXPECT_EQ(w.finish(), 1) << w.err();
    const std::string err = w.err();
    EXPECT_EQ(worker_process::last_line(err), "[DiT] FATAL: the reply stream is closed\n") << err;
    // The first and the last place of the text are the same, so the message was printed just once.
    EXPECT_EQ(err.find("the reply stream is closed"), err.rfind("the reply stream is closed")) << err;
}
