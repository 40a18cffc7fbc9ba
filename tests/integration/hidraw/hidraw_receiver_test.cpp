// The USB receiver link for real: the hidraw + libudev HID manager, the receiver link and the
// session controller, against receivers emulated with umockdev. Each receiver is a USB device
// with one HID interface per report descriptor and a hidraw node per interface; the nodes'
// ioctls, reads and writes are answered here as the kernel's hidraw driver answers them.
// Needs umockdev's preload library (ctest sets LD_PRELOAD).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/DataApplication.h"
#include "common/DeviceInfo.h"
#include "device/DataOperate.h"
#include "device/DeviceDelegate.h"
#include "device/KVHIDDevice.h"
#include "fake_device_ports.h"
#include "fake_log.h"
#include "fake_platform.h"
#include "mouse_frames.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/hidraw_manager.h"

namespace mc::test {
namespace {

namespace fs = std::filesystem;

// An unreadable or absent file gives an empty vector and raises no error here, so a wrong name
// shows up later, as a node with an empty report descriptor.
std::vector<uint8_t> descriptor(const std::string& name) {
    std::ifstream in(std::string(MC_TEST_DATA_DIR) + "/hid/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seconds on GLib's monotonic clock, which counts microseconds. The node stamps writes with it and
// the recording link stamps deliveries with it, so their times can be subtracted from each other
// and from a test's own reading.
double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

// One emulated hidraw node. The testbed backs it with a pty, which the application polls; the
// handler attached here answers its ioctls, reads and writes on umockdev's own thread, so
// everything it keeps is under one lock. Each queued input report puts one byte into the pty,
// and each report read takes one out again, so the node polls readable exactly while reports
// wait; a read returns one report, cut to the reader's buffer, as the driver does.
class HidrawNode {
public:
    // `at` is the moment the handler accepted the write, on the clock of monotonicSeconds(), so
    // tests can measure the gap between two commands.
    struct Write {
        double at;
        std::vector<uint8_t> bytes;
    };

    // The signals are connected before the handler is attached to the node, so a client that opens
    // the node at once already finds its answers. Failures are noted with ADD_FAILURE because
    // gtest's ASSERT macros return from the function, which a constructor does not allow.
    HidrawNode(UMockdevTestbed* testbed, std::string devnode, uint16_t vendor, uint16_t product,
               std::vector<uint8_t> descriptorBytes)
        : testbed_(testbed), devnode_(std::move(devnode)), vendor_(vendor), product_(product),
          descriptor_(std::move(descriptorBytes)), handler_(umockdev_ioctl_base_new()) {
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&HidrawNode::onIoctl), this);
        g_signal_connect(handler_, "handle-read", G_CALLBACK(&HidrawNode::onRead), this);
        g_signal_connect(handler_, "handle-write", G_CALLBACK(&HidrawNode::onWrite), this);
        g_signal_connect(handler_, "client-connected", G_CALLBACK(&HidrawNode::onConnected), this);
        GError* error = nullptr;
        attached_ = umockdev_testbed_attach_ioctl(testbed_, devnode_.c_str(), handler_, &error);
        if (!attached_) ADD_FAILURE() << devnode_ << ": " << (error ? error->message : "no ioctl handler");
        g_clear_error(&error);
        // This descriptor belongs to the testbed: push() writes its byte here and hangUp()
        // replaces what is behind it, but the destructor leaves it open.
        master_ = umockdev_testbed_get_dev_fd(testbed_, devnode_.c_str());
        // Our own descriptor on the pty's other end, to take the bytes out again.
        char* dir = umockdev_testbed_get_root_dir(testbed_);
        std::error_code ec;
        // The leading slash has to go: joining a path with an absolute one would discard the
        // testbed's root. "/dev/hidraw0" becomes "dev/hidraw0" under the root, where the entry is
        // a link to the pty.
        pty_ = fs::read_symlink(fs::path(dir) / devnode_.substr(1), ec).string();
        g_free(dir);
        // Non-blocking, because read() takes its byte from here while it holds the lock; a
        // blocking read on an empty pty would stall push() and the getters too.
        doorbell_ = ::open(pty_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || doorbell_ < 0) ADD_FAILURE() << devnode_ << ": no pty behind the node";
    }
    // Disconnecting comes before the unref: someone else may still hold a reference to the
    // handler, and its signals must not reach a node that is gone.
    ~HidrawNode() {
        g_signal_handlers_disconnect_by_data(handler_, this);
        g_object_unref(handler_);
        if (doorbell_ >= 0) ::close(doorbell_);
    }
    // The signal handlers hold this object's address, and the doorbell has one owner, so a node
    // cannot be copied.
    HidrawNode(const HidrawNode&) = delete;
    HidrawNode& operator=(const HidrawNode&) = delete;

    const std::string& devnode() const { return devnode_; }

    // An input report from the device.
    void push(std::vector<uint8_t> report) {
        // The report and its byte go in under one lock. A reader woken by the byte waits for the
        // lock in read() and then finds the report queued. The byte count follows the number of
        // reports, not their length: a report of 40 bytes still adds one.
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
        const char bell = 1;
        if (::write(master_, &bell, 1) != 1) ADD_FAILURE() << "pty write: " << std::strerror(errno);
    }
    // The device is gone: the node hangs up (poll reports it; reads fail with EIO, writes with
    // ENODEV). The testbed keeps its descriptor number: /dev/null takes the pty's place.
    // Writes fail with `error` from now on (0: they succeed again), as a receiver's driver fails
    // them when the radio link to the mouse is down or the device stalls.
    void failWrites(int error) {
        // A hang-up outranks this setting: write() tests hungUp_ first, so failWrites(0) does not
        // bring back a node that has gone.
        std::lock_guard lock(mutex_);
        writeError_ = error;
    }
    void hangUp() {
        std::lock_guard lock(mutex_);
        // A second call does nothing, so a test may hang a node up itself and still unplug its
        // receiver afterwards.
        if (hungUp_) return;
        // The flag is set before the pty is replaced, and under the lock, so a read that the
        // hang-up wakes is answered with EIO and not from reports still queued.
        hungUp_ = true;
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup3(null, master_, O_CLOEXEC);
        ::close(null);
    }

    // The getters return copies made under the lock, since umockdev's thread may append while the
    // test is looking at the result.
    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::vector<std::vector<uint8_t>> featureWrites() const {
        std::lock_guard lock(mutex_);
        return features_;
    }
    // The report ID the last feature read asked for.
    int featureReadId() const {
        std::lock_guard lock(mutex_);
        return featureReadId_;
    }
    void setFeatureReply(std::vector<uint8_t> reply) {
        std::lock_guard lock(mutex_);
        featureReply_ = std::move(reply);
    }
    int opens() const {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    // Every read, with the buffer size the reader offered.
    std::vector<size_t> readSizes() const {
        std::lock_guard lock(mutex_);
        return readSizes_;
    }
    size_t waitingReports() const {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }
    // Descriptors this process holds on the node (the pty), the test's own one aside.
    int openDescriptors() const {
        // Counts the entries of /proc/self/fd whose link leads to this pty. The testbed's own end
        // is not counted, because the link of a pty's master end names the ptmx device. The entry
        // for the doorbell is skipped by its number.
        int n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
            std::error_code lec;
            if (std::stoi(e.path().filename().string()) == doorbell_) continue;
            // An entry that vanishes during the walk gives an empty link target through the error
            // code, which does not match, instead of an exception.
            if (fs::read_symlink(e.path(), lec).string() == pty_) ++n;
        }
        return n;
    }

private:
    // Takes the ioctl's argument as a pointer and fetches the `size` bytes it points to in the
    // caller's memory. The result is null when that fails; the error text is dropped.
    static UMockdevIoctlData* resolve(UMockdevIoctlClient* client, size_t size) {
        GError* error = nullptr;
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
        g_clear_error(&error);
        return data;
    }

    // TRUE tells umockdev that the request has been dealt with. That holds for unknown requests
    // too, since ioctl() completes those with EINVAL.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<HidrawNode*>(self)->ioctl(client);
        return TRUE;
    }
    void ioctl(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        // The lock is held until the request is completed, so a hang-up falls wholly before or
        // wholly after an answer. Each path through this method completes the client exactly once.
        std::lock_guard lock(mutex_);
        if (hungUp_) return umockdev_ioctl_client_complete(client, -1, ENODEV);
        if (request == HIDIOCGRAWINFO) {
            UMockdevIoctlData* d = resolve(client, sizeof(hidraw_devinfo));
            auto* info = reinterpret_cast<hidraw_devinfo*>(d->data);
            info->bustype = 3;  // USB
            // The kernel's struct has signed 16-bit fields, so 0xABC8 (43976) is stored as -21560.
            // Whoever reads it must go back through an unsigned 16-bit type to get the ID again.
            info->vendor = static_cast<int16_t>(vendor_);
            info->product = static_cast<int16_t>(product_);
            return umockdev_ioctl_client_complete(client, 0, 0);
        }
        // The size is asked for separately so that the caller can fill in the `size` field that
        // the descriptor request below reads.
        if (request == HIDIOCGRDESCSIZE) {
            UMockdevIoctlData* d = resolve(client, sizeof(int));
            const int size = static_cast<int>(descriptor_.size());
            std::memcpy(d->data, &size, sizeof size);
            return umockdev_ioctl_client_complete(client, 0, 0);
        }
        if (request == HIDIOCGRDESC) {
            UMockdevIoctlData* d = resolve(client, sizeof(hidraw_report_descriptor));
            auto* out = reinterpret_cast<hidraw_report_descriptor*>(d->data);
            // `size` is an input here, set by the caller. A value at or above the limit is refused
            // before anything is copied.
            if (out->size >= HID_MAX_DESCRIPTOR_SIZE) return umockdev_ioctl_client_complete(client, -1, EINVAL);
            // Copies the smaller of what was asked for and what exists: a short request gets the
            // beginning of the descriptor, and a long one leaves the remaining bytes as they were.
            std::memcpy(out->value, descriptor_.data(), std::min<size_t>(out->size, descriptor_.size()));
            return umockdev_ioctl_client_complete(client, 0, 0);
        }
        // The feature requests carry the buffer's length inside the request number, so they have
        // no single value to compare with. The type and number are matched instead and the length
        // is taken out with _IOC_SIZE: ID 5 with two bytes of data arrives as a request of size 3.
        if (_IOC_TYPE(request) == 'H' && (_IOC_NR(request) == 0x06 || _IOC_NR(request) == 0x07)) {
            const size_t size = _IOC_SIZE(request);
            UMockdevIoctlData* d = size ? resolve(client, size) : nullptr;
            // Both a length of zero and an argument that cannot be fetched end here, so the code
            // below can count on at least the ID byte.
            if (!d) return umockdev_ioctl_client_complete(client, -1, EINVAL);
            if (_IOC_NR(request) == 0x06) {  // HIDIOCSFEATURE: the report ID, then the data
                // Kept with the report ID in front, exactly as the caller laid it out, so a test
                // can compare the whole buffer.
                features_.emplace_back(d->data, d->data + size);
                return umockdev_ioctl_client_complete(client, static_cast<long>(size), 0);
            }
            featureReadId_ = d->data[0];  // HIDIOCGFEATURE: the caller puts the ID first
            // The answer is cut to the caller's buffer and its length is the return value: a reply
            // of 3 bytes into a buffer of 8 returns 3 and leaves the last five bytes alone.
            const size_t n = std::min(size, featureReply_.size());
            std::memcpy(d->data, featureReply_.data(), n);
            return umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
        }
        // Any other request fails as an unknown one, so an ioctl newly used by the manager needs a
        // branch here.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }

    static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<HidrawNode*>(self)->read(client);
        return TRUE;
    }
    void read(UMockdevIoctlClient* client) {
        UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
        std::lock_guard lock(mutex_);
        // Noted before any check, so reads that end in EIO or EAGAIN count as well. The tests that
        // expect a quiet node depend on this: a loop of failing reads would show up as a growing
        // list.
        readSizes_.push_back(static_cast<size_t>(buffer->data_len));
        if (hungUp_) return umockdev_ioctl_client_complete(client, -1, EIO);
        char bell;
        // The queue is tested first, so with no report waiting the pty is not touched. When both
        // hold something, one byte and one report leave together, which keeps the node readable
        // for exactly the reports that remain.
        if (reports_.empty() || ::read(doorbell_, &bell, 1) != 1)
            return umockdev_ioctl_client_complete(client, -1, EAGAIN);
        std::vector<uint8_t> report = std::move(reports_.front());
        reports_.pop_front();
        // The whole report has left the queue by now, so what does not fit is lost and not
        // returned by the next read: 40 bytes into a buffer of 34 lose the last 6.
        const size_t n = std::min(report.size(), static_cast<size_t>(buffer->data_len));
        umockdev_ioctl_data_update(buffer, 0, report.data(), static_cast<gint>(n));
        umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
    }

    static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<HidrawNode*>(self)->write(client);
        return TRUE;
    }
    void write(UMockdevIoctlClient* client) {
        UMockdevIoctlData* data = umockdev_ioctl_client_get_arg(client);
        std::lock_guard lock(mutex_);
        if (hungUp_) return umockdev_ioctl_client_complete(client, -1, ENODEV);
        // A refused write returns before the recording below, so writes() lists accepted reports
        // and nothing else.
        if (writeError_) return umockdev_ioctl_client_complete(client, -1, writeError_);
        writes_.push_back({monotonicSeconds(), std::vector<uint8_t>(data->data, data->data + data->data_len)});
        umockdev_ioctl_client_complete(client, data->data_len, 0);
    }

    // Runs when a client opens the node. It counts openings over the node's life, unlike
    // openDescriptors(), which looks at what is open now.
    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self) {
        auto* node = static_cast<HidrawNode*>(self);
        std::lock_guard lock(node->mutex_);
        ++node->opens_;
    }

    // Borrowed: the bench owns the testbed. The destructor does not touch it, so a node held by a
    // Receiver may be destroyed after the testbed.
    UMockdevTestbed* testbed_;
    std::string devnode_;
    uint16_t vendor_, product_;
    std::vector<uint8_t> descriptor_;
    UMockdevIoctlBase* handler_;
    bool attached_ = false;
    int master_ = -1;
    int doorbell_ = -1;
    // The pty's real path, looked up once at construction; openDescriptors() compares link targets
    // with it.
    std::string pty_;

    // Guards the fields below it, which the test's thread and umockdev's thread share. The ones
    // above are set in the constructor and not reassigned afterwards.
    mutable std::mutex mutex_;
    // Reports the application has not read yet, oldest first, with one byte in the pty for each.
    std::deque<std::vector<uint8_t>> reports_;
    std::vector<Write> writes_;
    int writeError_ = 0;
    std::vector<std::vector<uint8_t>> features_;
    std::vector<uint8_t> featureReply_;
    // Stays -1 until a feature read has happened, so report ID 0 can be told from no read at all.
    int featureReadId_ = -1;
    std::vector<size_t> readSizes_;
    int opens_ = 0;
    bool hungUp_ = false;
};

// A receiver on the emulated USB bus: one HID interface per report descriptor.
struct Receiver {
    // Positions in `hidrawPaths` and `nodes` follow the list of descriptors given to plug(): with
    // a mouse and a vendor descriptor, nodes[0] is the mouse interface and nodes[1] the vendor
    // one. The paths start with "/sys" and are what the manager reports as a device's identifier.
    std::string usbPath;
    std::vector<std::string> hidrawPaths;
    std::vector<std::shared_ptr<HidrawNode>> nodes;
};

// The sandbox: the testbed, and the receivers plugged into it.
class Bench {
public:
    Bench() : testbed_(umockdev_testbed_new()) {}
    ~Bench() {
        // The handlers are detached while the testbed still exists, then the testbed is released,
        // and the bench's share of the nodes goes last. A Receiver that is still held keeps its
        // nodes alive beyond this.
        for (const auto& node : nodes_) {
            GError* error = nullptr;
            umockdev_testbed_detach_ioctl(testbed_, node->devnode().c_str(), &error);
            g_clear_error(&error);
        }
        g_object_unref(testbed_);
        nodes_.clear();
    }

    // Plugs a receiver in (udev sees an "add" for each node). `udevIds`: the HID interfaces
    // carry HID_ID, as udev gives it; without it the IDs are known only from the open node.
    Receiver plug(uint16_t vendor, uint16_t product, const std::vector<std::string>& descriptors, bool udevIds = true) {
        Receiver r;
        // A port is not used twice, not even after an unplug, so a receiver plugged in again has
        // new paths and a new node.
        const int port = ++ports_;
        char ids[64];
        // For the first receiver this ends in "usb1/1-1", and its second interface becomes
        // "1-1:1.1" below it. The nesting of device, interface, HID device and hidraw node follows
        // sysfs, so a lookup of a node's parents finds them.
        r.usbPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
        std::string record = "P: " + r.usbPath + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
        std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n\n", vendor, product);
        record += ids;
        for (size_t i = 0; i < descriptors.size(); ++i) {
            const std::string iface = r.usbPath + "/1-" + std::to_string(port) + ":1." + std::to_string(i);
            // The kernel's form for a HID device: bus, vendor, product and a running instance
            // number, as in "0003:ABC8:CA88.0001". The counter runs across receivers, so two of
            // the same model still get different names.
            std::snprintf(ids, sizeof ids, "0003:%04X:%04X.%04X", vendor, product, ++hidInstances_);
            const std::string hid = iface + "/" + ids;
            const int minor = nextMinor_++;
            const std::string node = "hidraw" + std::to_string(minor);
            record += "P: " + iface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n";
            record += "P: " + hid + "\nE: SUBSYSTEM=hid\nE: HID_NAME=Wireless Receiver\n";
            if (udevIds) {
                // HID_ID has eight digits for each ID, unlike the four in the directory name:
                // "0003:0000ABC8:0000CA88".
                std::snprintf(ids, sizeof ids, "E: HID_ID=0003:%08X:%08X\n", vendor, product);
                record += ids;
            }
            record += "\n";
            record += "P: " + hid + "/hidraw/" + node + "\nN: " + node + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + node +
                      "\nA: dev=241:" + std::to_string(minor) + "\n\n";
            r.hidrawPaths.push_back("/sys" + hid + "/hidraw/" + node);
            // The node object cannot be made yet, because its pty appears when the testbed takes
            // in the record. What it needs is set aside here until then.
            nodeArgs_.push_back({"/dev/" + node, vendor, product, descriptor(descriptors[i])});
        }
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
            ADD_FAILURE() << (error ? error->message : "add_from_string failed");
        g_clear_error(&error);
        // The nodes exist once udev has announced them; the application opens them on a later
        // turn of its loop, when the handlers are in place.
        for (size_t i = nodeArgs_.size() - descriptors.size(); i < nodeArgs_.size(); ++i) {
            // The list holds the nodes of earlier receivers too, so the loop starts at this call's
            // first one: after a receiver with two interfaces, a second with one starts at index
            // 2.
            const auto& a = nodeArgs_[i];
            r.nodes.push_back(std::make_shared<HidrawNode>(testbed_, a.devnode, a.vendor, a.product, a.descriptor));
            // The bench keeps its own share, so it can detach the handler at the end even if the
            // test dropped the Receiver.
            nodes_.push_back(r.nodes.back());
        }
        return r;
    }

    // Pulls the receiver out: its nodes hang up, then udev reports each removal.
    void unplug(const Receiver& r) {
        // All nodes hang up before the first removal is announced, so the application may meet a
        // dead node before udev has said anything about it.
        for (const auto& node : r.nodes) node->hangUp();
        for (const auto& path : r.hidrawPaths) {
            // The event goes out first, while the sysfs entry it names still exists; the entry is
            // removed after it.
            umockdev_testbed_uevent(testbed_, path.c_str(), "remove");
            umockdev_testbed_remove_device(testbed_, path.c_str());
        }
    }

    UMockdevTestbed* testbed() const { return testbed_; }

private:
    struct NodeArgs {
        std::string devnode;
        uint16_t vendor, product;
        std::vector<uint8_t> descriptor;
    };
    UMockdevTestbed* testbed_;
    int ports_ = 0;
    int hidInstances_ = 0;
    int nextMinor_ = 0;
    std::vector<NodeArgs> nodeArgs_;
    std::vector<std::shared_ptr<HidrawNode>> nodes_;
};

// Drives the manager on a main context of its own from the test's thread. Nothing in the loop runs
// unless a test spins it, so the state between two spins stays put apart from what umockdev's
// thread records.
class HidrawTestBase : public testing::Test {
protected:
    void SetUp() override {
        // The testbed comes before the manager, so that the manager finds the emulated devices and
        // not the machine's own.
        bench = std::make_unique<Bench>();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev's preload library (LD_PRELOAD)";
        context = g_main_context_new();
        // Sources that attach themselves to the thread's default context then land in the one the
        // test spins, and not in the global one, which nobody runs here.
        g_main_context_push_thread_default(context);
        loop = std::make_unique<GlibMainLoop>(context);
        manager = std::make_unique<HidrawManager>(context);
    }
    void TearDown() override {
        // Taken down in reverse: the manager and the loop let go of the context before it is
        // released, and the testbed goes last, since the manager may hold its nodes open until
        // then.
        manager.reset();
        loop.reset();
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        bench.reset();
    }

    // Runs the loop on the calling thread until `done` holds or the time is up, and returns what
    // `done` says at the end. The default limit is generous because it is used up only when
    // something fails.
    template <class Pred>
    bool spinUntil(Pred done, double seconds = 10.0) {
        const double end = monotonicSeconds() + seconds;
        while (!done() && monotonicSeconds() < end) {
            // Handles all that is ready without blocking, then sleeps half a millisecond. A
            // blocking turn could outlast the deadline, and no sleep at all would keep a processor
            // busy.
            while (loop->iterate(false)) {
            }
            g_usleep(500);
        }
        // Asked once more, so a condition that came true in the last turn before the deadline
        // still counts.
        return done();
    }
    void spinFor(double seconds) {
        // A condition that never holds turns the wait into a fixed stretch of running the loop.
        spinUntil([] { return false; }, seconds);
    }

    std::unique_ptr<Bench> bench;
    GMainContext* context = nullptr;
    std::unique_ptr<GlibMainLoop> loop;
    std::unique_ptr<HidrawManager> manager;
};

// ---- the HID manager on hidraw and libudev

class HidrawManagerTest : public HidrawTestBase {
protected:
    // The callbacks are in place before start(), so no device can be offered unheard. `matched`
    // and `removed` keep the devices alive for the rest of the test.
    void watch() {
        manager->setDeviceMatchingCallback([this](const std::shared_ptr<HidDevice>& d) { matched.push_back(d); });
        manager->setDeviceRemovalCallback([this](const std::shared_ptr<HidDevice>& d) { removed.push_back(d); });
        ASSERT_TRUE(manager->start());
    }
    // Plugs in a receiver with one interface, starts the manager and opens the device it offers.
    // Null means that no device was offered in time, so callers assert on the result before using
    // it.
    std::shared_ptr<HidDevice> openOne(const std::string& descriptorFile = "vendor_ff03.bin") {
        receiver = bench->plug(0xABC8, 0xCA88, {descriptorFile});
        watch();
        if (!spinUntil([&] { return matched.size() == 1; })) return nullptr;
        EXPECT_EQ(matched[0]->open(), hidStatus::success);
        return matched[0];
    }

    Receiver receiver;
    std::vector<std::shared_ptr<HidDevice>> matched, removed;
};

TEST_F(HidrawManagerTest, InterfacesAreOfferedWithTheirIdsAndTheUsagePageOfTheirDescriptor) {
    const Receiver a = bench->plug(0xABC8, 0xCA88, {"mouse.bin", "vendor_ff03.bin"});
    bench->plug(0x1234, 0x5678, {"keyboard.bin"});
    watch();
    EXPECT_TRUE(matched.empty()) << "interfaces present at start are offered on a later turn of the loop";
    ASSERT_TRUE(spinUntil([&] { return matched.size() == 3; }));
    // The order of the offers is left open, so the devices are sorted by path: 1-1:1.0, 1-1:1.1,
    // then 1-2:1.0. The table below lists mouse, vendor and keyboard in that same order.
    std::sort(matched.begin(), matched.end(), [](auto& x, auto& y) { return x->identifier() < y->identifier(); });
    EXPECT_EQ(matched[0]->identifier(), a.hidrawPaths[0]);
    // Before the open: udev's IDs and name; the usage page needs the descriptor.
    EXPECT_EQ(matched[0]->intProperty(kHidVendorID), 0xABC8);
    EXPECT_EQ(matched[0]->intProperty(kHidProductID), 0xCA88);
    EXPECT_EQ(matched[0]->stringProperty(kHidProduct), "Wireless Receiver");
    EXPECT_FALSE(matched[0]->intProperty(kHidPrimaryUsagePage));
    EXPECT_EQ(matched[2]->intProperty(kHidVendorID), 0x1234);

    struct Expect {
        int64_t page, usage;
    } expect[] = {{0x0001, 0x0002}, {0xFF03, 0x0001}, {0x0001, 0x0006}};
    for (size_t i = 0; i < matched.size(); ++i) {
        SCOPED_TRACE(matched[i]->identifier());
        ASSERT_EQ(matched[i]->open(), hidStatus::success);
        EXPECT_TRUE(matched[i]->isOpen());
        EXPECT_EQ(matched[i]->intProperty(kHidPrimaryUsagePage), expect[i].page);
        EXPECT_EQ(matched[i]->intProperty(kHidPrimaryUsage), expect[i].usage);
        EXPECT_EQ(matched[i]->close(), hidStatus::success);
        // Closing twice is reported, not ignored: the first close succeeds and the second finds
        // nothing open.
        EXPECT_EQ(matched[i]->close(), hidStatus::notOpen);
    }
    EXPECT_EQ(manager->copyDevices().size(), 3u);
    // Setting a vendor narrows the devices already known: of the three, the two interfaces with
    // 0xABC8 remain and the keyboard of 0x1234 drops out.
    manager->setDeviceMatching(0xABC8);
    EXPECT_EQ(manager->copyDevices().size(), 2u);
}

TEST_F(HidrawManagerTest, IdsComeFromTheNodeOnceOpen) {
    // udev without HID_ID: nothing is known before the open; the node's HID info tells after.
    bench->plug(0xABC9, 0xCA89, {"vendor_ff03.bin"}, /*udevIds=*/false);
    watch();
    ASSERT_TRUE(spinUntil([&] { return matched.size() == 1; }));
    EXPECT_FALSE(matched[0]->intProperty(kHidVendorID));
    ASSERT_EQ(matched[0]->open(), hidStatus::success);
    // The vendor ID has its top bit set, so this also shows that the node's signed field is
    // widened without its sign: 43977 and not -21559.
    EXPECT_EQ(matched[0]->intProperty(kHidVendorID), 0xABC9);
    EXPECT_EQ(matched[0]->intProperty(kHidProductID), 0xCA89);
}

TEST_F(HidrawManagerTest, PlugAndUnplugAreReportedForTheSameObject) {
    watch();
    // The manager runs for a while with nothing plugged in, so the devices below come from udev's
    // events and not from the listing at start.
    spinFor(0.05);
    EXPECT_TRUE(matched.empty());
    const Receiver r = bench->plug(0xABC8, 0xCA88, {"mouse.bin", "vendor_ff03.bin"});
    ASSERT_TRUE(spinUntil([&] { return matched.size() == 2; }));
    bench->unplug(r);
    ASSERT_TRUE(spinUntil([&] { return removed.size() == 2; }));
    for (const auto& gone : removed)
        EXPECT_NE(std::find(matched.begin(), matched.end(), gone), matched.end()) << gone->identifier();
    // Together with the search above, this shows that both matched devices were reported, and not
    // one of them twice.
    EXPECT_NE(removed[0], removed[1]);
    EXPECT_TRUE(manager->copyDevices().empty());
    // Spins on after the expected count so that a repeated report would have time to arrive.
    spinFor(0.1);
    EXPECT_EQ(removed.size(), 2u);
}

// One case of the rule for the first byte. The ID goes in front unless the data already begin with
// it: ID 10 turns 03 41 into 0A 03 41, while 0A 03 22 stays as it is. ID 0 marks an unnumbered
// report, whose leading zero is added even when the data start with 00.
struct ReportCase {
    const char* name;
    HidReportType type;
    uint8_t reportId;
    std::vector<uint8_t> data;
    std::vector<uint8_t> onTheWire;  // what the node receives
};

// gtest finds this by its name and prints the case's name in messages instead of the bytes of the
// struct.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportIdRule : public HidrawManagerTest, public testing::WithParamInterface<ReportCase> {};

TEST_P(ReportIdRule, ReportsGoOutWithTheirIdFirst) {
    const auto& c = GetParam();
    auto device = openOne();
    ASSERT_TRUE(device);
    ASSERT_EQ(device->setReport(c.type, c.reportId, c.data), hidStatus::success);
    const auto& node = *receiver.nodes[0];
    // Output reports travel by write and feature reports by ioctl. Each branch also checks that
    // the other way was not used.
    if (c.type == HidReportType::output) {
        ASSERT_EQ(node.writes().size(), 1u);
        EXPECT_EQ(node.writes()[0].bytes, c.onTheWire);
        EXPECT_TRUE(node.featureWrites().empty());
    } else {
        ASSERT_EQ(node.featureWrites().size(), 1u);
        EXPECT_EQ(node.featureWrites()[0], c.onTheWire);
        EXPECT_TRUE(node.writes().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportIdRule,
    testing::Values(
        ReportCase{"CommandFrameCarriesItsId", HidReportType::output, 10,
                   {0x0A, 0x03, 0x22, 0x20, 0, 0, 0, 0, 0, 0}, {0x0A, 0x03, 0x22, 0x20, 0, 0, 0, 0, 0, 0}},
        ReportCase{"OutputWithoutItsIdGetsIt", HidReportType::output, 10, {0x03, 0x41}, {0x0A, 0x03, 0x41}},
        ReportCase{"UnnumberedOutputGetsAZero", HidReportType::output, 0, {0x00, 0x07}, {0x00, 0x00, 0x07}},
        ReportCase{"FeatureWithoutItsIdGetsIt", HidReportType::feature, 5, {0x01, 0x02}, {0x05, 0x01, 0x02}},
        ReportCase{"FeatureCarryingItsId", HidReportType::feature, 5, {0x05, 0x09}, {0x05, 0x09}},
        ReportCase{"UnnumberedFeatureGetsAZero", HidReportType::feature, 0, {0x33}, {0x00, 0x33}}),
    [](const testing::TestParamInfo<ReportCase>& i) { return std::string(i.param.name); });

TEST_F(HidrawManagerTest, FeatureReportIsReadWithItsIdAndInputOnlyIsRefused) {
    auto device = openOne();
    ASSERT_TRUE(device);
    auto& node = *receiver.nodes[0];
    node.setFeatureReply({0x00, 0xAA, 0xBB});
    // Filled with 0xEE, so bytes that the reply did not overwrite can be told from its zero.
    std::vector<uint8_t> buffer(8, 0xEE);
    // The result is a length when it is positive and counts the ID byte: 00 AA BB gives 3.
    EXPECT_EQ(device->getReport(HidReportType::feature, 0, buffer), 3);
    EXPECT_EQ(node.featureReadId(), 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3), (std::vector<uint8_t>{0x00, 0xAA, 0xBB}));
    EXPECT_EQ(device->getReport(HidReportType::feature, 7, buffer), 3);
    EXPECT_EQ(node.featureReadId(), 7);
    // An input report cannot be set and an output report cannot be read. Both are refused as bad
    // arguments while the device is open, so the error is about the direction and not about the
    // state.
    EXPECT_EQ(device->setReport(HidReportType::input, 1, std::vector<uint8_t>{1}), hidStatus::badArgument);
    EXPECT_EQ(device->getReport(HidReportType::output, 1, buffer), hidStatus::badArgument);
    device->close();
    EXPECT_EQ(device->setReport(HidReportType::output, 10, std::vector<uint8_t>{1}), hidStatus::notOpen);
}

TEST_F(HidrawManagerTest, EachReadIsOneReportCutToTheBuffer) {
    auto device = openOne();
    ASSERT_TRUE(device);
    std::vector<std::vector<uint8_t>> got;
    // 34 is the buffer size offered on each read, as the check of readSizes() below confirms.
    device->setInputReportHandler(34, [&](std::span<const uint8_t> r) { got.emplace_back(r.begin(), r.end()); });
    auto& node = *receiver.nodes[0];
    std::vector<uint8_t> longReport(40);
    for (size_t i = 0; i < longReport.size(); ++i) longReport[i] = static_cast<uint8_t>(i);
    // Three reports wait at once: one longer than the buffer, one shorter and one that fills it
    // exactly. They must come out as three calls, neither joined nor split.
    node.push(longReport);
    node.push({0x0B, 0x10, 0x99});
    node.push(std::vector<uint8_t>(34, 0x5A));
    ASSERT_TRUE(spinUntil([&] { return got.size() == 3; }));
    EXPECT_EQ(got[0], std::vector<uint8_t>(longReport.begin(), longReport.begin() + 34)) << "the rest is dropped";
    EXPECT_EQ(got[1], (std::vector<uint8_t>{0x0B, 0x10, 0x99}));
    EXPECT_EQ(got[2], std::vector<uint8_t>(34, 0x5A));
    for (size_t size : node.readSizes()) EXPECT_EQ(size, 34u);
    // Nothing waits: no read until the next report.
    spinFor(0.1);
    // The count is taken after a pause, so a last read that finds the node empty is already
    // included; it must not grow after that.
    const auto reads = node.readSizes().size();
    spinFor(0.2);
    EXPECT_EQ(node.readSizes().size(), reads);
}

TEST_F(HidrawManagerTest, NodeThatHangsUpIsReadNoMoreAndRefusesWrites) {
    auto device = openOne();
    ASSERT_TRUE(device);
    int reports = 0;
    device->setInputReportHandler(34, [&](std::span<const uint8_t>) { ++reports; });
    auto& node = *receiver.nodes[0];
    node.push({1, 2, 3});
    ASSERT_TRUE(spinUntil([&] { return reports == 1; }));
    node.hangUp();
    // Gives the manager time to notice the hang-up. Reads made while it does so are allowed; the
    // count taken next is the one that has to stand still.
    spinFor(0.2);
    const auto reads = node.readSizes().size();
    spinFor(0.3);
    EXPECT_EQ(node.readSizes().size(), reads) << "a hung-up node is not read again and again";
    EXPECT_EQ(device->setReport(HidReportType::output, 10, std::vector<uint8_t>{0x0A, 1}), hidStatus::noDevice);
    // A hang-up by itself is not a removal. The device stays known until udev reports it gone.
    EXPECT_TRUE(removed.empty());
    // udev's removal follows; it is reported once.
    umockdev_testbed_uevent(bench->testbed(), receiver.hidrawPaths[0].c_str(), "remove");
    ASSERT_TRUE(spinUntil([&] { return removed.size() == 1; }));
    EXPECT_EQ(removed[0], device);
    // The hang-up did not close the device, so this close still succeeds, and after it the process
    // holds no descriptor on the node.
    EXPECT_EQ(device->close(), hidStatus::success);
    EXPECT_EQ(node.openDescriptors(), 0);
}

// A report the node refuses leaves one warning with the node and errno's text, not one per
// report: a run of refused reports is said once, and a write that succeeds starts a new run.
TEST_F(HidrawManagerTest, RefusedWritesLeaveOneWarningWithErrnosText) {
    // Pairs an errno with the status setReport() must return and the text the warning must end
    // with. EIO and EPIPE share the general error; EACCES has a status of its own.
    struct Case {
        const char* name;
        int error;
        int32_t status;
        const char* reason;
    };
    auto device = openOne();
    ASSERT_TRUE(device);
    auto& node = *receiver.nodes[0];
    const std::vector<uint8_t> report = {0x0A, 1};
    for (const Case c : {Case{"an I/O error", EIO, hidStatus::error, "Input/output error"},
                         Case{"a stalled pipe", EPIPE, hidStatus::error, "Broken pipe"},
                         Case{"no access", EACCES, hidStatus::notPrivileged, "Permission denied"}}) {
        SCOPED_TRACE(c.name);
        // A new log for each case, so the count of one warning starts from zero each time.
        CapturingLog log;
        node.failWrites(c.error);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(device->setReport(HidReportType::output, 10, report), c.status);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], std::make_pair(log::Level::Warning, "writing output report 10 to " + node.devnode() +
                                                                           " failed: " + c.reason));
        // The accepted write ends the run of refusals without adding a line. Without it the next
        // case would go on with the same run and its first refusal would leave no warning.
        node.failWrites(0);
        EXPECT_EQ(device->setReport(HidReportType::output, 10, report), hidStatus::success);
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

// ---- the receiver link and the session controller on top

// The USB link as the application makes it, on the real HID manager, noting when each frame
// reaches the session controller.
class RecordingHidLink final : public IKVHIDDevice, public DeviceDelegate {
public:
    struct Delivery {
        double at;
        int32_t type;
        std::vector<uint8_t> bytes;
    };
    RecordingHidLink(MainLoop& loop, HidManager& manager) : device_(&loop, &manager) {}

    bool initialize(DeviceDelegate* controller) override {
        controller_ = controller;
        // A shared_ptr with no owner that points at this object: it can be called through, but
        // neither keeps the link alive nor deletes it. An owning pointer here would make the link
        // hold itself through `device_`. As a member, `device_` does not outlive the link it
        // calls.
        return device_.initialize(std::shared_ptr<DeviceDelegate>(std::shared_ptr<void>(), this));
    }
    int32_t hidWrite(const uint8_t* data, int64_t size) override { return device_.hidWrite(data, size); }

    // This and the two callbacks below note the event first and then pass it on, so the record is
    // complete by the time the controller reacts. They need initialize() to have set
    // `controller_`.
    void idrReaderOpened(uint32_t vendorId) override {
        opened.push_back(vendorId);
        controller_->idrReaderOpened(vendorId);
    }
    void idrReaderClosed(uint32_t vendorId) override {
        closed.push_back(vendorId);
        controller_->idrReaderClosed(vendorId);
    }
    void idrData(int32_t type, int32_t withLen, const uint8_t* withDate) override {
        // The bytes are copied, since the pointer is promised only for the length of the call.
        deliveries.push_back({monotonicSeconds(), type, std::vector<uint8_t>(withDate, withDate + withLen)});
        controller_->idrData(type, withLen, withDate);
    }

    std::vector<uint32_t> opened, closed;
    std::vector<Delivery> deliveries;

private:
    KVHIDDevice device_;
    DeviceDelegate* controller_ = nullptr;
};

class ReceiverLink : public HidrawTestBase {
protected:
    void SetUp() override {
        HidrawTestBase::SetUp();
        fp = std::make_unique<FakePlatform>();
        fp->platform.mainLoop = loop.get();
        fp->platform.hid = manager.get();
        // The key is stored before the controller is made, so it is there however early the
        // controller reads it.
        fp->settings.set("serial_key", kSerialKey);
        auto& services = fp->install();
        op = &fakes.makeController(services, nullptr, [this](DataOperate::Collaborators& peers) {
            peers.makeHidDevice = [this] {
                auto made = std::make_shared<RecordingHidLink>(*loop, *manager);
                // Ownership goes to the controller through the returned pointer. The fixture keeps
                // a plain one for looking at the records and must not use it once the controller
                // has let the link go.
                link = made.get();
                return made;
            };
        });
        // Set only if the controller asked the factory for its link, so a failure here means that
        // it was built without one.
        ASSERT_TRUE(link);
    }
    void TearDown() override {
        // The plain pointers are cleared first. The platform goes before the base class's
        // teardown, because it refers to the loop and the manager that the teardown destroys.
        op = nullptr;
        link = nullptr;
        fp.reset();
        HidrawTestBase::TearDown();
    }

    DeviceInfo& info() { return *DataApplication::shareInfo().deviceInfo(); }

    // Plugs a receiver with a mouse interface and the vendor interface, and waits for the link.
    Receiver plugReceiver(uint16_t vendor, uint16_t product) {
        Receiver r = bench->plug(vendor, product, {"mouse.bin", "vendor_ff03.bin"});
        // The link counts as up when the device info says so; the controller sets this as a result
        // of the frames and events the tests drive through the loop. The wait is an EXPECT, since
        // a function that returns a value cannot use ASSERT.
        EXPECT_TRUE(spinUntil([&] { return info().hidState(); }));
        return r;
    }

    static std::vector<uint8_t> command(uint8_t code, uint8_t battery = 80) { return test::mouseCommand(code, battery); }
    // Output reports with the command code `code`, as the node received them.
    static std::vector<HidrawNode::Write> commandsOf(const HidrawNode& node, uint8_t code) {
        // The third byte is the command code: in 0A 03 22 20 it is 22, behind the report ID and
        // the byte 03. Shorter writes are passed over.
        std::vector<HidrawNode::Write> out;
        for (const auto& w : node.writes())
            if (w.bytes.size() > 2 && w.bytes[2] == code) out.push_back(w);
        return out;
    }

    static constexpr char kSerialKey[] = "Qm7#vK";
    FakeDevicePorts fakes;
    std::unique_ptr<FakePlatform> fp;
    DataOperate* op = nullptr;
    RecordingHidLink* link = nullptr;
};

TEST_F(ReceiverLink, VendorInterfaceIsOpenedAndItsFramesReachTheControllerInOrder) {
    const Receiver r = plugReceiver(0xABC9, 0xCA89);
    EXPECT_EQ(info().vid(), 0xABC9);
    EXPECT_EQ(link->opened, std::vector<uint32_t>{0xABC9});
    EXPECT_EQ(fakes.log.count("js.mouseConnectView"), 1u);
    HidrawNode& mouse = *r.nodes[0];
    HidrawNode& vendor = *r.nodes[1];
    // The mouse interface is left to the system: not held open, never read.
    EXPECT_TRUE(spinUntil([&] { return mouse.openDescriptors() == 0; }));
    // Opening the interface to learn its usage page is allowed, so the check above waits for the
    // descriptor to be closed. An attempted read would be listed here even if it had returned
    // nothing.
    EXPECT_TRUE(mouse.readSizes().empty());
    EXPECT_EQ(vendor.openDescriptors(), 1);
    EXPECT_EQ(vendor.opens(), 1);

    // Drops what connecting has logged, so the list compared below holds the effects of the three
    // frames alone.
    fakes.log.clear();
    // Three key frames in one burst: a menu key, another, the screenshot key.
    vendor.push(command(0x41));
    vendor.push(command(0x43));
    vendor.push(command(0x25));
    ASSERT_TRUE(spinUntil([&] { return link->deliveries.size() == 3; }));
    // A menu key jumps to its code plus one: 0x41 is 65 and gives 66, 0x43 is 67 and gives 68. The
    // screenshot key 0x25 opens no view.
    EXPECT_EQ(fakes.log.entries(), (std::vector<std::string>{"app.showAiViewController", "js.MenuJump(66)",
                                                             "app.showAiViewController", "js.MenuJump(68)",
                                                             "paste.screenshot"}));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(link->deliveries[i].type, 2);
        EXPECT_EQ(link->deliveries[i].bytes.size(), 16u);
    }
    // One frame per 2 ms hand-off tick.
    for (size_t i = 1; i < 3; ++i)
        EXPECT_GE(link->deliveries[i].at - link->deliveries[i - 1].at, 0.0015) << i;
    // The frames above were built with the helper's default level of 80, so a value still at 0
    // shows that it was not taken from them.
    EXPECT_EQ(info().cbcNumber(), 0) << "menu and screenshot keys carry no battery level";
    vendor.push(command(0x22, 61));  // voice key released, with the battery level
    ASSERT_TRUE(spinUntil([&] { return info().cbcNumber() == 61; }));
}

TEST_F(ReceiverLink, ResolutionGoesOutAsOneOutputReportWithItsReportId) {
    const Receiver r = plugReceiver(0xABC9, 0xCA89);
    HidrawNode& vendor = *r.nodes[1];
    info().setDpi(1200);
    op->writeDPIToDevice();
    ASSERT_TRUE(spinUntil([&] { return !commandsOf(vendor, 0x22).empty(); }, 5.0));
    // Waits on after the first write, so a repeated command would arrive in time to be counted.
    spinFor(1.2);
    const auto sent = commandsOf(vendor, 0x22);
    ASSERT_EQ(sent.size(), 1u);
    // With 1200 set, the fourth byte is expected to be 0x20. The report ID 0x0A is already the
    // first byte of the frame and must not be added a second time.
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0x0A, 0x03, 0x22, 0x20, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(r.nodes[0]->writes().empty());
}

// A command to the mouse that its receiver refuses leaves one warning with errno's text.
TEST_F(ReceiverLink, CommandTheReceiverRefusesLeavesOneWarning) {
    const Receiver r = plugReceiver(0xABC9, 0xCA89);
    HidrawNode& vendor = *r.nodes[1];
    // Set up after the receiver has linked, so lines written while connecting are not counted.
    CapturingLog log;
    vendor.failWrites(EIO);
    info().setDpi(1200);
    op->writeDPIToDevice();
    ASSERT_TRUE(spinUntil([&] { return !log.lines().empty(); }, 5.0));
    // Leaves time for a second warning to turn up before the count is checked.
    spinFor(0.2);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              std::make_pair(log::Level::Warning, "writing output report 10 to " + vendor.devnode() +
                                                      " failed: Input/output error"));
    EXPECT_TRUE(vendor.writes().empty());
}

TEST_F(ReceiverLink, SerialRequestRepeatsEveryTwoSecondsUntilASerialFrameArrives) {
    // Read before the receiver is plugged in, so the first delay includes the time the link needs
    // to come up. The upper limit below leaves room for that.
    const double openedAt = monotonicSeconds();
    const Receiver r = plugReceiver(0xABC9, 0xCA89);
    HidrawNode& vendor = *r.nodes[1];
    // At one request in two seconds the third is due about six seconds after the link is up; the
    // limit of twelve allows for a slow machine.
    ASSERT_TRUE(spinUntil([&] { return commandsOf(vendor, 0x26).size() == 3; }, 12.0));
    const auto requests = commandsOf(vendor, 0x26);
    EXPECT_EQ(requests[0].bytes, (std::vector<uint8_t>{0x0A, 0x03, 0x26, 0, 0, 0, 0, 0, 0, 0}));
    // The first comes 2 s after the link came up (the output queue was idle: it leaves at once).
    EXPECT_GE(requests[0].at - openedAt, 1.9);
    EXPECT_LE(requests[0].at - openedAt, 4.0);
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].at - requests[i - 1].at, 0.9) << i;
        EXPECT_LE(requests[i].at - requests[i - 1].at, 3.1) << i;
    }
    // Three requests span two periods, so 4 seconds. The tolerance does not grow with the number
    // of gaps, which makes this stricter than the check of single gaps: two gaps of 3 seconds
    // would pass there and fail here.
    EXPECT_NEAR(requests[2].at - requests[0].at, 4.0, 1.1);

    // The mouse answers with its serial frame: no request is queued after it.
    std::vector<uint8_t> chunk(8);
    const std::string key = kSerialKey;
    // Each byte is 0x22 XORed with the key's byte at that position. The key is shorter than the
    // chunk, so its index wraps around with the remainder.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(0x22 ^ key[i % key.size()]);
    // Two header bytes, the eight bytes of the chunk and six more make 16, the length of the other
    // frames from the mouse.
    std::vector<uint8_t> serial = {0x0A, 0x0A};
    serial.insert(serial.end(), chunk.begin(), chunk.end());
    serial.insert(serial.end(), {1, 2, 3, 4, 5, 6});
    vendor.push(serial);
    ASSERT_TRUE(spinUntil([&] { return !info().sn().value_or("").empty(); }));
    // Requests that were queued before the answer came still go out. They are counted here, next
    // to the ones already sent and with no turn of the loop between the two counts, and the final
    // total must be exactly their sum.
    const auto queued = std::count_if(op->allSendDataList().begin(), op->allSendDataList().end(),
                                      [](const auto& f) { return f.size() > 2 && f[2] == 0x26; });
    const auto sentBefore = commandsOf(vendor, 0x26).size();
    ASSERT_TRUE(spinUntil([&] { return !op->snTimer(); }, 3.0)) << "the next tick stops the request";
    spinFor(1.5);  // what was queued has left
    EXPECT_EQ(commandsOf(vendor, 0x26).size(), sentBefore + static_cast<size_t>(queued));
    EXPECT_EQ(info().mouseMode(), 1);
}

TEST_F(ReceiverLink, UnplugClosesTheReceiverOnceAndReplugOpensItAgain) {
    const Receiver first = plugReceiver(0xABC9, 0xCA89);
    bench->unplug(first);
    ASSERT_TRUE(spinUntil([&] { return !info().hidState(); }));
    spinFor(0.3);  // every interface's removal has come in by now
    // Two interfaces were removed, yet the controller hears of one close, because the link is a
    // single one to the vendor interface.
    EXPECT_EQ(link->closed, std::vector<uint32_t>{0xABC9});
    EXPECT_EQ(fakes.log.count("js.mouseDisconnectView"), 1u);
    EXPECT_EQ(info().vid(), 0);
    for (const auto& node : first.nodes) EXPECT_EQ(node->openDescriptors(), 0) << node->devnode();
    // Writes meet no receiver now.
    EXPECT_EQ(link->hidWrite(std::vector<uint8_t>(10, 0x0A).data(), 10), hidStatus::notOpen);

    // The second receiver has the same IDs but another port and other nodes, so the link has to
    // open a new device and cannot go on with the old one.
    const Receiver second = plugReceiver(0xABC9, 0xCA89);
    EXPECT_EQ(link->opened, (std::vector<uint32_t>{0xABC9, 0xABC9}));
    EXPECT_EQ(fakes.log.count("js.mouseConnectView"), 2u);
    EXPECT_EQ(second.nodes[1]->openDescriptors(), 1);
    second.nodes[1]->push(command(0x25));
    ASSERT_TRUE(spinUntil([&] { return fakes.log.contains("paste.screenshot"); }));
    // Opening the receiver again must not report a further close of the first.
    EXPECT_EQ(link->closed.size(), 1u);
}

class ReceiverMicrophone : public ReceiverLink, public testing::WithParamInterface<uint16_t> {};

TEST_P(ReceiverMicrophone, VoiceKeyStartsAndStopsTheMicrophoneOfItsReceiverOnly) {
    const uint16_t vendorId = GetParam();
    // 0xABC8 is the receiver whose voice key also runs the recorder. With 0xABC9 the speech
    // connection opens in the same way but the recorder stays off.
    const bool microphone = vendorId == 0xABC8;
    const Receiver r = plugReceiver(vendorId, vendorId == 0xABC8 ? 0xCA88 : 0xCA89);
    HidrawNode& vendor = *r.nodes[1];
    fakes.log.clear();
    vendor.push(command(0x21));  // voice key down
    ASSERT_TRUE(spinUntil([&] { return fakes.log.contains("speech.connect"); }));
    // Looked at as soon as the speech connection is logged, so the recorder must have started by
    // that point and not at some later one.
    EXPECT_EQ(fakes.log.contains("recorder.start"), microphone);
    vendor.push(command(0x22));  // voice key up
    ASSERT_TRUE(spinUntil([&] { return fakes.log.contains("view.hide"); }));
    // A copy, so both iterators below point into the same list and can be compared.
    const auto log = fakes.log.entries();
    const auto start = std::find(log.begin(), log.end(), "recorder.start");
    const auto stop = std::find(log.begin(), log.end(), "recorder.stop");
    if (microphone) {
        // Both must be found before their positions are compared; otherwise a missing stop, which
        // sits at the end of the list, would pass as later than the start.
        ASSERT_NE(start, log.end());
        ASSERT_NE(stop, log.end());
        EXPECT_LT(start - log.begin(), stop - log.begin());
    } else {
        EXPECT_EQ(start, log.end());
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, ReceiverMicrophone, testing::Values(0xABC8, 0xABC9),
                         [](const testing::TestParamInfo<uint16_t>& i) {
                             // gtest allows letters and digits in these names, so each vendor ID
                             // is given a word in place of its number.
                             return i.param == 0xABC8 ? std::string("SystemInput") : std::string("VoiceInFrames");
                         });

}  // namespace
}  // namespace mc::test
