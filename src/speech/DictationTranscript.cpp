#include "speech/DictationTranscript.h"

#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "speech/Data.h"
#include "speech/Result.h"
#include "speech/Ws.h"
#include "speech/iFlyText.h"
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

void DictationTranscript::markReplaced(Pieces& pieces, const nlohmann::json& rg) {
    if (!rg.is_array() || rg.size() < 2) return;
    const auto first = rangeBound(rg[0]);
    const auto last = rangeBound(rg[1]);
    if (!first || !last || *first > *last) return;
    // The first piece of each sequence number in [first, last] is marked. Walking the pieces
    // (not the range) keeps this bounded by the transcript's length.
    std::set<int32_t> seen;
    for (auto& piece : pieces) {
        const int64_t sn = piece->sn();
        if (sn < *first || sn > *last) continue;
        if (!seen.insert(piece->sn()).second) continue;
        piece->setDeleted(true);
    }
}

std::string DictationTranscript::joined(const Pieces& pieces) {
    std::string text;
    for (const auto& piece : pieces)
        if (!piece->deleted() && piece->text()) text += *piece->text();
    return text;
}

bool DictationTranscript::merge(const std::shared_ptr<iflyResponseData>& reply) {
    std::shared_ptr<Data> body = reply ? reply->data() : nullptr;
    std::shared_ptr<Result> result = body ? body->result() : nullptr;

    std::string words;
    if (result) {
        for (const auto& ws : result->words()) {
            if (!ws->cw()) continue;
            for (const auto& candidate : *ws->cw())
                if (candidate && candidate->w()) words += *candidate->w();
        }
    }
    auto piece = std::make_shared<iFlyText>();
    piece->setText(words);
    piece->setSn(result ? static_cast<int32_t>(result->sn()) : 0);

    // A reply never replaces its own piece: the range is marked before the piece is added.
    if (result && result->pgs() == std::optional<std::string>("rpl") && result->rg())
        markReplaced(pieces_, *result->rg());
    pieces_.push_back(std::move(piece));
    text_ = joined(pieces_);
    return body && body->status() == Data::kStatusLast;
}

void DictationTranscript::replaceText(std::string text) { text_ = std::move(text); }

void DictationTranscript::clear() {
    pieces_.clear();
    text_.clear();
}

}  // namespace mc
