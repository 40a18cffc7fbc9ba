#include "platform/linux/hidraw_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/hid_report_descriptor.h"
#include "platform/log.h"

namespace mc {

namespace {

int32_t statusOf(int error) {
    switch (error) {
        case EACCES:
        case EPERM: return hidStatus::notPrivileged;
        case ENOENT:
        case ENODEV:
        case ENXIO: return hidStatus::noDevice;
        case EBUSY: return hidStatus::exclusiveAccess;
        case EINVAL: return hidStatus::badArgument;
        default: return hidStatus::error;
    }
}

class HidrawDevice final : public HidDevice {
public:
    HidrawDevice(std::string syspath, std::string node, GMainContext* context)
        : syspath_(std::move(syspath)), node_(std::move(node)), context_(g_main_context_ref(context)) {}
    ~HidrawDevice() override {
        closeNode();
        g_main_context_unref(context_);
    }

    std::map<std::string, int64_t> ints;
    std::optional<std::string> product;

    std::string identifier() const override { return syspath_; }
    std::optional<int64_t> intProperty(const std::string& key) const override {
        auto it = ints.find(key);
        if (it == ints.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> stringProperty(const std::string& key) const override {
        return key == kHidProduct ? product : std::nullopt;
    }

    int32_t open() override {
        if (fd_ >= 0) return hidStatus::success;
        fd_ = ::open(node_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            const int error = errno;
            log::warning("cannot open %s: %s", node_.c_str(), std::strerror(error));
            return statusOf(error);
        }
        hidraw_devinfo info{};
        if (::ioctl(fd_, HIDIOCGRAWINFO, &info) == 0) {
            ints[kHidVendorID] = static_cast<uint16_t>(info.vendor);
            ints[kHidProductID] = static_cast<uint16_t>(info.product);
        }
        int size = 0;
        hidraw_report_descriptor descriptor{};
        if (::ioctl(fd_, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size <= HID_MAX_DESCRIPTOR_SIZE) {
            descriptor.size = static_cast<uint32_t>(size);
            if (::ioctl(fd_, HIDIOCGRDESC, &descriptor) == 0) {
                if (auto usage = hidPrimaryUsage(std::span<const uint8_t>(descriptor.value, descriptor.size))) {
                    ints[kHidPrimaryUsagePage] = usage->page;
                    ints[kHidPrimaryUsage] = usage->usage;
                }
            }
        }
        return hidStatus::success;
    }

    int32_t close() override {
        if (fd_ < 0) return hidStatus::notOpen;
        closeNode();
        return hidStatus::success;
    }
    bool isOpen() const override { return fd_ >= 0; }

    void setInputReportHandler(size_t maxSize, InputReportHandler handler) override {
        stopReading();
        handler_ = std::move(handler);
        maxSize_ = maxSize;
        if (fd_ < 0 || !handler_) return;
        source_ = g_unix_fd_source_new(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_source_set_callback(source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&HidrawDevice::onReadable)),
                              this, nullptr);
        g_source_attach(source_, context_);
    }

    int32_t setReport(HidReportType type, uint8_t reportId, std::span<const uint8_t> data) override {
        if (fd_ < 0) return hidStatus::notOpen;
        // hidraw takes the report number as the first byte (0 for unnumbered reports).
        std::vector<uint8_t> report;
        if (reportId != 0 && !data.empty() && data[0] == reportId) {
            report.assign(data.begin(), data.end());
        } else {
            report.push_back(reportId);
            report.insert(report.end(), data.begin(), data.end());
        }
        if (type == HidReportType::feature) {
            if (::ioctl(fd_, HIDIOCSFEATURE(report.size()), report.data()) < 0) return writeFailed("feature", reportId);
            writeFailed_.reset();
            return hidStatus::success;
        }
        if (type != HidReportType::output) return hidStatus::badArgument;
        const ssize_t n = ::write(fd_, report.data(), report.size());
        if (n < 0) return writeFailed("output", reportId);
        if (static_cast<size_t>(n) != report.size()) {
            if (writeFailed_.first())
                log::warning("writing output report %u to %s sent %zd of %zu bytes", reportId, node_.c_str(), n,
                             report.size());
            return hidStatus::error;
        }
        writeFailed_.reset();
        return hidStatus::success;
    }

    int32_t getReport(HidReportType type, uint8_t reportId, std::span<uint8_t> buffer) override {
        if (fd_ < 0) return hidStatus::notOpen;
        if (type != HidReportType::feature || buffer.empty()) return hidStatus::badArgument;
        buffer[0] = reportId;
        const int n = ::ioctl(fd_, HIDIOCGFEATURE(buffer.size()), buffer.data());
        if (n < 0) {
            const int error = errno;
            log::warning("reading feature report %u from %s failed: %s", reportId, node_.c_str(), std::strerror(error));
            return statusOf(error);
        }
        return n;
    }

private:
    // A report that could not be sent: one warning with errno's reason for a run of failed writes
    // (a receiver that has gone refuses every frame until its removal is seen), then its status.
    int32_t writeFailed(const char* kind, uint8_t reportId) {
        const int error = errno;
        if (writeFailed_.first())
            log::warning("writing %s report %u to %s failed: %s", kind, reportId, node_.c_str(), std::strerror(error));
        return statusOf(error);
    }

    static gboolean onReadable(gint, GIOCondition condition, gpointer data) {
        auto* self = static_cast<HidrawDevice*>(data);
        std::vector<uint8_t> buffer(std::max<size_t>(self->maxSize_, 1));
        // Each read returns one report, cut to the buffer's size by the kernel.
        while (self->fd_ >= 0 && self->handler_) {
            const ssize_t n = ::read(self->fd_, buffer.data(), self->maxSize_);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return G_SOURCE_CONTINUE;
                break;  // the node is gone; the monitor reports the removal
            }
            auto handler = self->handler_;  // the handler may close the device
            handler(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
            if (!self->source_) return G_SOURCE_REMOVE;
        }
        if (condition & (G_IO_HUP | G_IO_ERR)) {
            self->forgetSource();
            return G_SOURCE_REMOVE;
        }
        return self->source_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    void forgetSource() {
        if (source_) {
            g_source_unref(source_);
            source_ = nullptr;
        }
    }
    void stopReading() {
        if (source_) {
            g_source_destroy(source_);
            forgetSource();
        }
    }
    void closeNode() {
        stopReading();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string syspath_, node_;
    GMainContext* context_;
    int fd_ = -1;
    GSource* source_ = nullptr;
    log::Once writeFailed_;  // reset by a write that succeeds
    size_t maxSize_ = 0;
    InputReportHandler handler_;
};

// "0003:0000ABC8:0000CA88" -> bus, vendor, product.
bool parseHidId(const char* text, unsigned& bus, unsigned& vendor, unsigned& product) {
    return text && std::sscanf(text, "%x:%x:%x", &bus, &vendor, &product) == 3;
}

}  // namespace

std::shared_ptr<HidDevice> HidrawManager::makeDevice(udev_device* device, GMainContext* context) {
    const char* node = udev_device_get_devnode(device);
    const char* syspath = udev_device_get_syspath(device);
    if (!node || !syspath) return nullptr;
    auto out = std::make_shared<HidrawDevice>(syspath, node, context);
    if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr)) {
        unsigned bus = 0, vendor = 0, product = 0;
        if (parseHidId(udev_device_get_property_value(hid, "HID_ID"), bus, vendor, product)) {
            out->ints[kHidVendorID] = vendor & 0xFFFF;
            out->ints[kHidProductID] = product & 0xFFFF;
        }
        if (const char* name = udev_device_get_property_value(hid, "HID_NAME")) out->product = name;
    }
    return out;
}

HidrawManager::HidrawManager(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref_thread_default()),
      alive_(this) {}

HidrawManager::~HidrawManager() {
    alive_.end();
    stop();
    g_main_context_unref(context_);
}

bool HidrawManager::matches(const HidDevice& device) const {
    return !vendor_ || device.intProperty(kHidVendorID) == vendor_;
}

bool HidrawManager::start() {
    if (udev_) return true;
    udev_ = udev_new();
    if (!udev_) {
        log::warning("cannot watch for USB receivers: udev is not available: %s", std::strerror(errno));
        return false;
    }

    udev_enumerate* e = udev_enumerate_new(udev_);
    udev_enumerate_add_match_subsystem(e, "hidraw");
    udev_enumerate_scan_devices(e);
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(e); entry; entry = udev_list_entry_get_next(entry)) {
        udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
        if (!d) continue;
        if (auto device = makeDevice(d, context_)) devices_[device->identifier()] = device;
        udev_device_unref(d);
    }
    udev_enumerate_unref(e);

    // The hot-plug monitor, read on the main loop. Without one (no netlink here) the devices
    // present at start are still offered.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ && udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) == 0 &&
        udev_monitor_enable_receiving(monitor_) == 0) {
        monitorSource_ = g_unix_fd_source_new(udev_monitor_get_fd(monitor_), G_IO_IN);
        g_source_set_callback(
            monitorSource_,
            reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+[](gint, GIOCondition, gpointer data) -> gboolean {
                if (HidrawManager* self = Liveness<HidrawManager>::of(data)) self->onMonitor();
                return G_SOURCE_CONTINUE;
            })),
            alive_.anchor(), Liveness<HidrawManager>::release);
        g_source_attach(monitorSource_, context_);
    } else {
        log::warning("USB receivers plugged in later are not seen: no udev monitor");
        if (monitor_) udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }

    // The interfaces present now are offered on a later turn of the loop.
    startSource_ = g_idle_source_new();
    g_source_set_callback(
        startSource_,
        [](gpointer data) -> gboolean {
            HidrawManager* m = Liveness<HidrawManager>::of(data);
            if (!m) return G_SOURCE_REMOVE;
            g_source_unref(m->startSource_);
            m->startSource_ = nullptr;
            const auto devices = m->devices_;
            for (const auto& [path, device] : devices)
                if (m->matched_ && m->matches(*device)) m->matched_(device);
            return G_SOURCE_REMOVE;
        },
        alive_.anchor(), Liveness<HidrawManager>::release);
    g_source_attach(startSource_, context_);
    return true;
}

void HidrawManager::onMonitor() {
    udev_device* d = udev_monitor_receive_device(monitor_);
    if (!d) return;
    const char* action = udev_device_get_action(d);
    const char* syspath = udev_device_get_syspath(d);
    if (action && syspath && std::strcmp(action, "add") == 0) {
        if (auto device = makeDevice(d, context_); device && !devices_.count(device->identifier())) {
            devices_[device->identifier()] = device;
            if (matched_ && matches(*device)) matched_(device);
        }
    } else if (action && syspath && std::strcmp(action, "remove") == 0) {
        auto it = devices_.find(syspath);
        if (it != devices_.end()) {
            auto device = it->second;
            devices_.erase(it);
            if (removed_) removed_(device);
        }
    }
    udev_device_unref(d);
}

void HidrawManager::stop() {
    if (startSource_) {
        g_source_destroy(startSource_);
        g_source_unref(startSource_);
        startSource_ = nullptr;
    }
    if (monitorSource_) {
        g_source_destroy(monitorSource_);
        g_source_unref(monitorSource_);
        monitorSource_ = nullptr;
    }
    if (monitor_) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    if (udev_) udev_unref(udev_);
    udev_ = nullptr;
    devices_.clear();
}

std::vector<std::shared_ptr<HidDevice>> HidrawManager::copyDevices() const {
    std::vector<std::shared_ptr<HidDevice>> out;
    for (const auto& [path, device] : devices_)
        if (matches(*device)) out.push_back(device);
    return out;
}

}  // namespace mc
