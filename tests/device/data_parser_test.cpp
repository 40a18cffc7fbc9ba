#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "data_operate_fixture.h"
#include "device/DataParser.h"
#include "fake_log.h"
#include "fake_main_loop.h"

namespace mc::test {
namespace {

using namespace std::chrono_literals;

struct Received {
    int32_t kind;
    int32_t length;
    std::vector<uint8_t> bytes;
    bool operator==(const Received&) const = default;
};

// Records what the queue hands over; throws for values whose first byte is 0xEE (a
// runtime_error), 0xEF (out of memory) or 0xE0 (an int, no std::exception).
class RecordingDelegate final : public FileDataDelegate {
public:
    void fileData(int32_t kind, int32_t withLen, std::shared_ptr<const std::vector<uint8_t>> withDate) override {
        std::lock_guard lock(mutex_);
        if (!withDate->empty() && (*withDate)[0] == 0xEE) throw std::runtime_error("cannot handle");
        if (!withDate->empty() && (*withDate)[0] == 0xEF) throw std::bad_alloc();
        if (!withDate->empty() && (*withDate)[0] == 0xE0) throw 7;
        received_.push_back({kind, withLen, *withDate});
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }
    // Waits (at most 10 s) until `count` values arrived and returns them.
    std::vector<Received> await(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return received_.size() >= count; });
        return received_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    std::vector<std::thread::id> threads_;
};

std::vector<uint8_t> value(size_t length, uint8_t fill = 0x01) { return std::vector<uint8_t>(length, fill); }

std::vector<uint8_t> withByte(std::vector<uint8_t> v, size_t at, uint8_t b) {
    v.at(at) = b;
    return v;
}

struct Queue {
    FakeMainLoop loop;
    std::shared_ptr<DataParser> parser = std::make_shared<DataParser>(loop);
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    Queue() {
        parser->setFileDataDelegate(delegate);
        parser->checkPageData();
    }
    void startWorker() { loop.runPending(); }
};

TEST(DataParserThreads, SortsValuesByLengthInArrivalOrder) {
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t kind;  // 0: never reaches the delegate
    };
    const std::vector<Case> cases = {
        {value(0), 0},
        {value(1), 0},
        {value(2), 0},
        {value(3), 2},
        {withByte(value(16), 0, 0x9C), 1},
        {value(16), 1},
        {value(15), 2},
        {value(17), 2},
        {value(127), 2},
        {withByte(value(128), 1, 0x9C), 2},
        {withByte(value(128), 0, 0x9C), 2},
        {withByte(value(128), 2, 0x9C), 3},
        {value(128), 3},
        {value(129), 2},
        {value(300), 2},
    };
    Queue q;
    // Values appended before the worker starts wait for it.
    for (const auto& c : cases) q.parser->addCMDDataToList(c.bytes);
    EXPECT_EQ(q.parser->pageDataList().size(), cases.size());
    q.startWorker();
    std::vector<Received> expected;
    for (const auto& c : cases)
        if (c.kind) expected.push_back({c.kind, static_cast<int32_t>(c.bytes.size()), c.bytes});
    EXPECT_EQ(q.delegate->await(expected.size()), expected);
    for (auto id : q.delegate->threads()) EXPECT_NE(id, std::this_thread::get_id()) << "handled on the worker";
}

TEST(DataParserThreads, ThreeValuesKeepTheirOrderAndLengths) {
    Queue q;
    q.startWorker();
    q.parser->addCMDDataToList(value(16, 0xA1));
    q.parser->addCMDDataToList(value(128, 0xA2));
    q.parser->addCMDDataToList(value(20, 0xA3));
    auto got = q.delegate->await(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Received{1, 16, value(16, 0xA1)}));
    EXPECT_EQ(got[1], (Received{3, 128, value(128, 0xA2)}));
    EXPECT_EQ(got[2], (Received{2, 20, value(20, 0xA3)}));
}

TEST(DataParserThreads, ThrowingDelegateLosesOnlyThatValue) {
    Queue q;
    q.startWorker();
    q.parser->addCMDDataToList(value(16, 0xEE));
    q.parser->addCMDDataToList(value(16, 0x02));
    q.parser->addCMDDataToList(value(128, 0xEE));
    q.parser->addCMDDataToList(value(5, 0x03));
    auto got = q.delegate->await(2);
    EXPECT_EQ(got, (std::vector<Received>{{1, 16, value(16, 0x02)}, {2, 5, value(5, 0x03)}}));
    EXPECT_TRUE(q.parser->isRunCheckData());
}

// A value whose handler throws leaves one warning that says what was thrown; the next value
// still arrives.
TEST(DataParserThreads, ThrowingDelegateLeavesOneWarningWithTheReason) {
    struct Case {
        const char* name;
        uint8_t first;
        const char* reason;
    };
    for (const Case c : {Case{"a runtime_error", 0xEE, "cannot handle"}, Case{"out of memory", 0xEF, "bad_alloc"},
                         Case{"not a std::exception", 0xE0, "other than a std::exception"}}) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        Queue q;
        q.startWorker();
        q.parser->addCMDDataToList(value(16, c.first));
        q.parser->addCMDDataToList(value(16, 0x02));
        EXPECT_EQ(q.delegate->await(1), (std::vector<Received>{{1, 16, value(16, 0x02)}}));
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.warnings("a value from the mouse was dropped"), 1u);
        EXPECT_EQ(log.warnings(c.reason), 1u);
    }
}

// A value too short to be sorted (fewer than 3 bytes) is dropped with one debug line that gives
// its length; more short values in the same run of the queue add none, and the values after them
// arrive. A new run of the queue says it again.
TEST(DataParserThreads, AShortValueIsDroppedWithOneDebugLinePerRun) {
    const std::string line =
        "a value from the mouse was dropped: it has 2 bytes, fewer than the 3 a value has (further short values "
        "of this run are dropped without a line)";
    CapturingLog log;
    Queue q;
    q.startWorker();
    for (size_t length : {size_t{2}, size_t{0}, size_t{1}, size_t{2}}) q.parser->addCMDDataToList(value(length));
    q.parser->addCMDDataToList(value(16, 0x02));
    EXPECT_EQ(q.delegate->await(1), (std::vector<Received>{{1, 16, value(16, 0x02)}}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], std::pair(log::Level::Debug, line));

    q.parser->checkPageData();
    q.parser->addCMDDataToList(value(2));
    q.parser->addCMDDataToList(value(16, 0x03));
    EXPECT_EQ(q.delegate->await(2).size(), 2u);
    EXPECT_EQ(log.count(log::Level::Debug, line), 2u);
}

TEST(DataParserThreads, ValuesFromManyAppendsArriveOnceEach) {
    Queue q;
    q.startWorker();
    constexpr int kValues = 2000;
    for (int i = 0; i < kValues; ++i) q.parser->addCMDDataToList({7, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    auto got = q.delegate->await(kValues);
    ASSERT_EQ(got.size(), static_cast<size_t>(kValues));
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i].bytes[1] | got[i].bytes[2] << 8, i);
}

TEST(DataParser, WorkerStartsOnlyOnTheNextTurnOfTheMainLoop) {
    Queue q;
    q.parser->addCMDDataToList(value(16));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(q.parser->pageDataList().size(), 1u) << "nobody took the value before the loop turned";
    EXPECT_TRUE(q.parser->fileDataList().empty());
    q.parser->pareHostoryData(value(16));
    q.parser->pareFileData(value(16));
    EXPECT_EQ(q.parser->pageDataList().size(), 1u);
}

// ---- the audio sink fed from three threads ----

size_t sentCount(FakeDevicePorts& fakes) { return fakes.speech->sent().size(); }

TEST(SessionAudioThreads, WorkerCaptureAndMainThreadFeedTheSinkAtOnce) {
    ControllerRig rig;
    rig.fakes.sbc->slow = true;
    auto& parser = DataParser::shareInfo();
    constexpr int kRounds = 200;

    // The capture thread.
    std::atomic<bool> go{false};
    std::thread capture([&] {
        while (!go.load()) std::this_thread::yield();
        std::vector<uint8_t> pcm(640, 0x11);
        for (int i = 0; i < kRounds; ++i) rig.op->kqzAQRecorder(nullptr, pcm.data(), static_cast<int64_t>(pcm.size()), 0);
    });
    go = true;
    // The main thread: BLE values into the worker, USB audio into the dispatcher, and a
    // dictation start now and then, which resets the session status.
    std::vector<uint8_t> sbcReport(34, 0);
    sbcReport[1] = 0x9C;
    for (int i = 0; i < kRounds; ++i) {
        parser.addCMDDataToList(value(128, 0x05));                   // an ADPCM block: 1 chunk
        parser.addCMDDataToList(withByte(value(64, 0x9C), 0, 0x9C));  // SBC data: 2 chunks
        rig.frame(sbcReport);                                         // SBC over USB: 1 chunk
        if (i % 50 == 0) rig.op->setRecordStatus(0);
        rig.fp.loop.runPending();
    }
    capture.join();
    const size_t expected = kRounds * (1 + 2 + 1) + kRounds;
    for (int i = 0; i < 10000 && sentCount(rig.fakes) < expected; ++i) {
        rig.fp.loop.runPending();
        std::this_thread::sleep_for(1ms);
    }
    rig.fp.loop.runPending();
    auto sent = rig.fakes.speech->sent();
    EXPECT_EQ(sent.size(), expected);
    EXPECT_EQ(rig.fakes.sbc->overlaps.load(), 0) << "two SBC decodes overlapped";
    size_t zeros = 0;
    for (const auto& chunk : sent) {
        EXPECT_TRUE(chunk.status == 0 || chunk.status == 1);
        zeros += chunk.status == 0;
    }
    EXPECT_GE(zeros, 1u);
    EXPECT_EQ(rig.op->recordStatus(), 1);
}

TEST(SessionAudioThreads, ReleaseOnTheMainThreadStopsEveryAudioSource) {
    ControllerRig rig;
    rig.op->idrReaderOpened(0xABC8);
    auto& parser = DataParser::shareInfo();
    rig.op->setRecordStatus(1);
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        std::vector<uint8_t> pcm(320, 0x22);
        while (!stop.load()) rig.op->kqzAQRecorder(nullptr, pcm.data(), static_cast<int64_t>(pcm.size()), 0);
    });
    for (int i = 0; i < 50; ++i) parser.addCMDDataToList(value(128, 0x05));
    std::this_thread::sleep_for(5ms);
    rig.op->sendEndData();
    const size_t atRelease = sentCount(rig.fakes);
    for (int i = 0; i < 50; ++i) parser.addCMDDataToList(value(128, 0x05));
    std::this_thread::sleep_for(20ms);
    stop = true;
    capture.join();
    rig.fp.loop.runPending();
    auto sent = rig.fakes.speech->sent();
    // At most the chunks that were already past the status test when it changed follow.
    size_t late = 0;
    for (size_t i = atRelease; i < sent.size(); ++i) late += sent[i].status != 2;
    EXPECT_LE(late, 2u);
    EXPECT_EQ(rig.op->recordStatus(), 2);
    EXPECT_TRUE(rig.fakes.log.contains("recorder.stop"));
}

}  // namespace
}  // namespace mc::test
