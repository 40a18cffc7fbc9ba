// Speech sessions: the audio sink, dictation, translation, meetings and the transcript.

#include <algorithm>
#include <cassert>

#include <nlohmann/json.hpp>

#include "common/DataApplication.h"
#include "device/DataOperate.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "speech/DictationTranscript.h"

namespace mc {

namespace {

constexpr char kMeetingEndMarker[] = "{\"end\": true}";

// Runs its function when the scope is left, however it is left.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
    ~ScopeExit() { fn_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F fn_;
};

// A text value of the second service's reply as the object mapper reads it: text as it is, a
// number as its decimal text, anything else unset.
std::optional<std::string> textField(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

}  // namespace

// ---- overlay and typing ----

void DataOperate::startRecord() {
    // A connection asked for now must not be closed for a dictation a link loss ended before.
    stopTimer(linkLossCloseTimer_);
    resetSegmentAssembly();
    startNewSbcStream();
    Dictation& dictation = currentDictation();
    dictation.asked = true;
    ports_.socketManager->connect(dictation.id);
    ports_.recordingView->showRecordingView();
}

void DataOperate::startRecordUnlessEnded() {
    if (recordStatus_.load() != kRecordEnding) startRecord();
}

namespace {
// Whether the one-shot timer was still pending; it is cancelled and forgotten either way.
bool takePending(std::shared_ptr<Timer>& timer) {
    const bool pending = timer && timer->isValid();
    if (timer) timer->cancel();
    timer.reset();
    return pending;
}
}  // namespace

void DataOperate::settlePreviousSession() {
    takePending(aiKeyTimer_);  // the AI key's dictation had not asked for its connection yet
    if (takePending(dictationEndTimer_)) recordEndWordEnd();
    if (takePending(translationHideTimer_)) endRecord();
    if (takePending(meetingCloseTimer_)) closeSocketMeeting();
    if (auto previous = std::move(current_)) {
        // Released, its final text not come: its transcript stays its own, and its connection
        // stays open for it (set aside below); it goes out in press order when it comes.
        const bool setAside = !previous->settled && previous->ended && !previous->finalCame;
        if (!setAside) {
            // Otherwise what it showed stays shown, as no dictation's, until a session clears it.
            looseTranscript_ = std::move(previous->transcript);
            previous->transcript.clear();
        }
        if (!setAside && !previous->settled) {
            // Still held (another key started a session) or its translation sent: its
            // connection is replaced, and nothing more comes for it.
            if (!previous->handedOn)
                mc::log::warning("dictation: nothing typed: the next session started before the dictation had a result");
            settle(*previous);
        }
    }
    ports_.socketManager->setAsideEndedConnection();
}

void DataOperate::beginDictation() {
    auto dictation = std::make_shared<Dictation>();
    dictation->id = ++dictationCount_;
    auto record = info();
    dictation->translates = record->inputModeType() == kInputModeTranslate || record->mInputTranslate();
    dictation->transcript = std::move(looseTranscript_);
    looseTranscript_.clear();
    dictations_.push_back(dictation);
    current_ = std::move(dictation);
}

DataOperate::Dictation& DataOperate::currentDictation() {
    if (!current_) beginDictation();
    return *current_;
}

std::shared_ptr<DataOperate::Dictation> DataOperate::dictationNumbered(uint64_t id) const {
    for (const auto& dictation : dictations_)
        if (dictation->id == id) return dictation;
    return nullptr;
}

void DataOperate::handOn(Dictation& dictation, const std::string& text, bool translate) {
    dictation.handedOn = true;
    dictation.waiting.emplace_back(text, translate);
    pumpDictations();
}

void DataOperate::settle(Dictation& dictation) {
    dictation.settled = true;
    pumpDictations();
}

void DataOperate::pumpDictations() {
    // Taken from the record before they go out: typing may come back here.
    auto handOut = [this](Dictation& dictation) {
        auto texts = std::move(dictation.waiting);
        dictation.waiting.clear();
        for (const auto& [text, translate] : texts) {
            if (translate) ports_.jsParser->sendTranslateRequest(text);
            else pasteboardWord(text);
        }
    };
    // The current dictation, settled and out of the order already, hands on at once.
    if (current_ && current_->settled && !current_->waiting.empty() &&
        std::find(dictations_.begin(), dictations_.end(), current_) == dictations_.end())
        handOut(*current_);
    while (!dictations_.empty()) {
        auto head = dictations_.front();
        handOut(*head);
        if (!head->settled) break;
        if (!dictations_.empty() && dictations_.front() == head) dictations_.pop_front();
    }
}

void DataOperate::startNewSbcStream() {
    std::lock_guard lock(sbcMutex_);
    ports_.sbcDecoder->startNewStream();
}

void DataOperate::dictationStarts(uint8_t link) {
    dictationLinks_ = link;
    auto record = info();
    if (record->hidState() && record->vid() == kMicrophoneVendorId) dictationLinks_ |= kLinkUsb;
}

void DataOperate::linkWentDown(uint8_t link) {
    // What was under way on the link is never completed by what comes after it.
    if (link == kLinkUsb) resetSegmentAssembly();
    startNewSbcStream();
    if (!(dictationLinks_ & link) || meetingStatus_ != kMeetingNone) {
        endRecord();
        return;
    }
    sendEndData();
    stopTimer(linkLossCloseTimer_);
    linkLossCloseTimer_ = scheduleAction(kLinkLossCloseDelay, false, &DataOperate::closeInterruptedSession);
}

void DataOperate::closeInterruptedSession() {
    linkLossCloseTimer_.reset();
    ports_.socketManager->close();
}

void DataOperate::endRecord() { ports_.recordingView->hiddenRecordingView(); }

void DataOperate::addTextToView(const std::string& text) { ports_.recordingView->addTextToView(text); }

std::string DataOperate::getTextFromView() { return ports_.recordingView->getTextFromView(); }

void DataOperate::pasteboardWord(const std::string& text) { ports_.pasteboardTools->writeToOtherApp(text); }

void DataOperate::resetSegmentAssembly() {
    tpcmData_ = std::vector<uint8_t>();
    curAudioState_ = 0;
}

void DataOperate::clearTranscript() { shownTranscript().clear(); }

void DataOperate::recordEndWordEnd() {
    stopTimer(linkLossCloseTimer_);  // the connection is closed here
    stopTimer(dictationEndTimer_);
    endRecord();
    ports_.socketManager->close();
    Dictation& dictation = currentDictation();
    handOn(dictation, dictation.transcript.text(), false);
    settle(dictation);
    clearTranscript();
    addTextToView(std::string());
    resetSegmentAssembly();
}

void DataOperate::recordWordEnd() {
    Dictation& dictation = currentDictation();
    dictation.finalCame = false;  // the next sentence's is awaited
    handOn(dictation, dictation.transcript.text(), false);
    clearTranscript();
    addTextToView(std::string());
    resetSegmentAssembly();
    ports_.socketManager->connect(dictation.id);
}

// ---- audio ----

void DataOperate::kqzAQRecorder(KQZVADAQRecorder*, const uint8_t* didRecivedBuffer, int64_t length, int32_t) {
    std::vector<uint8_t> chunk;
    if (didRecivedBuffer && length > 0) chunk.assign(didRecivedBuffer, didRecivedBuffer + length);
    // Counted from before the status is read until the chunk is handed over: the end frame of a
    // release waits for such a chunk, and the last of them to finish sends it (see sendEndData).
    // The count comes down however the hand-over ends, also when the speech client throws.
    int32_t status;
    {
        handingOver_.fetch_add(1);
        const ScopeExit handedOver([this] { endHandOver(); });
        status = recordStatus_.load();
        if (status != kRecordEnding) ports_.socketManager->sendDataMessage(chunk, status);
    }
    if (status == kRecordEnding) {
        postAction(&DataOperate::stopUSBRecord);
        return;
    }
    // Only from 0: a reset or an end made meanwhile on the main thread stands.
    int32_t expected = kRecordStarting;
    recordStatus_.compare_exchange_strong(expected, kRecordStreaming);
}

void DataOperate::endHandOver() {
    if (handingOver_.fetch_sub(1) != (kEndFramePending | 1)) return;
    // The last hand-over a release waited for: it sends the end frame. This runs as a scope is
    // left, possibly by an exception, so nothing may leave it: an end frame the client fails to
    // send is lost like any frame it fails to send.
    try {
        sendEndFrameIfDue();
    } catch (const std::exception& e) {
        mc::log::warning("dictation: the end frame was not handed to the speech client: %s", e.what());
    } catch (...) {
        mc::log::warning("dictation: the end frame was not handed to the speech client: unknown error");
    }
}

void DataOperate::kqzAQRecorderFinish(KQZVADAQRecorder*, const std::optional<RecorderError>&) {}

void DataOperate::stopSilenceFiller() { stopTimer(meetingPauseTimer_); }

void DataOperate::fileData(int32_t kind, int32_t withLen, std::shared_ptr<const std::vector<uint8_t>> withDate) {
    if (!withDate) return;
    if (kind == kFileDataAdpcm) {
        if (loop_.isMainThread()) stopSilenceFiller();
        else postAction(&DataOperate::stopSilenceFiller);
        const auto pcm = ports_.adpcmTools->adpcmToPcmWithData(*withDate, kAdpcmBlockSamples);
        kqzAQRecorder(nullptr, pcm.data(), static_cast<int64_t>(pcm.size()), 2);
    } else if (kind == kFileDataSbc) {
        std::lock_guard lock(sbcMutex_);
        // The receiver is set anew for every decode, under the same lock, so each decoded
        // chunk reaches the sink from the call that produced it.
        std::weak_ptr<DataOperate> weak = weak_from_this();
        ports_.sbcDecoder->setOnRecvPCMData([weak](const std::vector<uint8_t>& pcm) {
            if (auto self = weak.lock()) self->kqzAQRecorder(nullptr, pcm.data(), static_cast<int64_t>(pcm.size()), 2);
        });
        ports_.sbcDecoder->decodeSBCData(*withDate);
    } else {
        const int32_t length =
            std::clamp<int32_t>(withLen, 0, static_cast<int32_t>(std::min<size_t>(withDate->size(), INT32_MAX)));
        std::weak_ptr<DataOperate> weak = weak_from_this();
        loop_.post([weak, kind, length, withDate] {
            if (auto self = weak.lock()) self->idrData(kind, length, withDate->data());
        });
    }
}

// ---- dictation replies ----

void DataOperate::recordData(const std::shared_ptr<iflyResponseData>& data) {
    assert(loop_.isMainThread());
    DictationTranscript& transcript = shownTranscript();
    const bool final = transcript.merge(data);
    const std::string joined = transcript.text();
    addTextToView(joined);

    if (!final) return;
    Dictation& dictation = currentDictation();  // takes the transcript over when it is made now
    dictation.finalCame = true;
    if (dictation.translates) {
        // Translated in press order; the page's answer is typed when it comes (pasteboardWord).
        handOn(dictation, joined, true);
        if (dictation.ended) settle(dictation);
        stopTimer(translationHideTimer_);
        translationHideTimer_ = scheduleAction(kFinalResultDelay, false, &DataOperate::endRecord);
    } else if (recordStatus_.load() == kRecordEnding) {
        stopTimer(dictationEndTimer_);
        dictationEndTimer_ = scheduleAction(kFinalResultDelay, false, &DataOperate::recordEndWordEnd);
    } else {
        recordWordEnd();
    }
}

void DataOperate::recordData(uint64_t id, const std::shared_ptr<iflyResponseData>& data) {
    assert(loop_.isMainThread());
    if (id == 0 || (current_ && current_->id == id)) {
        if (!current_ || !current_->settled) recordData(data);
        else mc::log::debug("dictation: a reply after the dictation was settled is dropped");
        return;
    }
    auto dictation = dictationNumbered(id);
    if (!dictation || dictation->settled) {
        mc::log::debug("dictation: a reply of a dictation already settled is dropped");
        return;
    }
    // An earlier dictation, set aside when the next one started: its own transcript only.
    if (!dictation->transcript.merge(data)) return;
    dictation->finalCame = true;
    const std::string joined = dictation->transcript.text();
    dictation->transcript.clear();
    handOn(*dictation, joined, dictation->translates);
    settle(*dictation);
}

void DataOperate::dictationGaveUp(uint64_t id) {
    assert(loop_.isMainThread());
    // The speech client's warning has said why; the dictations after it go on.
    if (auto dictation = dictationNumbered(id); dictation && !dictation->settled) settle(*dictation);
}

void DataOperate::recordLongData(const std::string& text) { ports_.jsParser->echoMeetingResult(text); }

void DataOperate::recordTlData(const std::string& text) {
    const auto parsed = parseJson(text);
    if (parsed.is_discarded()) return;
    const auto errCode = textField(parsed, "errCode");
    const auto result = textField(parsed, "result");
    std::optional<std::string> url;
    if (result) url = ports_.triggerParser->isRegexData(*result);
    if (errCode && errCode->find('3') != std::string::npos) {
        // The text the dictation shows, and types at the end, until its next reply.
        DictationTranscript& transcript = shownTranscript();
        transcript.replaceText(result.value_or(std::string()));
        addTextToView(transcript.text());
    } else if (errCode && errCode->find('0') != std::string::npos) {
        if (url) {
            ports_.jsParser->sendTlUrl(*url);
        } else {
            stopTimer(dictationEndTimer_);
            dictationEndTimer_ = scheduleAction(kFinalResultDelay, false, &DataOperate::recordEndWordEnd);
        }
    }
}

void DataOperate::connectNQSocket(bool connected) {
    if (!connected) stopMeeting();
}

// ---- key release ----

void DataOperate::sendEndData() {
    if (meetingStatus_ == kMeetingNone && current_ && !current_->ended) {
        current_->ended = true;
        if (!current_->asked) {
            // The AI key tapped: released before its dictation asked for a connection.
            mc::log::debug("dictation: the key was released before the dictation asked for its connection");
            settle(*current_);
        } else if (current_->finalCame && current_->translates) {
            settle(*current_);  // its translation has been sent: nothing more comes for it
        }
    }
    recordStatus_.store(kRecordEnding);
    dictationLinks_ = 0;
    // A chunk whose sink read the status before the store above may still be being handed over
    // on its audio thread: it belongs before the end frame. Every later chunk reads 2 and is
    // dropped. So the end frame is marked pending and goes out as soon as no hand-over is under
    // way: here and now when none is, else from the audio thread whose hand-over ends last.
    if ((handingOver_.fetch_or(kEndFramePending) & ~kEndFramePending) == 0) sendEndFrameIfDue();
    // A dictation sends no more audio: its connection is not dialled again. A meeting goes on
    // (its audio flows again from continueMeeting), and keeps its connection and reconnects.
    if (meetingStatus_ == kMeetingNone) ports_.socketManager->finishSending();
    hidRecorder_->stop();
    endRecord();
}

void DataOperate::sendEndFrameIfDue() {
    // Only the thread that takes the pending mark away while the count is zero sends: a sink
    // that starts meanwhile makes this fail here, and then sends the frame itself when it ends.
    uint32_t due = kEndFramePending;
    if (handingOver_.compare_exchange_strong(due, 0))
        ports_.socketManager->sendDataMessage(std::vector<uint8_t>(), kRecordEnding);
}

// ---- meetings ----

void DataOperate::startMeeting() {
    settlePreviousSession();
    sendCommand(kCmdMeetingStart);
    recordStatus_.store(kRecordStreaming);
    meetingStatus_ = kMeetingRunning;
    dictationLinks_ = 0;
    stopTimer(linkLossCloseTimer_);
    startNewSbcStream();
    stopTimer(meetingTimer_);
    meetingTimer_ = scheduleAction(kMeetingHeartbeatInterval, true, &DataOperate::heartData);
    ports_.jsParser->echoMeetingRecordingStatus("1");
    ports_.socketManager->connect(0);
}

void DataOperate::pauseMeeting() {
    sendCommand(kCmdMeetingPause);
    std::weak_ptr<DataOperate> weak = weak_from_this();
    pendingFillerStarts_.push_back(loop_.schedule(kPauseToFillerDelay, false, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // This one-shot is no longer valid once it fires: forget it with any others gone.
        auto& list = self->pendingFillerStarts_;
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& t) { return !t || !t->isValid(); }),
                   list.end());
        self->changeToServerData();
    }));
}

void DataOperate::changeToServerData() {
    stopTimer(meetingPauseTimer_);
    meetingPauseTimer_ = scheduleAction(kSilenceFillerInterval, true, &DataOperate::sendPauseDataToServier);
}

void DataOperate::sendPauseDataToServier() {
    ports_.socketManager->sendDataMessage(std::vector<uint8_t>(kSilenceChunkBytes, 0), recordStatus_.load());
}

void DataOperate::continueMeeting() {
    recordStatus_.store(kRecordStreaming);
    sendCommand(kCmdMeetingContinue);
}

void DataOperate::stopMeeting() {
    sendCommand(kCmdMeetingStop);
    stopTimer(meetingTimer_);
    stopTimer(meetingPauseTimer_);
    for (auto& pending : pendingFillerStarts_) stopTimer(pending);
    pendingFillerStarts_.clear();
    stopTimer(meetingCloseTimer_);
    meetingCloseTimer_ = scheduleAction(kMeetingCloseDelay, false, &DataOperate::closeSocketMeeting);
}

void DataOperate::closeSocketMeeting() {
    meetingStatus_ = kMeetingNone;
    const std::string marker = kMeetingEndMarker;
    const std::vector<uint8_t> bytes(marker.begin(), marker.end());
    ports_.socketManager->sendDataMessage(bytes, recordStatus_.load());
    ports_.socketManager->sendDataMessage(bytes, recordStatus_.load());
    ports_.socketManager->close();
    ports_.jsParser->echoMeetingRecordingStatus("2");
}

}  // namespace mc
