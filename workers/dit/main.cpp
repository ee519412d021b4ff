// velotune-dit: the audio worker. Loads the diffusion transformer and the
// audio decoder once, prints a ready line and answers one request a line on
// standard input until end of input. Any failure ends the process with code 1
// and no reply.
//
// Built with VELOTUNE_DIT_DECODER_ONLY, the program loads only the decoder
// (a test build: its ready line names the decoder's backend, and condition
// and dit requests end the process).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "backends.h"
#include "decoder.h"
#include "dit_model.h"
#include "fatal.h"
#include "ovra-platform.h"
#include "protocol.h"
#include "requests.h"

namespace {

// Running out of memory, or any other exception, ends the worker like every
// other failure: one tagged line, exit code 1, no reply. `what` says where.
template <typename F>
void guarded(const char* what, F&& body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        dit_fatal("[DiT] FATAL: out of memory %s\n", what);
    } catch (const std::exception& e) {
        dit_fatal("[DiT] FATAL: %s %s\n", e.what(), what);
    } catch (...) {
        dit_fatal("[DiT] FATAL: unexpected failure %s\n", what);
    }
}

const char* request_label(DitRequestKind kind) {
    switch (kind) {
        case DitRequestKind::condition: return "in a condition request";
        case DitRequestKind::dit: return "in a dit request";
        case DitRequestKind::decode: return "in a decode request";
        case DitRequestKind::none: break;
    }
    return "in a request";
}

// Ends the process with the device list when no registered device has the name.
void check_device(const char* name) {
    init_backends_once();
    if (ovra_backend_dev_by_name(name)) return;
    std::vector<std::string> names;
    for (size_t i = 0; i < ovra_backend_dev_count(); ++i) names.push_back(ovra_backend_dev_name(ovra_backend_dev_get(i)));
    ovra_plat_log_printf("%s", dit_format_device_not_found(name, names).c_str());
    fflush(stderr);
    std::exit(1);
}

#ifdef VELOTUNE_DIT_DECODER_ONLY
[[noreturn]] void no_dit() { dit_fatal("[DiT] FATAL: this test build has no diffusion transformer\n"); }
#endif

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a file: a missing standard error would be
    // that file's descriptor, and diagnostics would go into it.
    ovra_plat_stderr_fill_missing();
    ovra_plat_load_unwinder();  // before memory can run short
    ovra_plat_utf8_args(&argc, &argv);  // model paths are UTF-8
    // A file-size limit then fails the write at hand, which ends the worker
    // with the write's tagged line, instead of ending it by a signal without
    // a word and with the temporary file left behind.
    if (!ovra_plat_ignore_file_size_signal()) ovra_plat_log_printf("%s", "[DiT] cannot ignore the file-size limit signal\n");
    // A driving process that stops the worker mid-write finds no temporary file.
    if (!ovra_plat_remove_on_stop_install()) ovra_plat_log_printf("%s", "[DiT] cannot watch for stop signals\n");
    // Binary mode of the standard streams: nothing to do on POSIX systems.
    // Replies go to the original standard output alone: what libraries print
    // (a validation layer's notices, say) goes to standard error.
    errno = 0;
    FILE* const out = ovra_open_reply_stream();
    if (!out) {
        if (errno == ENOMEM) dit_fatal("[DiT] FATAL: out of memory while opening the reply stream\n");
        dit_fatal("[DiT] FATAL: cannot open the reply stream: %s\n", ovra_plat_last_error_text());
    }
    // A model file cut short under its mapping ends the worker with a tagged line, not a bus error.
    if (!ovra_plat_map_fault_report("[DiT]")) ovra_plat_log_printf("%s", "[DiT] cannot watch the model files for changes on disk\n");
    DitOptions options;
    guarded("while reading the options", [&] {
        options = dit_parse_options(argc, argv, check_device);
        selected_device = options.selected_device;
    });

#ifndef VELOTUNE_DIT_DECODER_ONLY
    DiT dit;
#endif
    AudioDecoder decoder;
    guarded("while loading the models", [&] {
#ifndef VELOTUNE_DIT_DECODER_ONLY
        dit.load(options.dit_path ? options.dit_path->c_str() : nullptr,
                 options.expected_refiner ? options.expected_refiner->c_str() : nullptr);
#endif
        if (!options.decoder_path) dit_fatal("[AudioDecoder] FATAL: cannot load (no --decoder given)\n");
        decoder.load(options.decoder_path->c_str());
    });

    // The encoding caches and the ready line allocate too.
#ifdef VELOTUNE_DIT_DECODER_ONLY
    guarded("while getting ready", [&] {
        dit_send_reply(out, dit_format_ready_line(ovra_backend_name(decoder.backends.main), options));
    });
#else
    std::optional<TextState> state;
    guarded("while getting ready", [&] {
        state.emplace(TextState{dit, {}, {}});
        dit_send_reply(out, dit_format_ready_line(ovra_backend_name(dit.backends.main), options));
    });
    TextState& text = *state;
#endif

    std::string line, read_error;
    for (;;) {
        bool more = false;
        guarded("while reading a request line", [&] { more = dit_read_line(stdin, line, &read_error); });
        if (!more) {
            // A read error ends the requests as the end of input does, but says so.
            if (!read_error.empty()) ovra_plat_log_printf("[DiT] cannot read the next request: %s\n", read_error.c_str());
            break;
        }
        DitRequestLine req;
        guarded("while reading a request line", [&] { req = dit_parse_request_line(line); });
        const DitTimer timer;
        guarded(request_label(req.kind), [&] {
            switch (req.kind) {
#ifdef VELOTUNE_DIT_DECODER_ONLY
                case DitRequestKind::condition:
                case DitRequestKind::dit:
                    no_dit();
#else
                case DitRequestKind::condition:
                    dit_handle_condition(text, req.condition, timer, out);
                    break;
                case DitRequestKind::dit:
                    dit_handle_dit(text, req.dit, timer, out);
                    break;
#endif
                case DitRequestKind::decode:
                    dit_handle_decode(decoder, req.decode, timer, out);
                    break;
                case DitRequestKind::none:
                    break;
            }
        });
        // Every reply went out whole already; nothing is left in the buffer.
        dit_send_reply(out, std::string());
    }

    decoder.release();
#ifndef VELOTUNE_DIT_DECODER_ONLY
    dit.release();
#endif
    return 0;
}
