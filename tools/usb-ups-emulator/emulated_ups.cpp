// The emulated UPSes: umockdev testbed devices plus one ioctl handler per node. Handlers run on
// umockdev's own thread, so every device's state is guarded by the testbed's mutex.
#include "emulated_ups.hpp"

#include <asm/ioctl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <umockdev.h>

#include "ups_descriptors.hpp"
#include "source/usb/report.hpp"
#include "source/usb/usages.hpp"

namespace ampvigil::testing {

using namespace source::usb;

namespace {

// hidraw ioctl numbers ('H' type).
constexpr unsigned kNrSetFeature = 0x06;
constexpr unsigned kNrGetFeature = 0x07;
constexpr unsigned kNrGetInput = 0x0A;
constexpr std::size_t kQueueLimit = 64;  // reports hidraw keeps per node

// Two uppercase digits for each byte with nothing between them: {0x05, 0x84} becomes "0584", the
// form in which add_to_sysfs() writes the report descriptor into the umockdev record.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02X}", b);
    return out;
}

}  // namespace

// Sets only the descriptor, serial and port; the ids and names stay at the defaults in UpsModel,
// so changing those defaults changes this UPS too.
UpsModel line_interactive_model(std::optional<std::string> serial, std::string port) {
    UpsModel m;
    m.descriptor = kLineInteractiveUps;
    m.serial = std::move(serial);
    m.port = std::move(port);
    return m;
}

UpsModel nested_converter_model(std::optional<std::string> serial, std::string port) {
    UpsModel m;
    m.descriptor = kNestedConverterUps;
    m.vendor_id = "fff1";
    m.product_id = "0601";
    m.manufacturer = "Contoso Energy";
    m.product = "NC 900";
    m.serial = std::move(serial);
    m.port = std::move(port);
    // Requests for an input report now stall in on_ioctl(), so input values reach the program only
    // as queued reports through on_read().
    m.answers_input_on_demand = false;
    return m;
}

UpsModel q1_bridge_model(std::string port) {
    UpsModel m;
    m.descriptor = kQ1Bridge;
    m.vendor_id = "0665";
    m.product_id = "5161";
    m.manufacturer = "INNO TECH";
    m.product = "USB to Serial";
    m.port = std::move(port);
    // Having any entry here is also what makes on_write() accept output reports; with an empty map
    // each write fails with EPIPE. The keys are commands without their carriage return, while the
    // replies include theirs.
    m.q1_replies = {{"Q1", "(229.4 229.4 229.4 013 49.9 13.1 25.0 00001001\r"},
                    {"F", "#230.0 003 012.0 50.0\r"},
                    {"I", "#BRIDGED POWER   BP-800     V1.0      \r"}};
    return m;
}

struct UsbTestbed::Device {
    UpsModel model;
    ReportDescriptor descriptor;
    // Keyed by type and report id, with the id byte kept at the front even for a device that
    // numbers no reports (id 0 there). Unplugging leaves these bytes alone, which is how replug()
    // brings the old values back.
    std::map<std::pair<ReportType, std::uint8_t>, std::vector<std::uint8_t>> reports;
    std::deque<std::vector<std::uint8_t>> queue;  // interrupt reports not read yet
    int hidraw = -1;                              // node number while plugged
    int generation = 0;                           // bumped at every plug: older opens are dead
    bool plugged = false;
    int feature_writes = 0;
    std::vector<std::string> syspaths;  // the USB device, its interface, the HID device, the node
    // Holds one reference of our own, released when a replug makes a new handler or when the
    // testbed is destroyed.
    UMockdevIoctlBase* handler = nullptr;
    std::map<UMockdevIoctlClient*, int> clients;  // open nodes and the generation they opened
    // Points to the one mutex in Impl that all devices share; the C callbacks receive only the
    // Device, so they reach the mutex through it.
    std::mutex* mutex = nullptr;
    std::string q1_command;                // a bridged unit's command so far
    std::vector<std::string> q1_received;  // and the ones it took
};

struct UsbTestbed::Impl {
    UMockdevTestbed* testbed = nullptr;
    mutable std::mutex mutex;
    // Held by pointer because the signal handlers keep the raw Device address: growing the vector
    // moves the pointers, not the devices. Entries are not removed on unplug, so an index given
    // out by plug() stays valid.
    std::vector<std::unique_ptr<Device>> devices;
    int hid_sequence = 0;
    int next_node = 0;
};

namespace {

// Reports are kept as the ioctls pass them, id byte first; a device that numbers no reports sends
// the data alone.
void queue_input(UsbTestbed::Device& d, const std::vector<std::uint8_t>& report) {
    if (d.descriptor.numbered || report.empty())
        d.queue.push_back(report);
    else
        d.queue.emplace_back(report.begin() + 1, report.end());
    while (d.queue.size() > kQueueLimit) d.queue.pop_front();
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* d = static_cast<UsbTestbed::Device*>(user);
    std::lock_guard lock(*d->mutex);
    // Ties this open to the current plug. A node opened at generation 1 is refused while the
    // device is unplugged, and still refused after a replug has raised the generation to 2.
    d->clients[client] = d->generation;
}

void on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* d = static_cast<UsbTestbed::Device*>(user);
    std::lock_guard lock(*d->mutex);
    d->clients.erase(client);
}

// A node opened before the last unplug belongs to a device that is gone.
bool alive(UsbTestbed::Device& d, UMockdevIoctlClient* client) {
    auto it = d.clients.find(client);
    return d.plugged && it != d.clients.end() && it->second == d.generation;
}

// What a delayed answer needs once on_ioctl() has returned. The bytes are a copy taken at request
// time, so a later set() or unplug() does not change the answer.
struct LateAnswer {
    UMockdevIoctlClient* client;
    UMockdevIoctlData* data;
    std::vector<std::uint8_t> bytes;
};

// Runs once, from the timer that on_ioctl() attaches. It reads no Device state and so takes no
// mutex. It frees its own argument, so it must return G_SOURCE_REMOVE: a second run would use
// freed memory.
gboolean answer_late(gpointer user) {
    auto* late = static_cast<LateAnswer*>(user);
    umockdev_ioctl_data_update(late->data, 0, late->bytes.data(), static_cast<gint>(late->bytes.size()));
    umockdev_ioctl_client_complete(late->client, static_cast<glong>(late->bytes.size()), 0);
    g_object_unref(late->client);
    delete late;
    return G_SOURCE_REMOVE;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* d = static_cast<UsbTestbed::Device*>(user);
    const gulong request = umockdev_ioctl_client_get_request(client);
    // Switching the node to non-blocking mode touches no device state, so it is answered before
    // the lock and succeeds even when the device is gone.
    if (request == FIONBIO) {
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    std::lock_guard lock(*d->mutex);
    if (!alive(*d, client)) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    const unsigned nr = _IOC_NR(request);
    if (_IOC_TYPE(request) != 'H' || (nr != kNrGetFeature && nr != kNrGetInput && nr != kNrSetFeature)) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    // The hidraw report ioctls carry the caller's buffer length in the request number itself, so
    // requests for 8 and for 64 bytes differ in value. That is why the check above compares only
    // type and number, not the whole request.
    const std::size_t length = _IOC_SIZE(request);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    // The ioctl argument is a pointer in the client process; this fetches the buffer of that
    // length behind it. A pointer that cannot be followed ends in EFAULT, as it would in the
    // kernel.
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, length, &error);
    if (data == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    guint8* bytes = nullptr;
    gint size = 0;
    umockdev_ioctl_data_retrieve(data, &bytes, &size);
    // The caller puts the wanted report id in the first byte of the buffer, for reads as well as
    // writes.
    const std::uint8_t id = size > 0 ? bytes[0] : 0;
    const ReportType type = nr == kNrGetInput ? ReportType::input : ReportType::feature;
    // A device without numbered reports keeps its single report of each type under id 0, so the id
    // byte the caller sent is ignored for it.
    auto it = d->reports.find({type, d->descriptor.numbered ? id : std::uint8_t{0}});
    // A request for a report the device does not have, or will not be asked for, stalls.
    const auto& refused = d->model.refused_features;
    if (it == d->reports.end() || (nr == kNrGetInput && !d->model.answers_input_on_demand) ||
        (type == ReportType::feature && std::find(refused.begin(), refused.end(), it->first.second) != refused.end())) {
        umockdev_ioctl_client_complete(client, -1, EPIPE);
        return TRUE;
    }
    auto& report = it->second;
    // Neither side may be overrun: an 8-byte report asked for with a 4-byte buffer gives 4 bytes,
    // and a 4-byte write into that report changes its first 4 bytes and leaves the rest. The same
    // count is the ioctl's result.
    const std::size_t n = std::min<std::size_t>(report.size(), length);
    if (nr == kNrSetFeature) {
        std::copy(bytes, bytes + n, report.begin());
        ++d->feature_writes;
    } else if (d->model.feature_delay.count() > 0) {
        // Answered later, from this handler thread's main loop, which meanwhile serves the
        // other nodes.
        auto* late = new LateAnswer{client, data, std::vector<std::uint8_t>(report.begin(), report.begin() + n)};
        // The request outlives this call, so the client needs a reference of its own until
        // answer_late() has completed it and dropped the reference.
        g_object_ref(client);
        GSource* timer = g_timeout_source_new(static_cast<guint>(d->model.feature_delay.count()));
        g_source_set_callback(timer, answer_late, late, nullptr);
        g_source_attach(timer, g_main_context_get_thread_default());
        // The main context took its own reference when the timer was attached, so dropping ours
        // does not cancel it.
        g_source_unref(timer);
        // TRUE tells umockdev that the request is taken care of although it is not completed yet.
        // The client waits until answer_late() completes it.
        return TRUE;
    } else {
        umockdev_ioctl_data_update(data, 0, report.data(), static_cast<gint>(n));
    }
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
    return TRUE;
}

gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* d = static_cast<UsbTestbed::Device*>(user);
    std::lock_guard lock(*d->mutex);
    if (!alive(*d, client)) {
        // A read from a gone device fails with EIO, whereas ioctls and writes fail with ENODEV;
        // the kernel's hidraw makes the same distinction.
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    // Nothing here waits for a report to arrive: an empty queue is answered at once with EAGAIN,
    // and the reader has to try again.
    if (d->queue.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    guint8* bytes = nullptr;
    gint size = 0;
    umockdev_ioctl_data_retrieve(arg, &bytes, &size);
    auto report = std::move(d->queue.front());
    d->queue.pop_front();
    // One read takes one whole report off the queue. If the buffer is shorter, the rest of that
    // report is lost rather than kept for the next read.
    const std::size_t n = std::min<std::size_t>(report.size(), static_cast<std::size_t>(size));
    umockdev_ioctl_data_update(arg, 0, report.data(), static_cast<gint>(n));
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
    return TRUE;
}

// A bridged Q1 unit: the output report's 8 data bytes add to the command; at its carriage return
// the reply is queued as input reports. Under the mutex.
void take_q1_output(UsbTestbed::Device& d, const guint8* bytes, std::size_t size) {
    for (std::size_t i = 1; i < size; ++i) {  // after the report id
        const char c = static_cast<char>(bytes[i]);
        // Output reports have a fixed size, so a short command is padded with zeros. "Q1\r" fills
        // 3 of the 8 data bytes and the other 5 are skipped here.
        if (c == '\0') continue;
        if (c != '\r') {
            d.q1_command += c;
            continue;
        }
        // Takes the finished command and empties the buffer in one step, so bytes after the
        // carriage return in the same report start the next command.
        const std::string command = std::exchange(d.q1_command, {});
        d.q1_received.push_back(command);
        auto& status = d.model.q1_replies["Q1"];
        // The reply ends in a carriage return, so the last status bit is the second character from
        // the end. With the model's reply of 47 characters that is index 45: "00001001" becomes
        // "00001000", and the next "Q" turns it back.
        if (command == "Q" && status.size() >= 2) {
            char& beeper = status[status.size() - 2];
            beeper = beeper == '1' ? '0' : '1';
        }
        auto reply = d.model.q1_replies.find(command);
        // "Q" normally ends here: it has changed the stored "Q1" reply but has no entry of its
        // own, so nothing is queued. The command was recorded in q1_received either way.
        if (reply == d.model.q1_replies.end()) continue;
        // Cuts the reply into pieces of 8. The 22 characters of the "F" reply make three reports
        // holding 8, 8 and 6 characters, the last one padded with two zeros.
        for (std::size_t at = 0; at < reply->second.size(); at += 8) {
            // Nine bytes: the report id 0, then the 8 data bytes. queue_input() drops the id again
            // when the device numbers no reports.
            std::vector<std::uint8_t> report(9, 0);
            const auto piece = reply->second.substr(at, 8);
            std::copy(piece.begin(), piece.end(), report.begin() + 1);
            queue_input(d, report);
        }
    }
}

gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* d = static_cast<UsbTestbed::Device*>(user);
    std::lock_guard lock(*d->mutex);
    if (!alive(*d, client)) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    guint8* bytes = nullptr;
    gint size = 0;
    umockdev_ioctl_data_retrieve(arg, &bytes, &size);
    // Checked on each write, so a device plugged in without replies starts accepting output
    // reports once set_q1_reply() has given it one.
    if (d->model.q1_replies.empty()) {
        umockdev_ioctl_client_complete(client, -1, EPIPE);  // no output reports
        return TRUE;
    }
    take_q1_output(*d, bytes, static_cast<std::size_t>(size));
    umockdev_ioctl_client_complete(client, size, 0);
    return TRUE;
}

}  // namespace

UsbTestbed::UsbTestbed() : impl_(std::make_unique<Impl>()) { impl_->testbed = umockdev_testbed_new(); }

// The handlers were connected with raw Device pointers. The devices themselves are freed with
// impl_, after this body has run, so they still exist while the handlers are released.
UsbTestbed::~UsbTestbed() {
    for (auto& d : impl_->devices)
        if (d->handler) g_object_unref(d->handler);
    g_object_unref(impl_->testbed);
}

bool UsbTestbed::preloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    // Searches for a part of the string because LD_PRELOAD may list several libraries and full
    // paths.
    return preload != nullptr && std::strstr(preload, "umockdev-preload") != nullptr;
}

int UsbTestbed::plug(UpsModel model) {
    auto d = std::make_unique<Device>();
    d->mutex = &impl_->mutex;
    d->model = std::move(model);
    // A descriptor that does not parse is no error here: the device still gets its node, but has
    // no fields and no reports beyond recorded ones, so other report requests stall with EPIPE.
    if (auto parsed = parse_descriptor(d->model.descriptor)) {
        d->descriptor = std::move(*parsed);
        for (const auto& r : d->descriptor.report_sizes) {
            // Reports start as zeros behind their id byte, and the recorded feature reports
            // replace them afterwards. The values of a UPS come later, from start_values().
            std::vector<std::uint8_t> bytes(d->descriptor.report_length(r.type, r.report_id), 0);
            bytes[0] = r.report_id;
            d->reports[{r.type, r.report_id}] = bytes;
        }
    }
    for (const auto& [id, bytes] : d->model.recorded_features) d->reports[{ReportType::feature, id}] = bytes;
    // The unique_ptr is moved into the vector below, so the raw pointer is kept for the calls
    // after that.
    Device* device = d.get();
    int index;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->devices.push_back(std::move(d));
        index = static_cast<int>(impl_->devices.size()) - 1;
        take_node(*device);
    }
    add_to_sysfs(*device);
    return index;
}

// A node number never used before in this testbed (umockdev cannot create a node again once it
// was removed); the kernel would reuse the lowest free one. Under the mutex.
void UsbTestbed::take_node(Device& d) {
    // With UPSes at nodes 0 and 1, replugging the first one puts it at node 2, while its index in
    // the testbed stays 0.
    d.hidraw = impl_->next_node++;
    d.plugged = true;
    ++d.generation;
}

// Called without the mutex: umockdev's thread may be waiting for it in a handler meanwhile.
void UsbTestbed::add_to_sysfs(Device& d) {
    const int number = d.hidraw;
    const std::string usb = fmt::format("/devices/pci0000:00/0000:00:14.0/usb1/1-{}", d.model.port);
    const std::string intf = fmt::format("{}/1-{}:1.0", usb, d.model.port);
    // For the first device plugged in at port 1 with ids fff0 and 0001, the last part is
    // 0003:fff0:0001.0001. The sequence number rises at each plug and replug, so a replugged
    // device gets a new HID path as well as a new node.
    const std::string hid = fmt::format("{}/0003:{}:{}.{:04X}", intf, d.model.vendor_id, d.model.product_id,
                                        ++impl_->hid_sequence);
    // Records go from parent to child: USB device, interface, HID device, hidraw node. Without a
    // serial its whole line is left out, so the attribute does not exist, which differs from an
    // empty one. The node number is also the minor number of the device.
    std::string record = fmt::format(
        "P: {}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor={}\nA: idProduct={}\nA: manufacturer={}\n"
        "A: product={}\n{}A: busnum=1\nA: devpath={}\n\n"
        "P: {}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceClass=03\n\n"
        "P: {}\nE: SUBSYSTEM=hid\nH: report_descriptor={}\n\n"
        "P: {}/hidraw/hidraw{}\nN: hidraw{}\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw{}\nA: dev=240:{}\n"
        "L: device=../../../{}\n\n",
        usb, d.model.vendor_id, d.model.product_id, d.model.manufacturer, d.model.product,
        d.model.serial ? fmt::format("A: serial={}\n", *d.model.serial) : "", d.model.port, intf, hid,
        hex(d.model.descriptor), hid, number, number, number, number, hid.substr(hid.rfind('/') + 1));
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, record.c_str(), &error)) {
        std::string message = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("umockdev refused the device: " + message);
    }
    // Kept from parent to child, since unplug() walks the list backwards.
    d.syspaths = {"/sys" + usb, "/sys" + intf, "/sys" + hid, fmt::format("/sys{}/hidraw/hidraw{}", hid, number)};
    if (d.handler) g_object_unref(d.handler);
    d.handler = umockdev_ioctl_base_new();
    // The signals are connected before the handler is attached to the node, so that no open goes
    // unrecorded: alive() refuses a client that on_connected() has not noted.
    g_signal_connect(d.handler, "client-connected", G_CALLBACK(on_connected), &d);
    g_signal_connect(d.handler, "client-vanished", G_CALLBACK(on_vanished), &d);
    g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &d);
    g_signal_connect(d.handler, "handle-read", G_CALLBACK(on_read), &d);
    g_signal_connect(d.handler, "handle-write", G_CALLBACK(on_write), &d);
    const std::string dev = fmt::format("/dev/hidraw{}", number);
    // GLib wants the error pointer to be null on entry; it still is here, because a failure of the
    // first call has already thrown.
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, dev.c_str(), d.handler, &error)) {
        std::string message = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("umockdev cannot attach the handler: " + message);
    }
}

void UsbTestbed::unplug(int ups) {
    Device* d;
    {
        std::lock_guard lock(impl_->mutex);
        // A bad index throws std::out_of_range, here and in the other calls that take one.
        d = impl_->devices.at(ups).get();
        if (!d->plugged) return;
        d->plugged = false;
        // Reports not read yet are lost with the device, but the stored report bytes stay for
        // replug().
        d->queue.clear();
    }
    // The handler stays: nodes opened before keep answering, with ENODEV, until closed.
    // Children first: umockdev removes a device's class link only with the device itself.
    for (auto it = d->syspaths.rbegin(); it != d->syspaths.rend(); ++it)
        umockdev_testbed_remove_device(impl_->testbed, it->c_str());
}

void UsbTestbed::replug(int ups) {
    Device* d;
    {
        std::lock_guard lock(impl_->mutex);
        d = impl_->devices.at(ups).get();
        if (d->plugged) return;
        take_node(*d);
        // The queue was emptied at unplug, so each input report is queued once. A program that
        // learns values only from interrupt reports then gets them all from the new node.
        for (const auto& [key, report] : d->reports)
            if (key.first == ReportType::input) queue_input(*d, report);
    }
    add_to_sysfs(*d);
}

void UsbTestbed::set(int ups, Usage usage, Usage under, std::int64_t raw) {
    std::lock_guard lock(impl_->mutex);
    auto& d = *impl_->devices.at(ups);
    std::vector<std::pair<ReportType, std::uint8_t>> changed;
    for (const auto& f : d.descriptor.fields) {
        // No match is not an error: a usage the descriptor lacks, or has only under another
        // collection, leaves everything as it was.
        if (f.usage != usage || (under != 0 && !f.under(under))) continue;
        auto& report = d.reports[{f.type, f.report_id}];
        const auto before = extract(d.descriptor, f, report);
        if (!insert(d.descriptor, f, report, raw)) throw std::runtime_error("value out of the field's range");
        // Only noted here and queued after the loop, so the report sent carries the new value in
        // each matching field it holds. Feature reports are not sent; the program has to ask for
        // them.
        if (f.type == ReportType::input && before != raw) changed.emplace_back(f.type, f.report_id);
    }
    for (const auto& key : changed)
        if (d.plugged) queue_input(d, d.reports[key]);
}

void UsbTestbed::start_values(int ups) {
    using namespace usages;
    // Read in a block of its own because set() locks the same mutex, which is not recursive:
    // holding it across the calls below would deadlock.
    bool nested;
    {
        std::lock_guard lock(impl_->mutex);
        nested = impl_->devices.at(ups)->model.descriptor == kNestedConverterUps;
    }
    set(ups, kRemainingCapacity, 0, 100);
    set(ups, kRunTimeToEmpty, 0, 2400);
    set(ups, kVoltage, kInput, nested ? 120 : 230);
    set(ups, kVoltage, kOutput, nested ? 120 : 230);
    set(ups, kPercentLoad, 0, 30);
    set(ups, kTemperature, 0, nested ? 298 : 2982);
    set(ups, kVoltage, nested ? kBattery : kPowerSummary, nested ? 273 : 1365);
    set(ups, kFrequency, kInput, nested ? 60 : 500);
    // The raw numbers differ between the two models because each descriptor has its own scale, and
    // the nested model is not given these three values here.
    if (!nested) {
        set(ups, kFrequency, kOutput, 500);
        set(ups, kBatteryPresent, 0, 1);
        set(ups, kAudibleAlarmControl, 0, 2);
    }
    set(ups, kAcPresent, 0, 1);
    set(ups, kCharging, 0, 1);
    set(ups, kTest, 0, 6);
    // A device that only sends its values has sent them all once by the time it is opened.
    std::lock_guard lock(impl_->mutex);
    auto& d = *impl_->devices.at(ups);
    // The set() calls above queued a report for each change, many of them with values still at
    // zero. They give way to one complete copy of each input report.
    d.queue.clear();
    for (const auto& [key, report] : d.reports)
        if (key.first == ReportType::input) queue_input(d, report);
}

// Returns the first feature field with the usage, in descriptor order and under any collection;
// input fields with the same usage are passed over.
std::optional<std::int64_t> UsbTestbed::feature_value(int ups, Usage usage) const {
    std::lock_guard lock(impl_->mutex);
    const auto& d = *impl_->devices.at(ups);
    for (const auto& f : d.descriptor.fields)
        if (f.usage == usage && f.type == ReportType::feature)
            return extract(d.descriptor, f, d.reports.at({f.type, f.report_id}));
    return std::nullopt;
}

std::vector<std::uint8_t> UsbTestbed::feature_report(int ups, std::uint8_t report_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto& reports = impl_->devices.at(ups)->reports;
    auto it = reports.find({ReportType::feature, report_id});
    return it == reports.end() ? std::vector<std::uint8_t>{} : it->second;
}

int UsbTestbed::feature_writes(int ups) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(ups)->feature_writes;
}

std::vector<std::string> UsbTestbed::q1_received(int ups) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(ups)->q1_received;
}

// The reply is used from the next command on and is sent exactly as given, so it must bring its
// own carriage return. The "Q" toggle also relies on that one character at the end of the "Q1"
// reply.
void UsbTestbed::set_q1_reply(int ups, const std::string& command, std::string reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->devices.at(ups)->model.q1_replies[command] = std::move(reply);
}

// After unplug() this is still the path of the removed node; it changes only when replug() takes a
// new number.
std::string UsbTestbed::node(int ups) const {
    std::lock_guard lock(impl_->mutex);
    return fmt::format("/dev/hidraw{}", impl_->devices.at(ups)->hidraw);
}

std::map<std::string, std::string> UsbTestbed::child_environment() const {
    // umockdev returns a string the caller must free; the map has made its own copy by then.
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    std::map<std::string, std::string> env{{"LD_PRELOAD", "libumockdev-preload.so.0"}, {"UMOCKDEV_DIR", root}};
    g_free(root);
    return env;
}

}  // namespace ampvigil::testing
