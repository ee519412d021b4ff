// The audio worker's three requests as it serves them: the arrays read from
// the files the request names, the models run, the result written and the
// reply line sent. The program and the benchmark both go through these.
#pragma once

#include <cstdio>
#include <string>

#include "decoder.h"
#include "dit_model.h"
#include "protocol.h"

// The model and its two encoding caches, kept between requests.
struct TextState {
    DiT& dit;
    EncodingCache prompt_cache;
    EncodingCache lyric_cache;
};

// Writes one reply line and flushes it; a stream the driving process has
// closed ends the worker with a tagged line.
void dit_send_reply(FILE* out, const std::string& line);

void dit_handle_condition(TextState& s, const ConditionRequestWords& req, const DitTimer& timer, FILE* out);
void dit_handle_dit(TextState& s, const DitRequestWords& words, const DitTimer& timer, FILE* out);
void dit_handle_decode(AudioDecoder& decoder, const DecodeRequestWords& req, const DitTimer& timer, FILE* out);
