// The dispatcher of device frames: audio segments, SBC frames, serial frames, command frames.

#include <algorithm>
#include <cassert>
#include <cctype>

#include "common/DataApplication.h"
#include "common/DataOperateTools.h"
#include "device/DataOperate.h"
#include "platform/main_loop.h"
#include "platform/workspace.h"

namespace mc {

namespace {

// The tag is eight bytes long, the same as the chunk of a serial frame, so assembleSerial sees a
// chunk as tagged only when the whole chunk is the tag.
constexpr char kVendorTag[] = "KORVANTE";
constexpr char kCustomerEditionCode[] = "F1";
// Two leading bytes, marker and segment index, then 32 bytes of audio.
constexpr int32_t kSegmentFrameSize = 34;
constexpr int32_t kSegmentBytes = 32;
// One leading byte, then the 32 bytes that go to the decoder.
constexpr int32_t kSbcFrameSize = 33;
constexpr int32_t kSbcBytes = 32;
// Two marker bytes, an eight-byte chunk at offset 2 and a six-byte trailer at offset 10.
constexpr int32_t kSerialFrameSize = 16;
// handleCommand reads up to f[5], so a shorter frame must not reach it.
constexpr int32_t kCommandFrameMinSize = 6;
constexpr size_t kCompleteSerialLength = 30;

std::string upper(std::string text) {
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char can hold for bytes above 0x7F.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Length of a UTF-8 text in UTF-16 code units (how the serial's length is counted).
size_t utf16Length(const std::string& text) {
    size_t units = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) add nothing. A two-byte letter such as é counts 1, and a
        // four-byte emoji counts 1 here and 1 on the next line, so 2.
        if ((c & 0xC0) != 0x80) ++units;   // a lead byte starts a code point
        if ((c & 0xF8) == 0xF0) ++units;   // four-byte sequences need a surrogate pair
    }
    return units;
}

void removeAll(std::string& text, const std::string& part) {
    // An empty part would be found at every position and erase nothing, so the loop below would
    // not end.
    if (part.empty()) return;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

}  // namespace

void DataOperate::addCbcInfo(int32_t cbcNumber) {
    info()->setCbcNumber(cbcNumber);
    ports_.jsParser->sendHardwareStatus();
}

// Runs on the main thread; fileData posts frames here from elsewhere. The tests below run in order
// on the same bytes and are not exclusive: a frame taken as audio or serial is still tested as a
// command. The bytes are copied wherever they are kept, so the buffer need only live for the call.
void DataOperate::idrData(int32_t type, int32_t withLen, const uint8_t* withDate) {
    assert(loop_.isMainThread());
    // 0. The mouse speaks again after the customer heartbeat declared it gone: the link the
    // frame came over is up again (the receiver with its own vendor ID); the other one is left
    // to come back by itself.
    if (velmoraHreatNumber_ >= kCustomerHeartbeatMisses) {
        velmoraHreatNumber_ = 0;
        if (type == kFrameFromBle) connectDeviceSuccess(nullptr);
        // openReceiverVid_ outlasts usbLinkDown, which clears the vendor ID in the device record;
        // only that makes it possible to restore the link here.
        if (type == kFrameFromUsb) idrReaderOpened(openReceiverVid_);
    }
    // Tested after the step above, so even an empty frame counts as a sign of life.
    if (!withDate || withLen <= 0) return;
    const uint8_t* f = withDate;
    const int32_t n = withLen;

    // 1. Audio segment.
    if (n >= kSegmentFrameSize && f[0] == kFrameSegmentMarker && f[1] <= kLastAudioSegment) {
        if (!handleAudioSegment(f)) return;
    }
    // 2. SBC frame (a serial frame cannot also be one: its byte 1 is 0x0A).
    bool sbc = false;
    if (n >= kSbcFrameSize && f[1] == kFrameSbcMarker) {
        sbc = true;
        // The copy starts at the marker byte, so f[1] to f[32] are passed on and f[0] is left out.
        fileData(kFileDataSbc, kSbcBytes, std::make_shared<const std::vector<uint8_t>>(f + 1, f + 1 + kSbcBytes));
    }
    // 3. Serial frame.
    if (!sbc && n >= kSerialFrameSize && f[0] == kFrameSegmentMarker && f[1] == kFrameSegmentMarker) assembleSerial(f);
    // 4. Command frame.
    if (n >= kCommandFrameMinSize && f[2] == kFrameCommandMarker && f[1] >= 6) handleCommand(f, linkOfFrame(type));
}

// Returns false when the frame is a gap and nothing more is done with it.
bool DataOperate::handleAudioSegment(const uint8_t* f) {
    // Joins numbered segments of 32 bytes into one ADPCM block. An index must follow the previous
    // one directly: after 0 and 1, a 3 empties the buffer and returns false, which also ends the
    // handling of that frame in idrData.
    const int32_t index = f[1];
    // Index 0 starts a new block whatever was collected before, so an unfinished block is dropped.
    if (index == 0) {
        curAudioState_ = 0;
        tpcmData_.clear();
    } else if (index == curAudioState_ + 1) {
        curAudioState_ = index;
    } else {
        curAudioState_ = 0;
        tpcmData_.clear();
        return false;
    }
    tpcmData_.insert(tpcmData_.end(), f + 2, f + 2 + kSegmentBytes);
    if (index == kLastAudioSegment) {
        // The block is a copy, because tpcmData_ is emptied and refilled for the next one.
        auto block = std::make_shared<const std::vector<uint8_t>>(tpcmData_);
        fileData(kFileDataAdpcm, static_cast<int32_t>(block->size()), block);
    }
    return true;
}

// Handles two kinds of serial. A tagged one is text gathered over several frames, with the part so
// far kept in the device record; any other is the hex text of a single chunk, taken only while the
// record has no serial.
void DataOperate::assembleSerial(const uint8_t* f) {
    auto record = info();
    const uint8_t* chunk = f + 2;
    const std::string chunkHex = upper(DataOperateTools::convertDataToHexStr(chunk, 8));
    std::optional<std::string> chunkText;
    // The length is given explicitly, so zero bytes in the chunk do not cut the text short.
    std::string raw(reinterpret_cast<const char*>(chunk), 8);
    if (isValidUtf8(raw)) chunkText = raw;

    const std::string current = record->sn().value_or(std::string());
    const bool chunkTagged = chunkText && contains(*chunkText, kVendorTag);
    if (chunkTagged || contains(current, kVendorTag)) {
        // Text pieces. A chunk that is not UTF-8 is dropped here.
        if (!chunkText) return;
        std::string sn = current;
        // A tagged chunk starts the serial over, so a repeated transmission does not append to the
        // old text.
        if (chunkTagged) {
            sn.clear();
            snCodeM2_ = 0;
        }
        std::string piece;
        std::optional<std::string> trailer;
        const size_t dot = chunkText->find('.');
        if (dot != std::string::npos) {
            snCodeM2_ = 1;
            piece = chunkText->substr(0, dot);
        } else {
            ++snCodeM2_;
            piece = *chunkText;
            trailer = upper(DataOperateTools::convertDataToHexStr(f + 10, 6));
        }
        // The third piece counted is left out, and the serial is written back unchanged. A piece
        // with a dot sets the count to 1, so it is added.
        if (snCodeM2_ != 3) {
            sn += piece;
            if (trailer) {
                // The trailer is taken out and put back so that it stays last: "AB" plus trailer
                // "99", followed by piece "CD" with the same trailer, gives "ABCD99" and not
                // "AB99CD99".
                removeAll(sn, *trailer);
                sn += *trailer;
            }
        }
        // The unfinished text is stored as well, since the next frame continues from it. A
        // non-empty serial also makes writeSnCode stop asking.
        record->setSn(sn);
        if (utf16Length(sn) >= kCompleteSerialLength) {
            snCodeM2_ = 0;
            ports_.jsParser->sendHardwareStatus();
            record->setMouseMode(kMouseModeStandard);
        }
        return;
    }
    if (current.empty()) {
        decideEdition(chunkHex);
        record->setSn(chunkHex);
        ports_.jsParser->sendHardwareStatus();
    }
    // Otherwise the serial is known for this connection: nothing changes.
}

// Picks the mouse mode from the decoded serial chunk; the edition code may stand anywhere in the
// decoded text. Each mode starts its own heartbeat.
void DataOperate::decideEdition(const std::string& chunkHex) {
    auto record = info();
    const std::string edition = upper(DataOperateTools::xorEncryptDecryptString(chunkHex, serialKey_));
    if (contains(edition, kCustomerEditionCode)) {
        record->setMouseMode(kMouseModeCustomer);
        ports_.jsParser->reloadWebViewData(1);
        // The old timer is cancelled and the miss count cleared first, so a second decision does
        // not leave two timers counting misses.
        stopTimer(velmoraTimer_);
        velmoraHreatNumber_ = 0;
        velmoraTimer_ = scheduleAction(kCustomerHeartbeatInterval, true, &DataOperate::velmoraheartData);
        // Sent now because the timer first fires after a full interval. Later beats come from
        // velmoraheartData, which also calls heartData.
        heartData();
    } else {
        record->setMouseMode(kMouseModeStandard);
        startHeartTimer();
    }
}

uint8_t DataOperate::linkOfFrame(int32_t frameType) {
    if (frameType == kFrameFromBle) return kLinkBle;
    if (frameType == kFrameFromUsb) return kLinkUsb;
    // Zero has no link bit set, so a dictation started with it is not tied to a link by the frame.
    return 0;
}

void DataOperate::startDictation(uint8_t link, bool translate) {
    settlePreviousSession();
    // Must come before beginDictation, which reads this flag to decide whether the new dictation
    // translates.
    if (translate) info()->setMInputTranslate(true);
    beginDictation();
    // Set before the recorder starts: a chunk that still read the ending status of the last
    // release would be dropped and would stop the recorder.
    recordStatus_.store(kRecordStarting);
    startUSBRecord();
    dictationStarts(link);
    // beginDictation may have taken over text left from an earlier session; it is emptied here.
    clearTranscript();
    addTextToView(std::string());
    startRecord();
}

void DataOperate::modeKey(uint8_t link) {
    auto record = info();
    const std::string mkey = record->mkey().value_or(std::string());
    // Matches by substring, and the first match wins; a setting that matches none does nothing.
    if (contains(mkey, "openWebUrl")) {
        // The address comes from the page's storage: only a web address goes to the browser.
        auto url = record->gotoUrl();
        if (url && workspace_ && isWebUrl(*url)) (void)workspace_->openURL(*url);
    } else if (contains(mkey, "backspace")) {
        ports_.pasteboardTools->backDelCurrent();
    } else if (contains(mkey, "enter")) {
        ports_.pasteboardTools->enterCurrent();
    } else if (contains(mkey, "translate")) {
        startDictation(link, true);
    }
}

void DataOperate::handleCommand(const uint8_t* f, uint8_t link) {
    const uint8_t code = f[5];
    const int32_t battery = f[3];
    // Only these codes update the stored number from byte 3; for other codes that byte is ignored.
    switch (code) {
        case kKeyVoicePressed: case kKeyVoiceReleased: case kKeyAiPressed: case kKeyAiReleased:
        case kKeyModePressed: case kKeyModeReleased: case kCustomerHeartbeatAnswer:
            addCbcInfo(battery);
            break;
        default:
            break;
    }
    auto record = info();
    switch (code) {
        case kCustomerHeartbeatAnswer:
            velmoraHreatNumber_ = 0;
            break;
        case kKeyVoicePressed:
            if (record->streamType() == kStreamDictation) startDictation(link);
            break;
        case kKeyCustomerVoicePressed:
            if (record->streamType() == kStreamDictation) startDictation(link);
            // Acknowledged even when the stream type kept a dictation from starting.
            velmoraStartVoiceBackData();
            break;
        case kKeyVoiceReleased: case kKeyAiReleased: case kKeyModeReleased: case kKeyTranslateReleased:
            sendEndData();
            break;
        case kKeyCustomerVoiceReleased:
            sendEndData();
            velmoraEndVoiceBackData();
            break;
        case kKeyAiPressed:
            settlePreviousSession();  // a pending end types into the application in front
            beginDictation();
            ports_.appDelegate->showAiViewController();
            // The same order as startDictation, except that the connection and the recording view
            // wait for the timer below. A release before then leaves the dictation without a
            // connection, and sendEndData settles it.
            recordStatus_.store(kRecordStarting);
            startUSBRecord();
            dictationStarts(link);
            clearTranscript();
            addTextToView(std::string());
            ports_.jsParser->aiWordChanged("mac_null");
            // Its connection is asked for only if the key is still down by then.
            aiKeyTimer_ = scheduleAction(kAiKeyDelay, false, &DataOperate::startRecordUnlessEnded);
            break;
        case kKeyScreenshot:
            ports_.pasteboardTools->savePng();
            break;
        case kKeyModePressed:
            modeKey(link);
            break;
        case kKeyTranslatePressed:
            startDictation(link, true);
            break;
        case kKeyMenu1: case kKeyMenu2: case kKeyMenu3: case kKeyMenu4: case kKeyMenu5: case kKeyMenu6:
        case kKeyMenu7: case kKeyMenu8: case kKeyMenu9: case kKeyMenu10: case kKeyMenu11: case kKeyMenu12:
        case kKeyMenu13:
            ports_.appDelegate->showAiViewController();
            ports_.jsParser->MenuJump(code + 1);
            break;
        case kMeetingAudioResumed:
            if (record->streamType() == kStreamMeeting) stopTimer(meetingPauseTimer_);
            break;
        case kMeetingAudioPaused:
            if (record->streamType() == kStreamMeeting) {
                // A repeated pause replaces the running filler, so silence is not sent by two
                // timers at once.
                stopTimer(meetingPauseTimer_);
                meetingPauseTimer_ = scheduleAction(kSilenceFillerInterval, true, &DataOperate::sendPauseDataToServier);
            }
            break;
        default:
            break;
    }
}

}  // namespace mc
