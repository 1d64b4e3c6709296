/*
 * Keeps an in-memory tree of D-Bus objects, each with interfaces, properties and method handlers,
 * and serves it on an sd-bus connection through a single fallback callback registered at "/".
 * Callers build objects with AddObject, AddInterface, DeclareProperty and AddMethod, then Announce
 * them. Only announced, managed objects appear in GetManagedObjects and raise InterfacesAdded or
 * InterfacesRemoved from "/", while property changes on any announced object raise
 * PropertiesChanged. Incoming calls go through OnMessage to Dispatch, which counts calls and
 * injects faults on managed objects, then routes to Properties, ObjectManager, Introspect or a
 * registered handler and answers anything else with libdbus-style errors. Signals the bus accepts
 * are counted; Detach drops the registration and every object, and Attach registers again and
 * re-creates the root.
 */
#include "ObjectTree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace QeltSim {

namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// Every object also carries these two, as BlueZ lists them.
constexpr const char* kStandardInterfaces[] = {kIntrospectableInterface, kPropertiesInterface};

// Matches strict descendants only: "/a/b/c" is below "/a/b", but "/a/bc" and "/a/b" itself are
// not. Under the root, every path except "/" counts.
bool IsBelow(const std::string& path, const std::string& parent) {
    if (parent == "/") {
        return path != "/";
    }
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// Writes the XML of one argument list ("in" or "out") of an introspected
// method, splitting the signature into complete types.
void AppendArgs(std::string& xml, const std::string& signature, const char* direction) {
    // A type ends where the bracket depth is back to 0 and the last character read is not 'a'.
    // "a{sv}s" therefore gives "a{sv}" and then "s", and "aay" stays one argument.
    size_t start = 0;
    while (start < signature.size()) {
        size_t end = start;
        int depth = 0;
        do {
            const char c = signature[end];
            if (c == '(' || c == '{') {
                ++depth;
            } else if (c == ')' || c == '}') {
                --depth;
            }
            ++end;
        } while (end < signature.size() && (depth > 0 || signature[end - 1] == 'a'));
        xml += "   <arg type=\"" + signature.substr(start, end - start) + "\" direction=\"" +
               direction + "\"/>\n";
        start = end;
    }
}

}  // namespace

// The text goes through "%s" so a '%' in it is not read as a format directive. Returning 1 marks
// the call as handled whether or not the error reply could be sent.
int ReplyError(sd_bus_message* call, const char* name, const std::string& message) {
    sd_bus_reply_method_errorf(call, name, "%s", message.c_str());
    return 1;
}

ObjectTree::ObjectTree(sd_bus* bus, Counters& counters, FaultInjector& faults)
    : counters_(counters), faults_(faults) {
    // Registration failure throws out of the constructor.
    Attach(bus);
}

// No InterfacesRemoved is sent for the dropped objects, and the tree stays empty until Attach runs
// again.
void ObjectTree::Detach() {
    slot_.reset();
    objects_.clear();
    bus_ = nullptr;
}

void ObjectTree::Attach(sd_bus* bus) {
    sd_bus_slot* slot = nullptr;
    // A fallback at "/" receives calls for every path on the bus, including paths with no object,
    // so Dispatch can answer those too.
    if (sd_bus_add_fallback(bus, &slot, "/", OnMessage, this) < 0) {
        throw std::runtime_error("could not register the object tree");
    }
    bus_ = bus;
    slot_.reset(slot);
    // The root object exists from the start and RemoveObject never deletes it.
    AddObject("/");
}

void ObjectTree::AddObject(const std::string& path, bool managed) {
    // For a path that already exists, the interfaces and the announced flag are kept and only the
    // managed flag is overwritten.
    Object& object = objects_[path];
    object.managed = managed;
}

bool ObjectTree::HasObject(const std::string& path) const {
    return objects_.count(path) != 0;
}

void ObjectTree::RemoveObject(const std::string& path) {
    const auto it = objects_.find(path);
    if (it == objects_.end() || path == "/") {
        return;
    }
    // The signal lists the two standard interfaces plus the object's own, to mirror what
    // InterfacesAdded reported. It is sent only for announced, managed objects.
    if (it->second.announced && it->second.managed) {
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_signal(bus_, &raw, "/", kObjectManagerInterface,
                                      "InterfacesRemoved") >= 0) {
            MessagePtr signal(raw);
            std::vector<std::string> names(std::begin(kStandardInterfaces),
                                           std::end(kStandardInterfaces));
            for (const auto& interface : it->second.interfaces) {
                names.push_back(interface.name);
            }
            int r = sd_bus_message_append_basic(raw, 'o', path.c_str());
            if (r >= 0) {
                r = AppendValue(raw, names);
            }
            if (r >= 0) {
                SendSignal(raw, "InterfacesRemoved");
            }
        }
    }
    // The object is erased even if building or sending the signal failed.
    objects_.erase(it);
}

void ObjectTree::RemoveSubtree(const std::string& path) {
    std::vector<std::string> below = Descendants(path);
    // Deepest first, as a parent outlives its children.
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
        RemoveObject(*it);
    }
    RemoveObject(path);
}

std::vector<std::string> ObjectTree::Descendants(const std::string& path) const {
    std::vector<std::string> result;
    for (const auto& [candidate, object] : objects_) {
        if (IsBelow(candidate, path)) {
            result.push_back(candidate);
        }
    }
    return result;
}

// Throws when the object is missing and ignores a duplicate name. A new interface on an already
// announced object is not signalled until AnnounceInterface is called.
void ObjectTree::AddInterface(const std::string& path, const std::string& interface) {
    Object* object = FindObject(path);
    if (object == nullptr) {
        throw std::logic_error("no object " + path);
    }
    if (FindInterface(*object, interface) == nullptr) {
        object->interfaces.push_back(Interface{interface, {}, {}});
    }
}

void ObjectTree::DeclareProperty(const std::string& path, const std::string& interface,
                                 const std::string& name, const std::string& signature,
                                 std::optional<BusValue> value, PropertySetter setter) {
    Object* object = FindObject(path);
    Interface* iface = object ? FindInterface(*object, interface) : nullptr;
    if (iface == nullptr) {
        throw std::logic_error("no interface " + interface + " on " + path);
    }
    // An absent value declares the property without one: GetAll skips it and Get answers "No such
    // property".
    if (value && signature != SignatureOf(*value)) {
        throw std::logic_error("property " + name + " declared " + signature + " but given " +
                               SignatureOf(*value));
    }
    // Redeclaring replaces the whole property, setter included, but keeps its place in the list
    // and so its order in replies.
    if (Property* existing = FindProperty(*iface, name)) {
        *existing = Property{name, signature, std::move(value), std::move(setter)};
        return;
    }
    iface->properties.push_back(Property{name, signature, std::move(value), std::move(setter)});
}

void ObjectTree::AddMethod(const std::string& path, const std::string& interface,
                           const std::string& member, MethodEntry entry) {
    Object* object = FindObject(path);
    Interface* iface = object ? FindInterface(*object, interface) : nullptr;
    if (iface == nullptr) {
        throw std::logic_error("no interface " + interface + " on " + path);
    }
    // A second registration of the same member replaces the first.
    iface->methods[member] = std::move(entry);
}

void ObjectTree::Announce(const std::string& path) {
    Object* object = FindObject(path);
    // Announce runs once per object; later calls return early.
    if (object == nullptr || object->announced) {
        return;
    }
    object->announced = true;
    // An unmanaged object is still marked announced, which lets its property changes emit
    // PropertiesChanged.
    if (!object->managed) {
        return;
    }
    EmitInterfacesAdded(path, *object, nullptr);
}

// For an interface added after the object was announced. The signal carries just that interface
// with its current property values.
void ObjectTree::AnnounceInterface(const std::string& path, const std::string& interface) {
    Object* object = FindObject(path);
    const Interface* iface = object ? FindInterface(*object, interface) : nullptr;
    if (iface == nullptr || !object->announced || !object->managed) {
        return;
    }
    EmitInterfacesAdded(path, *object, iface);
}

int ObjectTree::EmitInterfacesAdded(const std::string& path, const Object& object,
                                    const Interface* only) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus_, &raw, "/", kObjectManagerInterface, "InterfacesAdded");
    if (r < 0) {
        return r;
    }
    MessagePtr signal(raw);
    r = sd_bus_message_append_basic(raw, 'o', path.c_str());
    // With no single interface given, the whole object goes out, the two standard interfaces
    // included.
    if (r >= 0 && only == nullptr) {
        r = AppendInterfaces(raw, object);
    } else if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'a', "{sa{sv}}");
        if (r >= 0) {
            r = sd_bus_message_open_container(raw, 'e', "sa{sv}");
        }
        if (r >= 0) {
            r = sd_bus_message_append_basic(raw, 's', only->name.c_str());
        }
        if (r >= 0) {
            r = AppendProperties(raw, *only);
        }
        // Closes the dictionary entry and then the array.
        for (int i = 0; i < 2 && r >= 0; ++i) {
            r = sd_bus_message_close_container(raw);
        }
    }
    if (r < 0) {
        return r;
    }
    return SendSignal(raw, "InterfacesAdded");
}

void ObjectTree::RemoveInterface(const std::string& path, const std::string& interface) {
    Object* object = FindObject(path);
    if (object == nullptr) {
        return;
    }
    const auto it = std::find_if(object->interfaces.begin(), object->interfaces.end(),
                                 [&interface](const Interface& i) { return i.name == interface; });
    if (it == object->interfaces.end()) {
        return;
    }
    // The interface is dropped whatever the announce state; the signal names only this interface.
    object->interfaces.erase(it);
    if (!object->announced || !object->managed) {
        return;
    }
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus_, &raw, "/", kObjectManagerInterface, "InterfacesRemoved") <
        0) {
        return;
    }
    MessagePtr signal(raw);
    int r = sd_bus_message_append_basic(raw, 'o', path.c_str());
    if (r >= 0) {
        r = AppendValue(raw, std::vector<std::string>{interface});
    }
    if (r >= 0) {
        SendSignal(raw, "InterfacesRemoved");
    }
}

bool ObjectTree::HasInterface(const std::string& path, const std::string& interface) const {
    const Object* object = FindObject(path);
    return object != nullptr && FindInterface(*object, interface) != nullptr;
}

bool ObjectTree::Announced(const std::string& path) const {
    const Object* object = FindObject(path);
    return object != nullptr && object->announced;
}

// Returns a pointer into the stored property, which a later change to that property or to the tree
// can invalidate. Returns null for a missing object, interface or property, or for a property with
// no value.
const BusValue* ObjectTree::Get(const std::string& path, const std::string& interface,
                                const std::string& name) const {
    const Object* object = FindObject(path);
    const Interface* iface = object ? FindInterface(*object, interface) : nullptr;
    if (iface == nullptr) {
        return nullptr;
    }
    for (const auto& property : iface->properties) {
        if (property.name == name) {
            return property.value ? &*property.value : nullptr;
        }
    }
    return nullptr;
}

void ObjectTree::Set(const std::string& path, const std::string& interface, const std::string& name,
                     std::optional<BusValue> value) {
    SetMany(path, interface, {{name, std::move(value)}});
}

void ObjectTree::SetQuietly(const std::string& path, const std::string& interface,
                            const std::string& name, std::optional<BusValue> value) {
    // Throws when the property is missing or the value has another type, and never emits a signal,
    // even for an announced object.
    Property& property = RequireProperty(path, interface, name);
    if (value && property.signature != SignatureOf(*value)) {
        throw std::logic_error("property " + name + " is " + property.signature);
    }
    property.value = std::move(value);
}

void ObjectTree::SetMany(const std::string& path, const std::string& interface,
                         const std::vector<std::pair<std::string, std::optional<BusValue>>>& values,
                         const std::vector<std::string>& always) {
    // Properties are checked and assigned one by one, so a type mismatch throws after the earlier
    // names in the list were already assigned.
    std::vector<const Property*> changed;
    std::vector<std::string> invalidated;
    for (const auto& [name, value] : values) {
        Property& property = RequireProperty(path, interface, name);
        if (value && property.signature != SignatureOf(*value)) {
            throw std::logic_error("property " + name + " is " + property.signature);
        }
        // Two absent values compare equal, so clearing an already empty property changes nothing.
        if (property.value == value) {
            // An unchanged value is still reported when its name is in `always`, but an unchanged
            // absent value never is.
            if (value && std::find(always.begin(), always.end(), name) != always.end()) {
                changed.push_back(&property);
            }
            continue;
        }
        property.value = value;
        if (value) {
            changed.push_back(&property);
        } else {
            // Setting a property to no value reports it under the invalidated names instead of
            // with a value.
            invalidated.push_back(name);
        }
    }
    // Announced(path) covers unmanaged objects too, and an object that is not yet announced
    // changes silently.
    if ((changed.empty() && invalidated.empty()) || !Announced(path)) {
        return;
    }
    EmitPropertiesChanged(path, interface, changed, invalidated);
}

int ObjectTree::EmitBytes(const std::string& path, const std::string& interface,
                          const std::string& name, const uint8_t* data, size_t size) {
    Property& property = RequireProperty(path, interface, name);
    // The cached Bytes buffer is reused when the value already holds Bytes; otherwise the value is
    // replaced with Bytes, without checking the declared signature.
    Bytes* cached = property.value ? std::get_if<Bytes>(&*property.value) : nullptr;
    if (cached != nullptr) {
        cached->assign(data, data + size);
    } else {
        property.value = Bytes(data, data + size);
    }
    // Unlike SetMany, this emits on every call, even when the bytes are the same as before, as
    // long as the path is announced; otherwise it returns 0.
    if (!Announced(path)) {
        return 0;
    }
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus_, &raw, path.c_str(), kPropertiesInterface,
                                      "PropertiesChanged");
    if (r < 0) {
        return r;
    }
    MessagePtr signal(raw);
    r = sd_bus_message_append_basic(raw, 's', interface.c_str());
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'a', "{sv}");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'e', "sv");
    }
    if (r >= 0) {
        r = sd_bus_message_append_basic(raw, 's', name.c_str());
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'v', "ay");
    }
    if (r >= 0) {
        r = sd_bus_message_append_array(raw, 'y', data, size);
    }
    // Closes the variant, the dictionary entry and the array, in that order.
    for (int i = 0; i < 3 && r >= 0; ++i) {
        r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) {
        // A null list appends an empty invalidated-names array.
        r = sd_bus_message_append_strv(raw, nullptr);
    }
    if (r < 0) {
        return r;
    }
    return SendSignal(raw, "PropertiesChanged");
}

int ObjectTree::SendSignal(sd_bus_message* signal, const char* member) {
    const int r = sd_bus_send(bus_, signal, nullptr);
    // Only signals the bus accepted are counted, both per member and in the total.
    if (r >= 0) {
        counters_.Add(std::string("signal:") + member);
        counters_.Add("signals");
    }
    return r;
}

ObjectTree::Object* ObjectTree::FindObject(const std::string& path) {
    const auto it = objects_.find(path);
    return it == objects_.end() ? nullptr : &it->second;
}

const ObjectTree::Object* ObjectTree::FindObject(const std::string& path) const {
    const auto it = objects_.find(path);
    return it == objects_.end() ? nullptr : &it->second;
}

ObjectTree::Interface* ObjectTree::FindInterface(Object& object, const std::string& name) {
    for (auto& interface : object.interfaces) {
        if (interface.name == name) {
            return &interface;
        }
    }
    return nullptr;
}

const ObjectTree::Interface* ObjectTree::FindInterface(const Object& object,
                                                       const std::string& name) {
    for (const auto& interface : object.interfaces) {
        if (interface.name == name) {
            return &interface;
        }
    }
    return nullptr;
}

ObjectTree::Property* ObjectTree::FindProperty(Interface& interface, const std::string& name) {
    for (auto& property : interface.properties) {
        if (property.name == name) {
            return &property;
        }
    }
    return nullptr;
}

// Throws logic_error, which OnMessage turns into a Failed reply when it happens during a call.
ObjectTree::Property& ObjectTree::RequireProperty(const std::string& path,
                                                  const std::string& interface,
                                                  const std::string& name) {
    Object* object = FindObject(path);
    Interface* iface = object ? FindInterface(*object, interface) : nullptr;
    Property* property = iface ? FindProperty(*iface, name) : nullptr;
    if (property == nullptr) {
        throw std::logic_error("no property " + interface + "." + name + " on " + path);
    }
    return *property;
}

int ObjectTree::AppendProperties(sd_bus_message* message, const Interface& interface) {
    // If opening the array fails, the loop catches it at its first check, or the final line does
    // when there are no properties.
    int r = sd_bus_message_open_container(message, 'a', "{sv}");
    for (const auto& property : interface.properties) {
        if (r < 0) {
            return r;
        }
        // Properties declared without a value are left out of the dictionary.
        if (!property.value) {
            continue;
        }
        r = sd_bus_message_open_container(message, 'e', "sv");
        if (r >= 0) {
            r = sd_bus_message_append_basic(message, 's', property.name.c_str());
        }
        if (r >= 0) {
            r = AppendVariant(message, *property.value);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(message);
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

int ObjectTree::AppendInterfaces(sd_bus_message* message, const Object& object) {
    int r = sd_bus_message_open_container(message, 'a', "{sa{sv}}");
    // The standard interfaces go first with empty property dictionaries; the 0 is the element
    // count of the empty a{sv}.
    for (const char* standard : kStandardInterfaces) {
        if (r >= 0) {
            r = sd_bus_message_append(message, "{sa{sv}}", standard, 0);
        }
    }
    for (const auto& interface : object.interfaces) {
        if (r < 0) {
            return r;
        }
        r = sd_bus_message_open_container(message, 'e', "sa{sv}");
        if (r >= 0) {
            r = sd_bus_message_append_basic(message, 's', interface.name.c_str());
        }
        if (r >= 0) {
            r = AppendProperties(message, interface);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(message);
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

int ObjectTree::EmitPropertiesChanged(const std::string& path, const std::string& interface,
                                      const std::vector<const Property*>& changed,
                                      const std::vector<std::string>& invalidated) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus_, &raw, path.c_str(), kPropertiesInterface,
                                      "PropertiesChanged");
    if (r < 0) {
        return r;
    }
    MessagePtr signal(raw);
    r = sd_bus_message_append_basic(raw, 's', interface.c_str());
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'a', "{sv}");
    }
    for (const Property* property : changed) {
        if (r < 0) {
            break;
        }
        r = sd_bus_message_open_container(raw, 'e', "sv");
        if (r >= 0) {
            r = sd_bus_message_append_basic(raw, 's', property->name.c_str());
        }
        if (r >= 0) {
            // Each entry here holds a value, because SetMany adds only properties with a value to
            // `changed`.
            r = AppendVariant(raw, *property->value);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(raw);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) {
        r = AppendValue(raw, invalidated);
    }
    if (r < 0) {
        return r;
    }
    return SendSignal(raw, "PropertiesChanged");
}

int ObjectTree::OnMessage(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<ObjectTree*>(userdata);
    // Anything that is not a method call gets 0, which leaves it to sd-bus's other handlers.
    if (sd_bus_message_is_method_call(message, nullptr, nullptr) <= 0) {
        return 0;
    }
    try {
        return self->Dispatch(message);
    } catch (const std::exception& error) {
        // A fault of the simulator must not take it down: report and answer.
        std::fprintf(stderr, "qeltble-sim: internal error: %s\n", error.what());
        return ReplyError(message, "org.bluez.Error.Failed", "internal error");
    }
}

int ObjectTree::Dispatch(sd_bus_message* message) {
    const char* rawPath = sd_bus_message_get_path(message);
    const char* rawInterface = sd_bus_message_get_interface(message);
    const char* rawMember = sd_bus_message_get_member(message);
    // A call without a path or member is left unhandled.
    if (rawPath == nullptr || rawMember == nullptr) {
        return 0;
    }
    const std::string path = rawPath;
    const std::string interface = rawInterface ? rawInterface : "";
    const std::string member = rawMember;
    // libdbus answers Introspect of any path (a call without interface
    // matches too) when no object takes it.
    const bool introspect = (rawInterface == nullptr || interface == kIntrospectableInterface) &&
                            member == "Introspect";

    Object* object = FindObject(path);
    // For an unknown path, Introspect still gets a listing of child nodes and anything else gets
    // UnknownObject.
    if (object == nullptr) {
        if (introspect) {
            return HandleIntrospect(path, nullptr, message);
        }
        return ReplyUnhandled(message, false);
    }
    // Counting and fault injection happen before any routing, so an injected fault can also hit
    // Properties, GetManagedObjects and Introspect calls on managed objects.
    if (object->managed) {
        counters_.Add("call:" + interface + "." + member);
        InjectedFault fault;
        if (faults_.Take(interface, member, path, fault)) {
            return ReplyError(message, fault.errorName.c_str(), fault.errorMessage);
        }
    }

    // Properties calls are handled for every object, whether or not it lists that interface.
    if (interface == kPropertiesInterface) {
        return HandleProperties(*object, message, member);
    }
    // GetManagedObjects is served only on the root; elsewhere it falls through to UnknownMethod.
    if (interface == kObjectManagerInterface && member == "GetManagedObjects" && path == "/") {
        return HandleGetManagedObjects(message);
    }
    if (introspect) {
        // An Introspect without an interface on an existing object gets the child-only listing,
        // without the object's interfaces.
        return HandleIntrospect(path, rawInterface == nullptr ? nullptr : object, message);
    }
    for (auto& iface : object->interfaces) {
        // BlueZ's objects only take calls that name their interface.
        if (rawInterface == nullptr || iface.name != interface) {
            continue;
        }
        const auto method = iface.methods.find(member);
        if (method == iface.methods.end()) {
            continue;
        }
        const char* signature = sd_bus_message_get_signature(message, 1);
        // The signature must match exactly; on a mismatch the loop stops and the call gets
        // UnknownMethod.
        if (method->second.inSignature != (signature ? signature : "")) {
            break;
        }
        // Copy: the handler may change the tree (and so this method table).
        MethodHandler handler = method->second.handler;
        // A negative result is taken as an errno and answered with Failed and its text. Any other
        // result counts as handled with no reply sent from here.
        const int r = handler(message);
        if (r < 0) {
            return ReplyError(message, "org.bluez.Error.Failed", std::strerror(-r));
        }
        return 1;
    }
    return ReplyUnhandled(message, true);
}

// UnknownObject when the path has no object, UnknownMethod when it has one.
int ObjectTree::ReplyUnhandled(sd_bus_message* message, bool objectExists) {
    const char* member = sd_bus_message_get_member(message);
    const char* signature = sd_bus_message_get_signature(message, 1);
    const char* interface = sd_bus_message_get_interface(message);
    // libdbus's text, trailing newline included; a missing interface is
    // printed as "(null)".
    const std::string text = std::string("Method \"") + (member ? member : "(null)") +
                             "\" with signature \"" + (signature ? signature : "") +
                             "\" on interface \"" + (interface ? interface : "(null)") +
                             "\" doesn't exist\n";
    return ReplyError(message,
                      objectExists ? "org.freedesktop.DBus.Error.UnknownMethod"
                                   : "org.freedesktop.DBus.Error.UnknownObject",
                      text);
}

int ObjectTree::HandleProperties(Object& object, sd_bus_message* message,
                                 const std::string& member) {
    const char* interfaceName = nullptr;
    // GetAll for a standard interface that is not listed on the object gets an empty dictionary
    // rather than InvalidArgs.
    if (member == "GetAll" && sd_bus_message_has_signature(message, "s")) {
        sd_bus_message_read_basic(message, 's', &interfaceName);
        const Interface* iface = FindInterface(object, interfaceName);
        if (iface == nullptr) {
            bool standard = false;
            for (const char* name : kStandardInterfaces) {
                standard = standard || std::strcmp(name, interfaceName) == 0;
            }
            if (!standard) {
                return ReplyError(message, kInvalidArgs,
                                  std::string("No such interface '") + interfaceName + "'");
            }
            return sd_bus_reply_method_return(message, "a{sv}", 0) < 0 ? 0 : 1;
        }
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_return(message, &raw) < 0) {
            return -ENOMEM;
        }
        MessagePtr reply(raw);
        if (AppendProperties(raw, *iface) < 0) {
            return -ENOMEM;
        }
        // The send result is ignored; the call counts as handled either way.
        sd_bus_send(bus_, raw, nullptr);
        return 1;
    }
    const char* propertyName = nullptr;
    if (member == "Get" && sd_bus_message_has_signature(message, "ss")) {
        sd_bus_message_read(message, "ss", &interfaceName, &propertyName);
        Interface* iface = FindInterface(object, interfaceName);
        if (iface == nullptr) {
            return ReplyError(message, kInvalidArgs,
                              std::string("No such interface '") + interfaceName + "'");
        }
        Property* property = FindProperty(*iface, propertyName);
        // A property declared without a value is answered as if it did not exist.
        if (property == nullptr || !property->value) {
            return ReplyError(message, kInvalidArgs,
                              std::string("No such property '") + propertyName + "'");
        }
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_return(message, &raw) < 0) {
            return -ENOMEM;
        }
        MessagePtr reply(raw);
        if (AppendVariant(raw, *property->value) < 0) {
            return -ENOMEM;
        }
        sd_bus_send(bus_, raw, nullptr);
        return 1;
    }
    if (member == "Set" && sd_bus_message_has_signature(message, "ssv")) {
        sd_bus_message_read(message, "ss", &interfaceName, &propertyName);
        Interface* iface = FindInterface(object, interfaceName);
        if (iface == nullptr) {
            return ReplyError(message, kInvalidArgs,
                              std::string("No such interface '") + interfaceName + "'");
        }
        Property* property = FindProperty(*iface, propertyName);
        const std::string name = propertyName;
        if (property == nullptr) {
            return ReplyError(message, "org.freedesktop.DBus.Error.UnknownProperty",
                              "No such property '" + name + "'");
        }
        if (!property->setter) {
            return ReplyError(message, "org.freedesktop.DBus.Error.PropertyReadOnly",
                              "Property '" + name + "' is not writable");
        }
        const char* contents = nullptr;
        sd_bus_message_peek_type(message, nullptr, &contents);
        BusValue value;
        // The variant's contained type must equal the declared signature before it is read.
        if (contents == nullptr || property->signature != contents ||
            ReadVariant(message, value) < 0) {
            return ReplyError(message, "org.freedesktop.DBus.Error.InvalidSignature",
                              "Invalid signature for '" + name + "'");
        }
        const std::string interfaceCopy = interfaceName;
        ScopedBusError error;
        // Copy: the setter may change the tree.
        PropertySetter setter = property->setter;
        // The new value is not stored here; only the setter receives it. A failing setter is
        // answered with the error it filled in.
        if (setter(value, error.Get()) < 0) {
            sd_bus_reply_method_error(message, error.Get());
            return 1;
        }
        sd_bus_reply_method_return(message, "");
        return 1;
    }
    return ReplyUnhandled(message, true);
}

int ObjectTree::HandleGetManagedObjects(sd_bus_message* message) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_return(message, &raw) < 0) {
        return -ENOMEM;
    }
    MessagePtr reply(raw);
    int r = sd_bus_message_open_container(raw, 'a', "{oa{sa{sv}}}");
    for (const auto& [path, object] : objects_) {
        if (r < 0) {
            break;
        }
        // The root and any unmanaged or unannounced object are left out.
        if (path == "/" || !object.managed || !object.announced) {
            continue;
        }
        r = sd_bus_message_open_container(raw, 'e', "oa{sa{sv}}");
        if (r >= 0) {
            r = sd_bus_message_append_basic(raw, 'o', path.c_str());
        }
        if (r >= 0) {
            r = AppendInterfaces(raw, object);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(raw);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(raw);
    }
    if (r < 0) {
        return r;
    }
    sd_bus_send(bus_, raw, nullptr);
    return 1;
}

int ObjectTree::HandleIntrospect(const std::string& path, const Object* object,
                                 sd_bus_message* message) {
    constexpr const char* kDoctype =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
    // Direct children, including intermediate nodes such as "/org".
    std::map<std::string, bool> children;
    const std::string prefix = path == "/" ? "/" : path + "/";
    // Only the first path segment below the prefix is kept, so "/org/bluez/hci0" under "/" gives
    // "org" even if "/org" is not an object. The map drops duplicates.
    for (const auto& [candidate, child] : objects_) {
        if (candidate.size() > prefix.size() && candidate.compare(0, prefix.size(), prefix) == 0) {
            const std::string rest = candidate.substr(prefix.size());
            children[rest.substr(0, rest.find('/'))] = true;
        }
    }
    if (object == nullptr) {
        // libdbus's own answer where no object is: the child nodes only
        // (none for a path that does not exist).
        std::string xml = std::string(kDoctype) + "<node>\n";
        for (const auto& [name, unused] : children) {
            xml += "  <node name=\"" + name + "\"/>\n";
        }
        xml += "</node>\n";
        sd_bus_reply_method_return(message, "s", xml.c_str());
        return 1;
    }
    // The Introspectable and Properties blocks are fixed text. Each interface then lists its
    // methods, with arguments split by AppendArgs, and its properties as "readwrite" when they
    // have a setter and "read" when they do not.
    std::string xml =
        std::string(kDoctype) +
        "<node>\n"
        " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "  <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/>"
        "</method>\n </interface>\n"
        " <interface name=\"org.freedesktop.DBus.Properties\">\n"
        "  <method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" "
        "direction=\"in\"/><arg type=\"v\" direction=\"out\"/></method>\n"
        "  <method name=\"Set\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" "
        "direction=\"in\"/><arg type=\"v\" direction=\"in\"/></method>\n"
        "  <method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" "
        "direction=\"out\"/></method>\n"
        "  <signal name=\"PropertiesChanged\"><arg type=\"s\"/><arg type=\"a{sv}\"/>"
        "<arg type=\"as\"/></signal>\n </interface>\n";
    for (const auto& interface : object->interfaces) {
        xml += " <interface name=\"" + interface.name + "\">\n";
        for (const auto& [member, entry] : interface.methods) {
            xml += "  <method name=\"" + member + "\">\n";
            AppendArgs(xml, entry.inSignature, "in");
            AppendArgs(xml, entry.outSignature, "out");
            xml += "  </method>\n";
        }
        for (const auto& property : interface.properties) {
            xml += "  <property name=\"" + property.name + "\" type=\"" + property.signature +
                   "\" access=\"" + (property.setter ? "readwrite" : "read") + "\"/>\n";
        }
        xml += " </interface>\n";
    }
    for (const auto& [name, unused] : children) {
        xml += " <node name=\"" + name + "\"/>\n";
    }
    xml += "</node>\n";
    sd_bus_reply_method_return(message, "s", xml.c_str());
    return 1;
}

}  // namespace QeltSim
