#pragma once
// The session controller: one process-wide object between the two links to the mouse and the
// rest of the system.
//
//  - frames (DataOperate_frames.cpp): the dispatcher of every device frame (audio segments,
//    SBC frames, serial frames, command frames) and the battery level;
//  - links (DataOperate_links.cpp): creation, command frames and their two output paths
//    (BLE write queue while the BLE link is up, otherwise the USB output queue: frames at least
//    a second apart, its tick running only while frames wait), heartbeats, the serial request,
//    link events, the microphone start and stop;
//  - sessions (DataOperate_sessions.cpp): the audio sink, dictation, translation and meeting
//    sessions and the transcript.
//
// Threads: everything runs on the main thread except the audio path. The audio sink
// (kqzAQRecorder) is called from the BLE receive worker, the microphone's capture thread and
// the main thread at once; fileData from the worker and the main thread. The session status
// is atomic, and the end frame of a release goes out after every chunk that read the status
// before it: at once when no chunk is being handed over, else from the audio thread whose
// hand-over ends last (the main thread never waits for one). SBC decoding, and the start of each
// new SBC stream, is serialised by one lock; what the audio path needs of the main thread
// (stopping the silence filler, stopping the microphone, dispatching a 16-byte BLE frame) is
// posted there without waiting.
//
// A speech connection lives only as long as its session can send audio: the release of the
// voice key tells the speech client that no more audio comes (no reconnect from then on), and a
// link going down ends the dictation it carried as the release would, and that dictation's
// connection within a second. Each dictation and each meeting decodes its SBC from a clean
// decoder.
//
// The one-shot timers of a session (the dictation's end 0.1 s after its final text, the
// translation's hide, a meeting's close 1 s after its stop, the AI key's delayed start) are kept,
// and a session that starts while one is pending settles it first (settlePreviousSession): none
// of them ever acts on the next session.
//
// Every dictation is one record (Dictation) from its key's press until its text is typed or it
// is given up: its own number, which the speech client puts on each reply of its connection and
// on its give-up, its own transcript (speech/DictationTranscript: the replies merged into the
// text the overlay shows while it is current, and the text typed or translated), and its own
// mode (typed or translated), taken at the press. Texts go out in press order: a dictation's text
// waits until every dictation pressed before it is settled (its final text handed on, or given
// up by the speech client, which says why in one warning and never waits longer than the
// result deadline); the next one goes on at once. Any number of dictations may wait at once.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "device/DeviceDelegate.h"
#include "device/FileDataDelegate.h"
#include "device/IAppDelegate.h"
#include "device/IDataOperate.h"
#include "device/IJsParser.h"
#include "device/IJsonTriggerParser.h"
#include "device/IKVHIDDevice.h"
#include "platform/notification_center.h"
#include "speech/DictationTranscript.h"
#include "speech/IAdpcmTools.h"
#include "speech/IKQZVADAQRecorder.h"
#include "speech/INQSocketManager.h"
#include "speech/IPasteboardTools.h"
#include "speech/IRecordingView.h"
#include "speech/ISBCStreamDecoder.h"
#include "speech/KQZAQRecorderDelegate.h"
#include "speech/RecordDataDelegate.h"

namespace mc {

class DataApplication;
class DataParser;
class DeviceInfo;
class iflyResponseData;
class MainLoop;
class SendBleDataOperate;
class Services;
class Timer;
class Workspace;
class WZQAudioStreamPlayer;

class DataOperate final : public FileDataDelegate,
                          public RecordDataDelegate,
                          public DeviceDelegate,
                          public KQZAQRecorderDelegate,
                          public IDataOperate,
                          public std::enable_shared_from_this<DataOperate> {
    struct Key {};

public:
    // Command codes sent to the mouse.
    static constexpr uint8_t kCmdSerialRequest = 0x26;
    static constexpr uint8_t kCmdResolution = 0x22;
    static constexpr uint8_t kCmdHeartbeat = 0x41;
    static constexpr uint8_t kCmdCustomerHeartbeat = 0xA0;
    static constexpr uint8_t kCmdVoiceStartAck = 0x93;
    static constexpr uint8_t kCmdVoiceEndAck = 0x94;
    static constexpr uint8_t kCmdVoiceErrorAck = 0x61;
    static constexpr uint8_t kCmdMeetingStart = 0x2A;
    static constexpr uint8_t kCmdMeetingPause = 0x52;
    static constexpr uint8_t kCmdMeetingContinue = 0x51;
    static constexpr uint8_t kCmdMeetingStop = 0x2B;
    // Codes the mouse sends (byte 5 of a command frame). A key that starts a dictation ends it
    // with its release code.
    enum KeyCode : uint8_t {
        kKeyVoicePressed = 0x21,
        kKeyVoiceReleased = 0x22,
        kKeyAiPressed = 0x23,
        kKeyAiReleased = 0x24,
        kKeyScreenshot = 0x25,
        kKeyModePressed = 0x27,
        kKeyModeReleased = 0x28,
        kKeyTranslatePressed = 0x2A,
        kKeyTranslateReleased = 0x2B,
        kMeetingAudioResumed = 0x51,
        kMeetingAudioPaused = 0x52,
        kKeyCustomerVoicePressed = 0x53,
        kKeyCustomerVoiceReleased = 0x54,
        kCustomerHeartbeatAnswer = 0x55,
        // The menu keys: each opens the page's menu entry numbered by its code plus one.
        kKeyMenu1 = 0x31, kKeyMenu2 = 0x41, kKeyMenu3 = 0x43, kKeyMenu4 = 0x45, kKeyMenu5 = 0x47,
        kKeyMenu6 = 0x49, kKeyMenu7 = 0x4B, kKeyMenu8 = 0x4D, kKeyMenu9 = 0x4F, kKeyMenu10 = 0x57,
        kKeyMenu11 = 0x59, kKeyMenu12 = 0x5B, kKeyMenu13 = 0x5D,
    };
    // Marker bytes of the device frames.
    static constexpr uint8_t kFrameSegmentMarker = 0x0A;  // byte 0 of audio segments and serial frames
    static constexpr uint8_t kFrameSbcMarker = 0x9C;      // byte 1 of an SBC frame
    static constexpr uint8_t kFrameCommandMarker = 0x99;  // byte 2 of a command frame
    static constexpr int32_t kLastAudioSegment = 3;       // segments 0 to 3 make one ADPCM block
    // The session status (recordStatus), also the status of the audio frames sent for it.
    enum RecordStatus : int32_t {
        kRecordStarting = 0,   // the next chunk is the first of a dictation
        kRecordStreaming = 1,  // chunks go out as they come
        kRecordEnding = 2,     // the key was released: chunks are dropped, the end frame sent
    };
    // meetingStatus_ of no meeting, and of a meeting from its start to the close of its connection.
    static constexpr int32_t kMeetingNone = 0;
    static constexpr int32_t kMeetingRunning = 1;
    // The customer heartbeat that goes unanswered this many times takes both links down.
    static constexpr int32_t kCustomerHeartbeatMisses = 3;
    // The receiver whose voice comes from the system's default audio input.
    static constexpr int32_t kMicrophoneVendorId = 0xABC8;
    // The frame type of idrData: the link a frame came over.
    static constexpr int32_t kFrameFromBle = 1;
    static constexpr int32_t kFrameFromUsb = 2;
    // Timer periods, seconds; kUsbOutputInterval is the least spacing of two USB output frames.
    static constexpr double kUsbOutputInterval = 1.0;
    static constexpr double kHeartbeatInterval = 40.0;
    static constexpr double kCustomerHeartbeatInterval = 1800.0;
    static constexpr double kSerialRequestInterval = 2.0;
    static constexpr double kMeetingHeartbeatInterval = 30.0;
    static constexpr double kSilenceFillerInterval = 0.1;
    static constexpr double kAiKeyDelay = 0.5;
    static constexpr double kFinalResultDelay = 0.1;
    static constexpr double kPauseToFillerDelay = 3.0;
    static constexpr double kMeetingCloseDelay = 1.0;
    // From a link loss that ended a dictation to the close of its connection: the time its final
    // text has to come.
    static constexpr double kLinkLossCloseDelay = 0.5;
    // One silence filler chunk: 100 ms at 16 kHz, mono, 16-bit.
    static constexpr size_t kSilenceChunkBytes = 3200;
    // Samples per decoded ADPCM block.
    static constexpr int32_t kAdpcmBlockSamples = 248;

    // What the controller drives, each through one call. None is owned: each must outlive the
    // controller (the composition makes them before it and destroys them after it).
    struct Collaborators {
        DataParser* receiveQueue = nullptr;         // the BLE receive queue; hands its values here
        SendBleDataOperate* bleWriteQueue = nullptr;  // command frames while the BLE link is up
        INQSocketManager* socketManager = nullptr;
        IRecordingView* recordingView = nullptr;
        IPasteboardTools* pasteboardTools = nullptr;
        IAdpcmTools* adpcmTools = nullptr;
        ISBCStreamDecoder* sbcDecoder = nullptr;
        IKQZVADAQRecorder* recorder = nullptr;
        IJsParser* jsParser = nullptr;
        IAppDelegate* appDelegate = nullptr;
        IJsonTriggerParser* triggerParser = nullptr;
        // Makes the USB link, which the controller owns; called once, at creation.
        std::function<std::shared_ptr<IKVHIDDevice>()> makeHidDevice;
    };

    // The controller made for the installed Services (the composition's); throws
    // std::logic_error when none was made.
    static DataOperate& shareInfo();
    // The controller made for `services`; throws std::logic_error when none was made.
    static DataOperate& shareInfo(Services& services);
    // Makes a controller and runs its creation steps: becomes the delegate of the BLE receive
    // queue, the speech client, a new USB link and the recorder; observes the BLE link's
    // notifications; prepares the SBC decoder; makes the USB output queue. Every collaborator
    // must be given.
    static std::shared_ptr<DataOperate> create(Services& services, Collaborators collaborators);

    DataOperate(Key, Services& services, Collaborators collaborators);
    ~DataOperate() override;
    DataOperate(const DataOperate&) = delete;
    DataOperate& operator=(const DataOperate&) = delete;

    // ---- frames ----
    // One frame from the mouse (USB input report, or a 16-byte BLE value). Main thread.
    void idrData(int32_t type, int32_t withLen, const uint8_t* withDate) override;
    // Stores the battery level and reports the status to the page.
    void addCbcInfo(int32_t cbcNumber);

    // ---- command frames, heartbeats, links ----
    void writeDataToDevice(const uint8_t* data, int32_t withSize);
    void heartData();
    void startHeartTimer();
    void velmoraheartData();
    void velmoraStartVoiceBackData();
    void velmoraEndVoiceBackData();
    void velmoraErrorVoiceBackData();
    void getSnCode();
    void writeSnCode();
    void writeDPIToDevice() override;
    void sendDataTimer();
    void startUSBRecord();
    void stopUSBRecord();
    void connectDeviceSuccess(const Notification* notification = nullptr);
    void connectDeviceFail(const Notification* notification = nullptr);
    void idrReaderOpened(uint32_t vendorId) override;
    void idrReaderClosed(uint32_t vendorId) override;
    std::shared_ptr<WZQAudioStreamPlayer> streamPlayer() const { return streamPlayer_; }
    void setStreamPlayer(std::shared_ptr<WZQAudioStreamPlayer> streamPlayer) { streamPlayer_ = std::move(streamPlayer); }

    // ---- sessions ----
    void startRecord();
    void endRecord();
    void recordEndWordEnd();
    void recordWordEnd();
    void addTextToView(const std::string& text);
    // What the overlay shows. The text a dictation types comes from its transcript.
    std::string getTextFromView();
    void pasteboardWord(const std::string& text) override;
    void fileData(int32_t kind, int32_t withLen, std::shared_ptr<const std::vector<uint8_t>> withDate) override;
    void kqzAQRecorder(KQZVADAQRecorder* recorder, const uint8_t* didRecivedBuffer, int64_t length,
                       int32_t withStatus) override;
    void kqzAQRecorderFinish(KQZVADAQRecorder* recorder, const std::optional<RecorderError>& finishWithError) override;
    // A reply of the current dictation (the overlay's), merged into its transcript.
    void recordData(const std::shared_ptr<iflyResponseData>& data) override;
    // A reply of dictation `dictation`: the current one's as above; an earlier one's (its
    // connection stayed open after the next dictation started) is merged into that dictation's
    // own transcript, never into the overlay, and its final text goes out in press order. A
    // reply of a dictation already settled is dropped.
    void recordData(uint64_t dictation, const std::shared_ptr<iflyResponseData>& data) override;
    // The speech client gave dictation `dictation` up: it is settled without (more) text, and the
    // dictations after it go on.
    void dictationGaveUp(uint64_t dictation) override;
    // The number of dictations pressed and not yet settled or typed (press order).
    size_t dictationsUnderway() const { return dictations_.size(); }
    void recordLongData(const std::string& text) override;
    void recordTlData(const std::string& text) override;
    void connectNQSocket(bool connected) override;
    void startMeeting() override;
    void pauseMeeting() override;
    void continueMeeting() override;
    void stopMeeting() override;
    void changeToServerData();
    void closeSocketMeeting();
    void sendEndData();
    void sendPauseDataToServier();

    // ---- state ----
    int32_t recordStatus() const { return recordStatus_.load(); }
    void setRecordStatus(int32_t status) { recordStatus_.store(status); }
    // 1 from startMeeting until the meeting's connection is closed (closeSocketMeeting), else 0.
    int32_t meetingStatus() const { return meetingStatus_; }
    // The pieces of the transcript the overlay shows (see shownTranscript).
    const DictationTranscript::Pieces& iFlyTextArray() const { return shownTranscript().pieces(); }
    const std::deque<std::vector<uint8_t>>& allSendDataList() const { return allSendDataList_; }
    int32_t velmoraHreatNumber() const { return velmoraHreatNumber_; }
    int32_t snCodeM2() const { return snCodeM2_; }
    const std::vector<uint8_t>& tpcmData() const { return tpcmData_; }
    int32_t curAudioState() const { return curAudioState_; }
    const std::shared_ptr<IKVHIDDevice>& hidDevice() const { return hidDevice_; }
    const std::shared_ptr<Timer>& meetingTimer() const { return meetingTimer_; }
    const std::shared_ptr<Timer>& velmoraTimer() const { return velmoraTimer_; }
    const std::shared_ptr<Timer>& allTimer() const { return allTimer_; }
    const std::shared_ptr<Timer>& meetingPauseTimer() const { return meetingPauseTimer_; }
    const std::shared_ptr<Timer>& snTimer() const { return snTimer_; }

private:
    using Action = void (DataOperate::*)();

    void runCreation();
    std::shared_ptr<DeviceInfo> info() const;
    // A timer on the main loop whose action is a member; it does nothing once the controller
    // is gone.
    std::shared_ptr<Timer> scheduleAction(double interval, bool repeats, Action action);
    void postAction(Action action);
    void sendCommand(uint8_t code, uint8_t argument = 0);
    static void stopTimer(std::shared_ptr<Timer>& timer);
    // Hands the oldest frame of the USB output queue to the USB link.
    void usbOutputTick();
    // The next USB output tick: on the next turn of the loop, or kUsbOutputInterval after the
    // last write, whichever is later.
    void scheduleUsbTick();
    // The USB link reported down, as the receiver's closing and the silent mouse do it.
    void usbLinkDown();

    // frames
    bool handleAudioSegment(const uint8_t* frame);
    void assembleSerial(const uint8_t* frame);
    void decideEdition(const std::string& chunkHex);
    // `link`: the link the frame came over (kLinkBle, kLinkUsb, or 0 when unknown).
    void handleCommand(const uint8_t* frame, uint8_t link);
    // translate: the dictation goes to the page's translation (set once the one before is settled).
    void startDictation(uint8_t link, bool translate = false);
    void modeKey(uint8_t link);
    static uint8_t linkOfFrame(int32_t frameType);

    // sessions
    // The links a running dictation uses: the one its key came over, and the receiver whose
    // microphone records it. Main thread.
    static constexpr uint8_t kLinkBle = 1;
    static constexpr uint8_t kLinkUsb = 2;
    void dictationStarts(uint8_t link);
    // A link went down: the dictation that used it ends as at the key's release (its connection
    // closed kLinkLossCloseDelay later); the overlay is hidden in any case; nothing of the stream
    // that was under way is decoded into the next one.
    void linkWentDown(uint8_t link);
    void closeInterruptedSession();
    // The AI key's delayed start: startRecord, unless the dictation ended meanwhile.
    void startRecordUnlessEnded();
    // The SBC decoder starts a new stream (under the decoder's lock).
    void startNewSbcStream();
    // The end of one hand-over of the audio sink (see handingOver_).
    void endHandOver();
    void resetSegmentAssembly();
    // Empties the transcript the overlay shows.
    void clearTranscript();
    void stopSilenceFiller();
    // A new session (dictation, AI key, meeting) starts: what the previous one still had
    // pending is done now or dropped, so that none of its timers acts on the new one. A pending
    // dictation end types its text now, a pending translation hide and a pending meeting close
    // run now, the AI key's pending start is dropped. A dictation whose key is up and whose final
    // text has not come keeps its transcript apart; its connection stays open for that text.
    void settlePreviousSession();
    // One press of a dictation key, from key down to its typed text or its give-up.
    struct Dictation {
        uint64_t id = 0;
        bool translates = false;  // its final text goes to the page's translation
        bool asked = false;       // its connection has been asked for
        bool ended = false;       // its key is up
        bool finalCame = false;   // its final text has come (its end is typed or under way)
        bool settled = false;     // nothing more comes for it
        bool handedOn = false;    // some text of it went out
        // Its replies merged; while it is current, the overlay shows its text.
        DictationTranscript transcript;
        // Texts ready to go out (translate or type) while a dictation before it is not settled.
        std::vector<std::pair<std::string, bool>> waiting;
    };
    // A new dictation starts (after settlePreviousSession): its record becomes the current one,
    // and takes over the transcript of replies that came while none was current.
    void beginDictation();
    // The current dictation's record, made now when there is none (a reply without a press).
    Dictation& currentDictation();
    // The transcript the overlay shows: the current dictation's, or, while none is current
    // (before the first press, from a meeting's start), looseTranscript_.
    DictationTranscript& shownTranscript() { return current_ ? current_->transcript : looseTranscript_; }
    const DictationTranscript& shownTranscript() const { return current_ ? current_->transcript : looseTranscript_; }
    // The record of dictation `id` still under way, or null.
    std::shared_ptr<Dictation> dictationNumbered(uint64_t id) const;
    // Hands a text of `dictation` on (typed, or translated when `translate`) in press order:
    // now when every dictation before it is settled, else when they are.
    void handOn(Dictation& dictation, const std::string& text, bool translate);
    // The dictation gets nothing more; those after it go on.
    void settle(Dictation& dictation);
    // Hands on the waiting texts of the dictations at the head of the press order, and forgets
    // the settled ones there.
    void pumpDictations();

    MainLoop& loop_;
    NotificationCenter& notifications_;
    Workspace* workspace_;
    DataApplication& application_;
    std::string serialKey_;
    Collaborators ports_;

    std::shared_ptr<IKVHIDDevice> hidDevice_;
    IKQZVADAQRecorder* hidRecorder_ = nullptr;
    std::atomic<int32_t> recordStatus_{0};
    // The audio sink calls between reading recordStatus_ and handing their chunk over (the low
    // bits), and kEndFramePending while a release waits for them to send its end frame.
    static constexpr uint32_t kEndFramePending = 0x80000000u;
    std::atomic<uint32_t> handingOver_{0};
    // Sends the end frame when a release is pending and no hand-over is under way; of all the
    // threads that call it, one sends it.
    void sendEndFrameIfDue();
    int32_t meetingStatus_ = 0;
    uint8_t dictationLinks_ = 0;  // see dictationStarts
    std::shared_ptr<Timer> linkLossCloseTimer_;
    // The one-shot timers of a session, kept so that the next session's start settles them:
    // the dictation end (recordEndWordEnd, also for the second service), the translation hide
    // (endRecord), the meeting close (closeSocketMeeting) and the AI key's delayed start. A timer
    // that has fired is no longer valid, so it counts as pending no more.
    std::shared_ptr<Timer> dictationEndTimer_;
    std::shared_ptr<Timer> translationHideTimer_;
    std::shared_ptr<Timer> meetingCloseTimer_;
    std::shared_ptr<Timer> aiKeyTimer_;
    // The dictations not yet settled or typed, in press order, and the current one (the
    // overlay's; kept after it settles until the next one starts). Main thread.
    std::deque<std::shared_ptr<Dictation>> dictations_;
    std::shared_ptr<Dictation> current_;
    uint64_t dictationCount_ = 0;  // dictations numbered so far
    // The transcript while no dictation is current: the replies that came meanwhile, after
    // what the previous dictation showed unless it was set aside (the overlay keeps showing
    // it). Empty while a dictation is current: the record made next takes it over.
    DictationTranscript looseTranscript_;
    std::deque<std::vector<uint8_t>> allSendDataList_;
    // The USB output tick, only while frames wait: one-shot, due when the next frame may leave
    // (a repeating timer keeps its period from the loop pass, so a late tick would be followed by
    // an early one), or posted for the next turn of the loop (usbTickPosted_).
    std::shared_ptr<Timer> timer_;
    bool usbTickPosted_ = false;
    // Main loop time of the last write to the USB link.
    std::optional<double> lastUsbWriteAt_;
    std::shared_ptr<Timer> meetingTimer_;
    std::shared_ptr<Timer> velmoraTimer_;
    std::shared_ptr<Timer> allTimer_;
    int32_t velmoraHreatNumber_ = 0;
    // The vendor ID of the receiver the USB link holds open (0: none); kept while the silent
    // mouse has the link reported down, so its next USB frame brings back the same receiver.
    uint32_t openReceiverVid_ = 0;
    std::shared_ptr<Timer> meetingPauseTimer_;
    std::vector<std::shared_ptr<Timer>> pendingFillerStarts_;
    std::shared_ptr<Timer> snTimer_;
    int32_t snCodeM2_ = 0;
    std::vector<uint8_t> tpcmData_;
    int32_t curAudioState_ = 0;
    std::shared_ptr<WZQAudioStreamPlayer> streamPlayer_;

    std::mutex sbcMutex_;
    std::vector<NotificationCenter::Token> observers_;
};

}  // namespace mc
