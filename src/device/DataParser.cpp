#include "device/DataParser.h"

#include <exception>

#include "platform/log.h"
#include "platform/main_loop.h"
#include "platform/services.h"

namespace mc {

namespace {
// A value shorter than this is no frame and no audio: it is dropped.
constexpr size_t kShortestValueBytes = 3;
}  // namespace

DataParser::DataParser(MainLoop& loop) : loop_(loop) {}

DataParser::~DataParser() { stopWorker(); }

void DataParser::stopWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        isRunCheckData_ = false;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
}

DataParser& DataParser::shareInfo() { return shareInfo(Services::installed()); }

DataParser& DataParser::shareInfo(Services& services) {
    return services.get<DataParser>([](Services& s) {
        auto parser = std::make_shared<DataParser>(s.mainLoop());
        parser->checkPageData();
        return parser;
    });
}

void DataParser::checkPageData() {
    {
        std::lock_guard lock(mutex_);
        isRunCheckData_ = true;
        pageDataList_.clear();
    }
    shortValueLog_.reset();
    // The worker starts on the next turn of the main loop, after the current pass (start-up).
    std::weak_ptr<DataParser> weak = weak_from_this();
    loop_.post([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->worker_.joinable() || self->stopping_) return;
        self->worker_ = std::thread([raw = self.get()] { raw->backPageDataTimer(); });
    });
}

void DataParser::backPageDataTimer() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!isRunCheckData_) return;
            wake_.wait(lock, [this] { return !isRunCheckData_ || !pageDataList_.empty(); });
            if (!isRunCheckData_) return;
        }
        parseData();
    }
}

void DataParser::parseData() {
    try {
        Value value;
        {
            std::lock_guard lock(mutex_);
            if (pageDataList_.empty()) return;
            value = std::move(pageDataList_.front());
            pageDataList_.pop_front();
        }
        if (value && value->size() >= kShortestValueBytes) dataParserFromBle(value);
        else if (shortValueLog_.first())
            log::debug("a value from the mouse was dropped: it has %zu bytes, fewer than the %zu a value has (further "
                       "short values of this run are dropped without a line)",
                       value ? value->size() : size_t{0}, kShortestValueBytes);
    } catch (const std::exception& e) {
        // Out of memory, or a fault in the handler: the value is lost and the worker goes on with
        // the next one.
        log::warning("a value from the mouse was dropped: handling it failed: %s", e.what());
    } catch (...) {
        // Not a std::exception: a fault in the handler all the same; the worker goes on.
        log::warning("a value from the mouse was dropped: handling it threw something other than a std::exception");
    }
}

void DataParser::addCMDDataToList(const std::vector<uint8_t>& data) {
    auto copy = std::make_shared<const std::vector<uint8_t>>(data);
    {
        std::lock_guard lock(mutex_);
        pageDataList_.push_back(std::move(copy));
    }
    wake_.notify_one();
}

void DataParser::dataParserFromBle(const Value& data) {
    if (!data || data->empty()) return;
    const auto& bytes = *data;
    int32_t kind;
    if (bytes.size() == kFrameBytes) kind = kFileDataFrame;
    else if (bytes.size() == kAudioValueBytes)
        kind = (bytes[0] == kSbcMarker || bytes[1] == kSbcMarker) ? kFileDataSbc : kFileDataAdpcm;
    else kind = kFileDataSbc;
    auto delegate = fileDataDelegate();
    if (delegate) delegate->fileData(kind, static_cast<int32_t>(bytes.size()), data);
}

void DataParser::pareHostoryData(const std::vector<uint8_t>&) {}
void DataParser::pareFileData(const std::vector<uint8_t>&) {}

void DataParser::setFileDataDelegate(std::shared_ptr<FileDataDelegate> delegate) {
    std::lock_guard lock(mutex_);
    fileDataDelegate_ = std::move(delegate);
}

std::shared_ptr<FileDataDelegate> DataParser::fileDataDelegate() const {
    std::lock_guard lock(mutex_);
    return fileDataDelegate_;
}

bool DataParser::isRunCheckData() const {
    std::lock_guard lock(mutex_);
    return isRunCheckData_;
}

std::vector<DataParser::Value> DataParser::pageDataList() const {
    std::lock_guard lock(mutex_);
    return {pageDataList_.begin(), pageDataList_.end()};
}

std::vector<DataParser::Value> DataParser::fileDataList() const {
    std::lock_guard lock(mutex_);
    return fileDataList_;
}

}  // namespace mc
