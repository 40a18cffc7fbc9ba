#include "speech/DictationTranscript.h"

#include <cmath>
#include <limits>
#include <set>

#include "speech/Data.h"
#include "speech/Result.h"
#include "speech/Ws.h"
#include "speech/iflyResponseData.h"

namespace mc {

namespace {

// The integer value of one element of a replacement range, clamped to 64 bits; nullopt when
// the element is not a number.
std::optional<int64_t> rangeBound(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (std::isnan(d)) return std::nullopt;
        if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

void DictationTranscript::markReplaced(Pieces& transcript, const nlohmann::json& rg) {
    if (!rg.is_array() || rg.size() < 2) return;
    const auto first = rangeBound(rg[0]);
    const auto last = rangeBound(rg[1]);
    if (!first || !last || *first > *last) return;
    // The first piece of each sequence number in [first, last] is marked. Walking the
    // transcript (not the range) keeps this bounded by the transcript's length.
    std::set<int32_t> seen;
    for (auto& piece : transcript) {
        const int64_t sn = piece->sn();
        if (sn < *first || sn > *last) continue;
        if (!seen.insert(piece->sn()).second) continue;
        piece->setDeleted(true);
    }
}

std::string DictationTranscript::joined(const Pieces& transcript) {
    std::string text;
    for (const auto& piece : transcript)
        if (!piece->deleted() && piece->text()) text += *piece->text();
    return text;
}

std::pair<std::string, bool> DictationTranscript::merge(Pieces& transcript, const std::shared_ptr<iflyResponseData>& data) {
    // A reply without data or result adds an empty piece with sn 0.
    std::shared_ptr<Data> body = data ? data->data() : nullptr;
    std::shared_ptr<Result> result = body ? body->result() : nullptr;

    std::string text;
    if (result) {
        for (const auto& ws : result->words()) {
            if (!ws->cw()) continue;
            for (const auto& candidate : *ws->cw())
                if (candidate && candidate->w()) text += *candidate->w();
        }
    }
    auto piece = std::make_shared<iFlyText>();
    piece->setText(text);
    piece->setSn(result ? static_cast<int32_t>(result->sn()) : 0);

    if (result && result->pgs() == std::optional<std::string>("rpl") && result->rg())
        markReplaced(transcript, *result->rg());
    transcript.push_back(piece);
    return {joined(transcript), body && body->status() == Data::kStatusLast};
}

}  // namespace mc
