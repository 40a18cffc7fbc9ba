#pragma once
// The BLE receive queue. The BLE link appends every value the mouse notifies; one worker
// thread takes them out in arrival order, one at a time, sorts each by its length and hands it
// to the FileDataDelegate (kind 1: a 16-byte device frame; kind 2: SBC data; kind 3: a 128-byte
// IMA ADPCM block). The delegate's handling (decoding and sending audio) runs on the worker.
//
// The worker sleeps on a condition variable while the queue is empty and is woken by each
// append, so an idle queue costs no CPU.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/FileDataDelegate.h"
#include "platform/log.h"

namespace mc {

class MainLoop;
class Services;

class DataParser : public std::enable_shared_from_this<DataParser> {
public:
    using Value = std::shared_ptr<const std::vector<uint8_t>>;
    // The lengths that sort a value: a device frame, and an audio value (SBC when one of its
    // first two bytes is the SBC marker, else an ADPCM block); any other length is SBC data.
    static constexpr size_t kFrameBytes = 16;
    static constexpr size_t kAudioValueBytes = 128;
    static constexpr uint8_t kSbcMarker = 0x9C;

    explicit DataParser(MainLoop& loop);
    // Stops and joins the worker (the process keeps it to the end; a test's Services does not).
    ~DataParser();
    DataParser(const DataParser&) = delete;
    DataParser& operator=(const DataParser&) = delete;

    // The one instance of the installed Services; the first call runs checkPageData().
    static DataParser& shareInfo();
    // The receive queue of `services`.
    static DataParser& shareInfo(Services& services);

    // Sets the run flag, installs an empty queue and asks the main loop to start the worker.
    void checkPageData();
    // The worker's body: waits for values and handles them one at a time until stopped.
    void backPageDataTimer();
    // Takes at most one value from the queue and handles it; a failure thrown while doing so
    // loses that value only, with a warning that names it.
    void parseData();
    // Appends a copy of one notified value. Main thread.
    void addCMDDataToList(const std::vector<uint8_t>& data);
    // Sorts one value by its length and hands it to the delegate.
    void dataParserFromBle(const Value& data);
    // History and file values are accepted and dropped.
    void pareHostoryData(const std::vector<uint8_t>& data);
    void pareFileData(const std::vector<uint8_t>& data);

    void setFileDataDelegate(std::shared_ptr<FileDataDelegate> delegate);
    std::shared_ptr<FileDataDelegate> fileDataDelegate() const;
    bool isRunCheckData() const;
    // Copies of the lists: the waiting values, and a list that nothing fills.
    std::vector<Value> pageDataList() const;
    std::vector<Value> fileDataList() const;

    // Ends the worker for good, after the value it is handling; values appended later wait
    // unhandled. Waits for the worker (never for I/O: a hand-over does not wait). For the end of
    // the process, before what the worker calls goes away.
    void stopWorker();

private:

    MainLoop& loop_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Value> pageDataList_;
    std::vector<Value> fileDataList_;
    std::shared_ptr<FileDataDelegate> fileDataDelegate_;
    bool isRunCheckData_ = false;
    bool stopping_ = false;
    std::thread worker_;
    log::Once shortValueLog_;  // values too short to sort: said once per run of the queue
};

}  // namespace mc
