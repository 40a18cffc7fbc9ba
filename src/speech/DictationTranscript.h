#pragma once
// A dictation's transcript: the replies of its connection merged into its text. Each reply adds
// one piece, in arrival order; a reply whose result replaces a range of sequence numbers
// ("pgs": "rpl" with "rg": [first, last]) marks the first piece of each of those numbers
// replaced. The text is the pieces not replaced, joined in order, or what a second service's
// result put in their place (replaceText) until the next reply. While its dictation is the
// current one, the overlay shows this text; it is the text typed or translated at the end.
//
// One per dictation record (DataOperate::Dictation). Main thread.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mc {

class iFlyText;
class iflyResponseData;

class DictationTranscript {
public:
    using Pieces = std::vector<std::shared_ptr<iFlyText>>;

    // Merges one reply into the transcript: a reply without data or result adds an empty piece
    // with sn 0 (also a null reply). Returns whether the reply was final; text() is then the
    // joined text.
    bool merge(const std::shared_ptr<iflyResponseData>& reply);
    // The whole text becomes `text`; the pieces stay, and the next reply's merge joins them anew.
    void replaceText(std::string text);
    // No pieces, and the empty text.
    void clear();

    const std::string& text() const { return text_; }
    const Pieces& pieces() const { return pieces_; }

    // The texts of the pieces not replaced, joined in order.
    static std::string joined(const Pieces& pieces);
    // Marks the first piece of each sequence number in the range `rg` ([first, last]); a range
    // that is not two numbers, or whose first is beyond its last, marks nothing.
    static void markReplaced(Pieces& pieces, const nlohmann::json& rg);

private:
    Pieces pieces_;
    std::string text_;
};

}  // namespace mc
