#pragma once
// The merging of a dictation's replies into its text: one piece per reply, in arrival order;
// a reply whose result replaces a range of sequence numbers marks the pieces it replaces.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "speech/iFlyText.h"

namespace mc {

class iflyResponseData;

class DictationTranscript {
public:
    using Pieces = std::vector<std::shared_ptr<iFlyText>>;
    // Merges one dictation reply into `transcript`; returns its joined text and whether the
    // reply was final.
    static std::pair<std::string, bool> merge(Pieces& transcript, const std::shared_ptr<iflyResponseData>& data);
    // The texts of the pieces not replaced, joined in order.
    static std::string joined(const Pieces& transcript);
    // Marks the first piece of each sequence number in the range `rg` ([first, last]).
    static void markReplaced(Pieces& transcript, const nlohmann::json& rg);
};

}  // namespace mc
