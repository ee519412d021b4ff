// The decision model: the looped family's hybrid trunk without memory and a
// decision head that scores the options of the questions marked in the prompt.
#pragma once

#include "models.h"

#include <string>
#include <vector>

struct murel_model_clef : murel_model_qwen35 {
    explicit murel_model_clef(const murel_model_params& p) : murel_model_qwen35(p) {}
    ~murel_model_clef() override;

    uint32_t graph_nodes_per_tensor() const override { return 32; }
    void load_arch_hparams(murel_model_loader& ml) override;
    void load_arch_tensors(murel_model_loader& ml) override;
    void build_arch_graph(const llm_graph_params& params) const override;
    // One request a micro-batch: its spans must parse, else it is refused with the reason.
    bool accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const override;

    struct graph;
    struct input_decision;

    // The questions and options a request marks, token ranges [begin, end).
    struct spans {
        struct question {
            int32_t type, begin, end;
        };
        struct option {
            int32_t question, begin, end;
        };
        std::vector<question> questions;
        std::vector<option> options;
        bool valid = false;
        std::string why;  // what is wrong with an invalid request
    };
    static spans parse_spans(const murel_ubatch& ubatch);

    struct norm_wb {
        ovra_tensor* w = nullptr;
        ovra_tensor* b = nullptr;
    };
    struct proj_wb {
        ovra_tensor* w = nullptr;
        ovra_tensor* b = nullptr;
    };
    struct decision_block {
        norm_wb attn_norm;
        proj_wb q, k, v, o;
        norm_wb cross_norm, cross_norm_kv;
        proj_wb cross_q, cross_k, cross_v, cross_o;
        norm_wb ffn_norm;
        proj_wb ffn_up, ffn_down;
    };

    uint32_t n_routing = 0;   // R
    uint32_t n_blocks = 0;    // B
    uint32_t n_dec_head = 0;  // H_d
    std::vector<decision_block> blocks;

    norm_wb hidden_norm, option_summary_norm, field_norm, option_norm;
    ovra_tensor* proj_memory = nullptr;
    ovra_tensor* proj_question = nullptr;
    ovra_tensor* proj_option_question = nullptr;
    ovra_tensor* proj_global = nullptr;
    ovra_tensor* proj_option_context = nullptr;
    ovra_tensor* proj_option_lexical = nullptr;
    ovra_tensor* scales = nullptr;
    ovra_tensor* token_types = nullptr;
    proj_wb scorer, scorer_out;
};
