/*
 * Holds the lookup tables and one constant shared by the common library. Each is a function-local
 * static, built on the first call and then returned by reference or value, so the references stay
 * valid until the program's statics are destroyed.
 */
#include "common.h"

#include <cmath>

// Ids 0 and 17 have no entry, so look ids up with find; at would throw for them.
const std::map<int32_t, std::string>& common_decision_type_names() {
    static const std::map<int32_t, std::string> names = {
        {1, "openjev"},        {2, "lev"},           {3, "kev"},
        {4, "nimble"},         {5, "laya"},          {6, "clef"},
        {7, "pplx-decider"},   {8, "vllm-decision2"}, {9, "vllm-d3"},
        {10, "lfm2-d1"},       {11, "lfm2-d1-omni"}, {12, "granite-switch"},
        {13, "h2o-lightning"}, {14, "openbmb-minicpm-ocr-jev"}, {15, "lfm3-d1"},
        {16, "lfm3-d1-omni"},
    };
    return names;
}

const std::vector<ovra_type>& common_kv_cache_types() {
    static const std::vector<ovra_type> types = {
        OVRA_TYPE_F32,  OVRA_TYPE_F16,  OVRA_TYPE_BF16,   OVRA_TYPE_F8_E4M3, OVRA_TYPE_Q8_0,
        OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_1, OVRA_TYPE_IQ4_NL, OVRA_TYPE_Q5_0,    OVRA_TYPE_Q5_1,
    };
    return types;
}

// Iteration runs alphabetically by name, not by id: "draft-dflash" comes first and "none" last.
const std::map<std::string, int32_t>& common_speculative_type_ids() {
    static const std::map<std::string, int32_t> ids = {
        {"none", COMMON_SPECULATIVE_TYPE_NONE},
        {"draft-simple", COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE},
        {"draft-eagle3", COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3},
        {"draft-mtp", COMMON_SPECULATIVE_TYPE_DRAFT_MTP},
        {"draft-dflash", COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH},
        {"draft-dspark", COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK},
        {"draft-dflash2", COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2},
        {"draft-lilicorr", COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR},
        {"ngram-simple", COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE},
        {"ngram-map-k", COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K},
        {"ngram-map-k4v", COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V},
        {"ngram-mod", COMMON_SPECULATIVE_TYPE_NGRAM_MOD},
        {"ngram-cache", COMMON_SPECULATIVE_TYPE_NGRAM_CACHE},
    };
    return ids;
}

// Dividing a logf result by this gives a base-2 logarithm, as common_lr_schedule_init does to
// count halvings.
float common_ln2() {
    static const float ln2 = logf(2.0f);
    return ln2;
}
