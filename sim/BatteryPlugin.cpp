/*
 * Mirrors BlueZ's battery plugin for one device object: LinkUp reads the battery level, Read
 * subscribes to its notifications, Registered exports the Battery1 interface with the first level,
 * and Notified and Update pass on later changes. Every asynchronous callback captures link_ as it
 * was when issued and is dropped if LinkDown or a newer LinkUp has bumped the counter since.
 * LinkDown, also run by the destructor, clears the GATT pointer and the level and removes the
 * interface if it was exported.
 */
#include "BatteryPlugin.h"

#include <utility>

namespace QeltSim {

namespace {

constexpr uint8_t kMaxPercentage = 100;

}  // namespace

BatteryPlugin::BatteryPlugin(SimContext& context, std::string devicePath)
    : context_(context), path_(std::move(devicePath)) {}

BatteryPlugin::~BatteryPlugin() {
    LinkDown();
}

void BatteryPlugin::LinkUp(GattDatabase& gatt) {
    // Ends any previous link first, so its interface is removed and its pending callbacks go stale
    // before the new link starts.
    LinkDown();
    gatt_ = &gatt;
    const uint64_t link = ++link_;
    // Without a battery level characteristic the plugin does nothing.
    gatt.PluginRead(Uuid16(0x2A19), [this, link](bool ok, const Bytes& value) {
        if (link == link_) {
            Read(ok, value);
        }
    });
}

void BatteryPlugin::LinkDown() {
    ++link_;
    gatt_ = nullptr;
    level_.reset();
    if (exported_) {
        exported_ = false;
        context_.tree.RemoveInterface(path_, kInterface);
    }
}

void BatteryPlugin::Read(bool ok, const Bytes& value) {
    // A failed or empty read ends the plugin's work for this link.
    if (!ok || value.empty() || gatt_ == nullptr) {
        return;
    }
    // The first byte of the read is carried into the registration callback, so the exported level
    // is the one read before subscribing.
    const uint64_t link = link_;
    const uint8_t initial = value[0];
    gatt_->PluginSubscribe(
        Uuid16(0x2A19),
        [this, link, initial](bool registered) {
            if (link == link_) {
                Registered(registered, initial);
            }
        },
        [this, link](const Bytes& notified) {
            if (link == link_) {
                Notified(notified);
            }
        });
}

void BatteryPlugin::Registered(bool ok, uint8_t initial) {
    if (!ok) {
        return;
    }
    ObjectTree& tree = context_.tree;
    tree.AddInterface(path_, kInterface);
    // A level BlueZ does not accept leaves the property absent.
    tree.DeclareProperty(
        path_, kInterface, "Percentage", "y",
        initial <= kMaxPercentage ? std::optional<BusValue>(initial) : std::nullopt);
    exported_ = true;
    level_ = initial;
    tree.AnnounceInterface(path_, kInterface);
    if (initial <= kMaxPercentage) {
        // BlueZ also signals the level the new interface already shows.
        tree.SetMany(path_, kInterface, {{"Percentage", BusValue(initial)}}, {"Percentage"});
    }
}

void BatteryPlugin::Notified(const Bytes& value) {
    // Only levels that arrive after export and differ from the last one go on; a repeat such as 42
    // after 42 changes nothing.
    if (exported_ && !value.empty() && (!level_ || *level_ != value[0])) {
        Update(value[0]);
    }
}

void BatteryPlugin::Update(uint8_t level) {
    // level_ is stored even above 100, so a repeated out-of-range notification is also ignored,
    // while the exported Percentage keeps its last valid value.
    level_ = level;
    if (level <= kMaxPercentage) {
        context_.tree.Set(path_, kInterface, "Percentage", BusValue(level));
    }
}

}  // namespace QeltSim
