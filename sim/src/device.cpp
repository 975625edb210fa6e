// The simulated camera device: answers kernel-streaming requests as a USB camera driver
// does, logs every request, applies fault rules, and runs the streams.
#include "device.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "hvx/guids.h"
#include "hvx/kernel.h"
#include "hvxsim/pattern.h"
#include "ksmedia.h"
#include "mfapi.h"

namespace hvx::sim {
namespace {

// Statuses of a camera driver, as the caller of IKsControl sees them.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);               // 0x80070490
constexpr HRESULT kSetNotFound = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);        // 0x80070492
// The answer to a size query. KsProperty keeps the returned byte count for this failure alone.
constexpr HRESULT kMoreData = HRESULT_FROM_WIN32(ERROR_MORE_DATA);               // 0x800700EA
constexpr HRESULT kTooSmall = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);     // 0x8007007A
constexpr HRESULT kInvalidRequest = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);  // 0x80070001

constexpr ULONG kDescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);  // 40
// 40 + 16 + 16 bytes: the description, one members header and one stepped range.
constexpr ULONG kRangedDescriptionSize =
    kDescriptionSize + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);  // 72
// 40 + 16 + 4 bytes: the same header, followed by a single LONG.
constexpr ULONG kDefaultValuesSize =
    kDescriptionSize + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(LONG);  // 60
constexpr ULONG kRangedDataSize = sizeof(KSPROPERTY_CAMERACONTROL_S);    // 40

// A flag of its own marks an override, because zero is a possible requester value too.
thread_local bool t_has_requester = false;
thread_local uint64_t t_requester = 0;

// Sorts a request by its flags. The topology bit is masked out first, so a node request and a
// filter request of the same type get the same kind. The rest is compared as a whole: GET and SET
// set together match neither case and become kPropertyOther.
RequestKind PropertyKind(ULONG flags) {
    switch (flags & ~static_cast<ULONG>(KSPROPERTY_TYPE_TOPOLOGY)) {
        case KSPROPERTY_TYPE_GET:
            return RequestKind::kPropertyGet;
        case KSPROPERTY_TYPE_SET:
            return RequestKind::kPropertySet;
        case KSPROPERTY_TYPE_SETSUPPORT:
            return RequestKind::kPropertySetSupport;
        case KSPROPERTY_TYPE_BASICSUPPORT:
            return RequestKind::kPropertyBasicSupport;
        case KSPROPERTY_TYPE_DEFAULTVALUES:
            return RequestKind::kPropertyDefaultValues;
        default:
            return RequestKind::kPropertyOther;
    }
}

// Copies a fixed-size answer the way a driver does: no buffer asks for the size
// (ERROR_MORE_DATA with the size returned), a buffer too small is refused.
HRESULT Answer(const void* source, ULONG size, uint8_t* data, ULONG data_length, ULONG* returned) {
    if (data_length == 0) {
        *returned = size;
        return kMoreData;
    }
    // A larger buffer is fine: only `size` bytes are written and reported. For a 40-byte answer,
    // 39 bytes are refused, while 40 and 100 both get 40.
    if (data_length < size) {
        return kTooSmall;
    }
    std::memcpy(data, source, size);
    *returned = size;
    return S_OK;
}

// A basic-support answer without members: the access flags alone into 4 to 39 bytes, the
// whole description (of `full_size` bytes) as far as it fits.
HRESULT DescribeAccess(ULONG access, ULONG full_size, uint8_t* data, ULONG data_length,
                       ULONG* returned) {
    // The size query reports the full description with its members, so a ranged control answers 72
    // here although this function itself writes 40 bytes at most.
    if (data_length == 0) {
        *returned = full_size;
        return kMoreData;
    }
    if (data_length < sizeof(ULONG)) {
        return kTooSmall;
    }
    // Lengths 4 to 39 cannot hold the description, so the caller gets just the flags and a count
    // of 4.
    if (data_length < kDescriptionSize) {
        std::memcpy(data, &access, sizeof(access));
        *returned = sizeof(access);
        return S_OK;
    }
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = access;
    // The total size goes in even when the members are left out. A caller with a 40-byte buffer
    // reads 72 here and knows how much to ask for next.
    description.DescriptionSize = full_size;
    description.PropTypeSet.Set = KSPROPTYPESETID_General;  // a control's value is raw bytes
    description.PropTypeSet.Id = VT_UI1;
    description.MembersListCount = full_size > kDescriptionSize ? 1 : 0;
    std::memcpy(data, &description, sizeof(description));
    *returned = kDescriptionSize;
    return S_OK;
}

// Lays out the unit's descriptor: the GUID, the control count, the source count and ids, the
// bitmap size and bytes, and a closing zero. With two sources and a one-byte bitmap that is 16 + 1
// + 1 + 2 + 1 + 1 + 1 = 23 bytes. The counts are single bytes, so a larger number keeps its low
// eight bits only.
std::vector<uint8_t> BuildDescriptor(const ExtensionUnit& unit) {
    std::vector<uint8_t> bitmap;
    // A bitmap given in the profile is used as it is, even if it disagrees with the list of
    // controls.
    if (unit.controls_bitmap) {
        bitmap = *unit.controls_bitmap;
    } else {
        uint32_t highest = 0;
        for (const UnitControl& control : unit.controls) {
            highest = std::max(highest, control.id);
        }
        // One bit for each id up to the highest, rounded up to whole bytes: a highest id of 10
        // gives (10 + 7) / 8 = 2 bytes. A unit without controls still gets one zero byte.
        bitmap.assign(std::max<size_t>(1, (highest + 7) / 8), 0);
        for (const UnitControl& control : unit.controls) {
            // Control ids count from 1, so id 1 is bit 0 of byte 0, and id 10 is bit 1 of byte 1.
            // The subtraction relies on no id being 0.
            bitmap[(control.id - 1) / 8] |= static_cast<uint8_t>(1u << ((control.id - 1) % 8));
        }
    }
    std::vector<uint8_t> descriptor(sizeof(GUID));
    std::memcpy(descriptor.data(), &unit.guid, sizeof(GUID));
    // The profile may state a control count that differs from the number of controls it lists.
    descriptor.push_back(static_cast<uint8_t>(
        unit.num_controls.value_or(static_cast<uint32_t>(unit.controls.size()))));
    descriptor.push_back(static_cast<uint8_t>(unit.source_ids.size()));
    descriptor.insert(descriptor.end(), unit.source_ids.begin(), unit.source_ids.end());
    descriptor.push_back(static_cast<uint8_t>(bitmap.size()));
    descriptor.insert(descriptor.end(), bitmap.begin(), bitmap.end());
    descriptor.push_back(0);  // iExtension
    return descriptor;
}

// A null pointer gives an empty vector whatever `n` says, so callers need not test optional
// buffers first.
std::vector<uint8_t> CopyBytes(const void* p, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + n);
}

}  // namespace

// Sets the requester for the current thread and remembers what was there, so scopes can nest. Each
// must end on the thread that opened it, innermost first, or the wrong value is restored.
ScopedRequester::ScopedRequester(uint64_t requester) noexcept
    : previous_(t_requester), had_previous_(t_has_requester) {
    t_requester = requester;
    t_has_requester = true;
}

ScopedRequester::~ScopedRequester() {
    t_requester = previous_;
    t_has_requester = had_previous_;
}

// Without an override the caller is identified by process and thread: process 5, thread 7 gives
// 0x0000000500000007. The process id is widened before the shift, as a 32-bit value would lose it.
uint64_t CurrentRequester() noexcept {
    if (t_has_requester) {
        return t_requester;
    }
    return static_cast<uint64_t>(GetCurrentProcessId()) << 32 | GetCurrentThreadId();
}

// One request as the device sees it.
struct Device::Request {
    RequestKind kind = RequestKind::kPropertyGet;
    int64_t stream = kFilter;
    GUID set{};
    uint32_t id = 0;
    uint32_t flags = 0;
    // Stays empty for a request without the topology flag, and also for a topology request too
    // short to hold a node id. KsProperty tells the two apart.
    std::optional<uint32_t> node;
};

// Fills in what is known before the request is carried out. The status, the returned bytes and the
// data are added by the caller, and the sequence number by Append.
LogEntry Device::EntryFor(const Request& request, const void* descriptor, ULONG length,
                          ULONG data_length) {
    LogEntry entry;
    entry.kind = request.kind;
    entry.stream = request.stream;
    entry.set = request.set;
    entry.id = request.id;
    entry.flags = request.flags;
    entry.node = request.node;
    entry.request = CopyBytes(descriptor, length);
    entry.data_length = data_length;
    entry.requester = CurrentRequester();
    return entry;
}

// Builds a new media type that the caller must release. `hr` is shared with the two lambdas, so
// after the first failure the later steps do nothing and that first status is the one returned.
HRESULT CreateMediaType(const MediaFormat& format, IMFMediaType** out) noexcept {
    *out = nullptr;
    IMFMediaType* type = nullptr;
    HRESULT hr = MFCreateMediaType(&type);
    const auto set32 = [&](const GUID& key, UINT32 value) {
        if (SUCCEEDED(hr)) {
            hr = type->SetUINT32(key, value);
        }
    };
    const auto set64 = [&](const GUID& key, UINT32 high, UINT32 low) {
        if (SUCCEEDED(hr)) {
            // Two 32-bit values share one attribute, the first in the upper half: 1920 by 1080 is
            // stored as 1920 << 32 | 1080.
            hr = type->SetUINT64(key, static_cast<UINT64>(high) << 32 | low);
        }
    };
    if (SUCCEEDED(hr)) {
        hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    }
    if (SUCCEEDED(hr)) {
        hr = type->SetGUID(MF_MT_SUBTYPE, format.subtype);
    }
    set64(MF_MT_FRAME_SIZE, format.width, format.height);
    set64(MF_MT_FRAME_RATE, format.fps_numerator, format.fps_denominator);
    // Both ends of the range equal the nominal rate, so a type offers exactly one frame rate.
    set64(MF_MT_FRAME_RATE_RANGE_MIN, format.fps_numerator, format.fps_denominator);
    set64(MF_MT_FRAME_RATE_RANGE_MAX, format.fps_numerator, format.fps_denominator);
    set64(MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    set32(MF_MT_INTERLACE_MODE, 2);  // progressive
    set32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    set32(MF_MT_FIXED_SIZE_SAMPLES, TRUE);
    set32(MF_MT_SAMPLE_SIZE, FrameBytes(format.subtype, format.width, format.height));
    set32(MF_MT_DEFAULT_STRIDE, FrameStride(format.subtype, format.width));
    // `type` is null if the creation itself failed, and otherwise holds a partly filled type that
    // must not reach the caller.
    if (FAILED(hr)) {
        if (type != nullptr) {
            type->Release();
        }
        return hr;
    }
    *out = type;
    return S_OK;
}

// The two control tables are the device's own copies, because property requests change their
// values. The profile's tables keep the starting values.
Device::Device(const CameraProfile& profile)
    : profile_(profile),
      camera_controls_(profile.camera_controls),
      video_procamp_(profile.video_procamp) {}

Device::~Device() = default;

// Construction has two phases, so that Build can report a status. *out is filled only after both
// succeed, and exceptions are turned into statuses because none may leave a noexcept function.
HRESULT Device::Create(const CameraProfile& profile, std::shared_ptr<Device>* out) noexcept {
    out->reset();
    try {
        std::shared_ptr<Device> device(new Device(profile));
        HRESULT hr = device->Build();
        if (FAILED(hr)) {
            return hr;
        }
        *out = std::move(device);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Turns the profile into running state: units with their descriptors and values, streams, and
// armed faults. Units and streams keep pointers into profile_, so its lists must not be resized
// afterwards.
HRESULT Device::Build() noexcept {
    try {
        for (const ExtensionUnit& unit : profile_.units) {
            UnitState state;
            state.unit = &unit;
            state.descriptor = BuildDescriptor(unit);
            for (const UnitControl& control : unit.controls) {
                std::vector<uint8_t> value = control.value;
                // Pads a short initial value with zeros, or cuts a long one, to exactly the
                // control's length. The copies in UnitControlProperty move `length` bytes and rely
                // on this.
                value.resize(control.length, 0);
                // values[i] belongs to unit.controls[i]. Lookups find an index in one list and use
                // it in the other.
                state.values.push_back(std::move(value));
            }
            // Only the unit with this GUID passes its command and data controls to the simulated
            // firmware.
            state.serves_firmware = unit.guid == kVendorCommandUnit;
            units_.push_back(std::move(state));
        }
        for (const StreamProfile& stream : profile_.streams) {
            // Each stream is allocated separately, so the pointers that FindStream returns and the
            // mutex inside stay in place while the list grows.
            streams_.push_back(std::make_unique<Stream>(&stream));
        }
        for (const FaultRule& rule : profile_.faults) {
            faults_.push_back(ArmedFault{rule, 0});
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return Firmware::Create(profile_.firmware, &firmware_);
}

// Counts the request against each rule it matches and returns the status of the first rule that
// fires, if one does. The caller must hold mutex_, since the counters change. Call it once per
// request, or the `nth` counts drift.
std::optional<HRESULT> Device::ConsumeFault(const Request& request) noexcept {
    std::optional<HRESULT> status;
    for (ArmedFault& armed : faults_) {
        const FaultRule& rule = armed.rule;
        // A field the rule leaves unset matches everything. A rule that names a node never matches
        // a request without one, and a rule that names a stream never matches a request with a
        // negative stream number.
        const bool matches =
            (rule.kinds & KindBit(request.kind)) != 0 && (!rule.set || *rule.set == request.set) &&
            (!rule.id || *rule.id == request.id) &&
            (!rule.node || (request.node && *request.node == *rule.node)) &&
            (!rule.stream || (request.stream >= 0 && *rule.stream == request.stream));
        if (!matches) {
            continue;
        }
        ++armed.seen;
        // With nth 3 and times 2 the rule fires on the third and fourth match: 3 - 3 = 0 and 4 - 3
        // = 1 are below 2, while 5 - 3 = 2 is not. A `times` of 0 never stops firing. Testing
        // `nth` first keeps the subtraction from going below zero.
        const bool fires =
            armed.seen >= rule.nth && (rule.times == 0 || armed.seen - rule.nth < rule.times);
        // The loop goes on after a hit, so later rules still count this request even though their
        // status is not used.
        if (fires && !status) {
            status = rule.status;
        }
    }
    return status;
}

// Lets a fault rule fail a read of the stream's attributes. The request is counted against the
// rules but not logged, and S_OK means that no rule objected.
HRESULT Device::StreamAttributesFault(DWORD id) noexcept {
    Request request;
    request.kind = RequestKind::kStreamAttributes;
    request.stream = id;
    std::lock_guard lock(mutex_);
    return ConsumeFault(request).value_or(S_OK);
}

// Call with mutex_ held. The number is taken before the entry is stored, so a lost entry shows up
// as a gap in the sequence.
void Device::Append(LogEntry&& entry) noexcept {
    entry.sequence = ++sequence_;
    try {
        log_.push_back(std::move(entry));
    } catch (...) {
        // A log that cannot grow loses the entry; the device still answers.
    }
}

// ---------------------------------------------------------------------------------------
// Properties

HRESULT Device::KsProperty(int64_t stream, KSPROPERTY* property, ULONG property_length, void* data,
                           ULONG data_length, ULONG* bytes_returned) noexcept {
    // A malformed call is refused before anything else: it is not logged and does not count
    // towards a fault rule.
    if (property == nullptr || property_length < sizeof(KSPROPERTY) || bytes_returned == nullptr ||
        (data == nullptr && data_length != 0)) {
        return E_INVALIDARG;
    }
    *bytes_returned = 0;
    try {
        Request request;
        request.kind = PropertyKind(property->Flags);
        request.stream = stream;
        request.set = property->Set;
        request.id = property->Id;
        request.flags = property->Flags;
        const bool topology = (property->Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
        // The longer structure is read only if the caller's buffer really holds it.
        if (topology && property_length >= sizeof(KSP_NODE)) {
            request.node = reinterpret_cast<const KSP_NODE*>(property)->NodeId;
        }
        // The copies are made before the lock and before the request is carried out, so running
        // out of memory here leaves the device unchanged.
        LogEntry entry = EntryFor(request, property, property_length, data_length);
        if (request.kind == RequestKind::kPropertySet) {
            entry.data_in = CopyBytes(data, data_length);
        }

        // Held from the fault check to the log entry, so the log's order is the order in which
        // requests took effect.
        std::lock_guard lock(mutex_);
        HRESULT hr;
        // A fault takes the place of the whole request: nothing is dispatched, no state changes
        // and no bytes are returned, but the entry is still logged.
        if (std::optional<HRESULT> fault = ConsumeFault(request)) {
            hr = *fault;
        } else if (topology && !request.node) {
            hr = E_INVALIDARG;  // a topology request without its node
        } else {
            hr =
                DispatchProperty(request, static_cast<uint8_t*>(data), data_length, bytes_returned);
        }
        // A failed request returns no bytes, except the size query, whose count is the answer
        // itself.
        if (FAILED(hr) && hr != kMoreData) {
            *bytes_returned = 0;
        }
        entry.status = hr;
        entry.bytes_returned = *bytes_returned;
        // Only bytes that were really written are logged. A set returns none; its input is already
        // in data_in.
        if (SUCCEEDED(hr) && request.kind != RequestKind::kPropertySet) {
            entry.data_out = CopyBytes(data, std::min(*bytes_returned, data_length));
        }
        Append(std::move(entry));
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Sends a request with a node to the extension units and the others to the two ranged tables. The
// mutex is already held by KsProperty.
HRESULT Device::DispatchProperty(const Request& request, uint8_t* data, ULONG data_length,
                                 ULONG* returned) noexcept {
    if (request.node) {
        return NodeProperty(request, data, data_length, returned);
    }
    std::vector<RangedControl>* ranged = RangedSet(request.set);
    if (ranged == nullptr) {
        return kSetNotFound;
    }
    // By member: the platform declares KSPROPERTY as a union around these three.
    KSPROPERTY header{};
    header.Set = request.set;
    header.Id = request.id;
    header.Flags = request.flags;
    return RangedProperty(request, &header, *ranged, data, data_length, returned);
}

// The refusal tells how far the lookup got: a node beyond the profile's count is not found, a node
// without a unit or with another GUID has no such set, and an unknown control id is not found
// again.
HRESULT Device::NodeProperty(const Request& request, uint8_t* data, ULONG data_length,
                             ULONG* returned) noexcept {
    if (*request.node >= profile_.node_count) {
        return kNotFound;
    }
    const auto unit = std::find_if(units_.begin(), units_.end(), [&](const UnitState& u) {
        return u.unit->node == *request.node;
    });
    if (unit == units_.end() || unit->unit->guid != request.set) {
        return kSetNotFound;
    }
    // Support for the set is a question about the GUID alone, so it is answered before the id is
    // looked at.
    if (request.kind == RequestKind::kPropertySetSupport) {
        return S_OK;
    }
    // The descriptor has an id of its own outside the unit's control list, so it is handled before
    // the search. It can be read and described, but not written.
    if (request.id == KSPROPERTY_EXTENSION_UNIT_INFO) {
        switch (request.kind) {
            case RequestKind::kPropertyGet:
                return Answer(unit->descriptor.data(), static_cast<ULONG>(unit->descriptor.size()),
                              data, data_length, returned);
            case RequestKind::kPropertyBasicSupport:
                return DescribeAccess(KSPROPERTY_TYPE_GET, kDescriptionSize, data, data_length,
                                      returned);
            case RequestKind::kPropertySet:
                return kInvalidRequest;
            default:
                return E_INVALIDARG;
        }
    }
    const auto& controls = unit->unit->controls;
    const auto control = std::find_if(controls.begin(), controls.end(),
                                      [&](const UnitControl& c) { return c.id == request.id; });
    if (control == controls.end()) {
        return kNotFound;
    }
    // The position is passed on rather than the control, because it also finds the stored value.
    return UnitControlProperty(request, *unit, static_cast<size_t>(control - controls.begin()),
                               data, data_length, returned);
}

// Carries out one request on a unit's control. Access is checked first, then the length, and only
// then is the firmware or the stored value touched, so a refused request has no effect.
HRESULT Device::UnitControlProperty(const Request& request, UnitState& unit, size_t index,
                                    uint8_t* data, ULONG data_length, ULONG* returned) noexcept {
    const UnitControl& control = unit.unit->controls[index];
    std::vector<uint8_t>& value = unit.values[index];
    // True for two controls of the vendor unit. Its other controls are plain stored bytes, like
    // those of the other units.
    const bool firmware =
        unit.serves_firmware && (control.id == kCommandControl || control.id == kDataControl);
    switch (request.kind) {
        case RequestKind::kPropertyBasicSupport:
            return DescribeAccess(control.access, kDescriptionSize, data, data_length, returned);
        case RequestKind::kPropertyGet: {
            if ((control.access & kAccessGet) == 0) {
                return kInvalidRequest;
            }
            // A size query ends here, so it never reaches the firmware.
            if (data_length == 0) {
                *returned = control.length;
                return kMoreData;
            }
            if (data_length < control.length) {
                return kTooSmall;
            }
            HRESULT hr = S_OK;
            if (firmware && control.id == kDataControl) {
                // The requester goes along so that the firmware can tell callers apart. This is
                // the one read that can fail after the length checks.
                hr = firmware_->ReadData(data, control.length, CurrentRequester());
            } else if (firmware) {
                firmware_->ReadCommand(data, control.length);
            } else {
                std::memcpy(data, value.data(), control.length);
            }
            if (SUCCEEDED(hr)) {
                *returned = control.length;
            }
            return hr;
        }
        case RequestKind::kPropertySet: {
            if ((control.access & kAccessSet) == 0) {
                return kInvalidRequest;
            }
            if (data_length < control.length) {
                return kTooSmall;
            }
            // A write must match the length exactly, while a read accepts a larger buffer. For an
            // 8-byte control, 7 bytes are too small and 9 are an invalid argument.
            if (data_length > control.length) {
                return E_INVALIDARG;
            }
            // The command goes to the firmware and its status is the answer. The stored value
            // stays as it was, so GetUnitControl does not show commands.
            if (firmware && control.id == kCommandControl) {
                return firmware_->WriteCommand(data, control.length, CurrentRequester());
            }
            std::memcpy(value.data(), data, control.length);
            return S_OK;
        }
        default:
            return E_INVALIDARG;
    }
}

// Null means the set is unknown here, which callers report as a missing set rather than a missing
// control.
std::vector<RangedControl>* Device::RangedSet(const GUID& set) noexcept {
    if (set == PROPSETID_VIDCAP_CAMERACONTROL) {
        return &camera_controls_;
    }
    if (set == PROPSETID_VIDCAP_VIDEOPROCAMP) {
        return &video_procamp_;
    }
    return nullptr;
}

// The result points into the device's table, so the caller must hold mutex_ for as long as it uses
// it.
RangedControl* Device::FindRanged(const GUID& set, uint32_t id) noexcept {
    std::vector<RangedControl>* controls = RangedSet(set);
    if (controls == nullptr) {
        return nullptr;
    }
    const auto it = std::find_if(controls->begin(), controls->end(),
                                 [&](const RangedControl& c) { return c.id == id; });
    return it == controls->end() ? nullptr : &*it;
}

// Serves both ranged tables. `property` is the request's header, which a get sends back at the
// start of its answer.
HRESULT Device::RangedProperty(const Request& request, const KSPROPERTY* property,
                               std::vector<RangedControl>& controls, uint8_t* data,
                               ULONG data_length, ULONG* returned) noexcept {
    if (request.kind == RequestKind::kPropertySetSupport) {
        return S_OK;
    }
    const auto it = std::find_if(controls.begin(), controls.end(),
                                 [&](const RangedControl& c) { return c.id == request.id; });
    if (it == controls.end()) {
        return kNotFound;
    }
    RangedControl& control = *it;
    switch (request.kind) {
        case RequestKind::kPropertyBasicSupport: {
            // Up to 71 bytes the shorter forms apply: the size 72 for an empty buffer, the flags,
            // or the 40-byte description that announces 72. The Answer call below therefore always
            // has enough room.
            if (data_length < kRangedDescriptionSize) {
                return DescribeAccess(control.access, kRangedDescriptionSize, data, data_length,
                                      returned);
            }
            struct {
                KSPROPERTY_DESCRIPTION description;
                KSPROPERTY_MEMBERSHEADER header;
                KSPROPERTY_STEPPING_LONG stepping;
            } answer{};
            answer.description.AccessFlags = control.access;
            answer.description.DescriptionSize = kRangedDescriptionSize;
            answer.description.MembersListCount = 1;
            answer.header.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
            answer.header.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
            answer.header.MembersCount = 1;
            answer.stepping.SteppingDelta = static_cast<ULONG>(control.step);
            answer.stepping.Bounds.SignedMinimum = control.min;
            answer.stepping.Bounds.SignedMaximum = control.max;
            static_assert(sizeof(answer) == kRangedDescriptionSize);
            return Answer(&answer, sizeof(answer), data, data_length, returned);
        }
        case RequestKind::kPropertyDefaultValues: {
            struct {
                KSPROPERTY_DESCRIPTION description;
                KSPROPERTY_MEMBERSHEADER header;
                LONG value;
            } answer{};
            answer.description.AccessFlags = control.access;
            answer.description.DescriptionSize = kDefaultValuesSize;
            answer.description.MembersListCount = 1;
            answer.header.MembersFlags = KSPROPERTY_MEMBER_VALUES;
            answer.header.MembersSize = sizeof(LONG);
            answer.header.MembersCount = 1;
            answer.header.Flags = KSPROPERTY_MEMBER_FLAG_DEFAULT;
            answer.value = control.default_value;
            // The answer ends with the value; the padding the header's alignment adds to
            // the structure is not part of it.
            static_assert(offsetof(decltype(answer), value) + sizeof(LONG) == kDefaultValuesSize);
            // Passes the 60 bytes of the answer and not sizeof(answer), so a caller with a buffer
            // of exactly 60 bytes is served.
            return Answer(&answer, kDefaultValuesSize, data, data_length, returned);
        }
        case RequestKind::kPropertyGet: {
            if ((control.access & kAccessGet) == 0) {
                return kInvalidRequest;
            }
            KSPROPERTY_CAMERACONTROL_S answer{};
            // The answer has the same layout as the input of a set, so a caller can change the
            // value and send the structure back.
            answer.Property = *property;
            answer.Value = control.value;
            answer.Flags = control.flags;
            answer.Capabilities = control.capabilities;
            return Answer(&answer, kRangedDataSize, data, data_length, returned);
        }
        case RequestKind::kPropertySet: {
            if ((control.access & kAccessSet) == 0) {
                return kInvalidRequest;
            }
            if (data_length < kRangedDataSize) {
                return kTooSmall;
            }
            KSPROPERTY_CAMERACONTROL_S given;
            // Copied out instead of read in place, because the caller's bytes need not be aligned.
            // Bytes after the first 40 are ignored.
            std::memcpy(&given, data, kRangedDataSize);
            // Widened to 64 bits, since the distance may not fit in 32: 2147483647 - (-1) is one
            // too many.
            const int64_t offset = static_cast<int64_t>(given.Value) - control.min;
            // Steps are counted from the minimum, not from zero. With a minimum of -10 and a step
            // of 4, -2 is accepted (offset 8) and 0 is refused (offset 10).
            if (given.Value < control.min || given.Value > control.max ||
                offset % control.step != 0) {
                return E_INVALIDARG;
            }
            // Compares the value only. A set that changes just the flags is stored but wakes
            // nobody.
            const bool changed = given.Value != control.value;
            control.value = given.Value;
            control.flags = given.Flags;
            if (changed) {
                // Comes after the store, so a listener that wakes and reads the control gets the
                // new value.
                SignalEvents(request.set, request.id);
            }
            return S_OK;
        }
        default:
            return E_INVALIDARG;
    }
}

// ---------------------------------------------------------------------------------------
// Methods and events

HRESULT Device::KsMethod(int64_t stream, KSMETHOD* method, ULONG method_length, void* data,
                         ULONG data_length, ULONG* bytes_returned) noexcept {
    // As with properties, a malformed call leaves no trace in the log.
    if (method == nullptr || method_length < sizeof(KSMETHOD) || bytes_returned == nullptr ||
        (data == nullptr && data_length != 0)) {
        return E_INVALIDARG;
    }
    *bytes_returned = 0;
    try {
        Request request;
        request.kind = RequestKind::kMethod;
        request.stream = stream;
        request.set = method->Set;
        request.id = method->Id;
        request.flags = method->Flags;
        // The node serves the log and the fault rules only. The lookup below goes by set and id.
        if ((method->Flags & KSMETHOD_TYPE_TOPOLOGY) != 0 && method_length >= sizeof(KSM_NODE)) {
            request.node = reinterpret_cast<const KSM_NODE*>(method)->NodeId;
        }
        LogEntry entry = EntryFor(request, method, method_length, data_length);
        // Logged for each method, since the direction of its data is not examined here.
        entry.data_in = CopyBytes(data, data_length);

        std::lock_guard lock(mutex_);
        // Stands if no profile entry has this set.
        HRESULT hr = kSetNotFound;
        if (std::optional<HRESULT> fault = ConsumeFault(request)) {
            hr = *fault;
        } else {
            for (const MethodProfile& known : profile_.methods) {
                if (known.set == request.set) {
                    // Several entries may share a set, so a hit must survive the entries after it.
                    // With (A, 1) and (A, 2) listed, a request for (A, 1) stays S_OK, (A, 3) ends
                    // as kNotFound, and set B as kSetNotFound. A known method does no work and
                    // returns no bytes.
                    hr = known.id == request.id ? S_OK : (hr == S_OK ? S_OK : kNotFound);
                }
            }
        }
        entry.status = hr;
        Append(std::move(entry));
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Whether events of (set, id) can be enabled: S_OK, or the driver's refusal.
HRESULT Device::EventTarget(const GUID& set, uint32_t id) noexcept {
    if (RangedSet(set) == nullptr) {
        return kSetNotFound;
    }
    // Here the set is known, so both a missing control and one without events give kNotFound.
    const RangedControl* control = FindRanged(set, id);
    return control != nullptr && control->events ? S_OK : kNotFound;
}

// A null `event` means disable, in which case `data` identifies the registration to remove.
// Otherwise the flags decide between a support query and an enable.
HRESULT Device::KsEvent(int64_t stream, KSEVENT* event, ULONG event_length, void* data,
                        ULONG data_length, ULONG* bytes_returned) noexcept {
    if ((event != nullptr && event_length < sizeof(KSEVENT)) ||
        (data == nullptr && data_length != 0)) {
        return E_INVALIDARG;
    }
    // The count is optional here, unlike for properties and methods, and stays zero as events
    // return no data.
    if (bytes_returned != nullptr) {
        *bytes_returned = 0;
    }
    try {
        Request request;
        request.stream = stream;
        if (event == nullptr) {
            request.kind = RequestKind::kEventDisable;
        } else {
            request.set = event->Set;
            request.id = event->Id;
            request.flags = event->Flags;
            // A type other than the two support queries counts as an enable, including one with
            // the one-shot flag.
            const ULONG type = event->Flags & ~static_cast<ULONG>(KSEVENT_TYPE_TOPOLOGY);
            request.kind = (type == KSEVENT_TYPE_SETSUPPORT || type == KSEVENT_TYPE_BASICSUPPORT)
                               ? RequestKind::kEventSupport
                               : RequestKind::kEventEnable;
        }
        LogEntry entry;
        entry.stream = stream;
        entry.request = CopyBytes(event, event == nullptr ? 0 : event_length);
        entry.data_in = CopyBytes(data, data_length);
        entry.data_length = data_length;
        entry.requester = CurrentRequester();

        std::lock_guard lock(mutex_);
        // Looked up under the lock, as the iterator is only valid while nobody changes the list. A
        // registration matches by the address of the caller's event data or by its event handle,
        // so a copy of the data with the same handle works too.
        const auto registration =
            std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
                // Without a complete structure there is no handle to compare, so nothing matches.
                if (data == nullptr || data_length < sizeof(KSEVENTDATA)) {
                    return false;
                }
                const auto* given = static_cast<const KSEVENTDATA*>(data);
                return r.address == data || r.handle == given->EventHandle.Event;
            });
        // A disable names no set or id, so they are taken from the registration. This has to
        // happen before the fault check and the log entry, which both use them.
        if (request.kind == RequestKind::kEventDisable && registration != registrations_.end()) {
            request.set = registration->set;
            request.id = registration->id;
        }
        entry.kind = request.kind;
        entry.set = request.set;
        entry.id = request.id;
        entry.flags = request.flags;

        HRESULT hr = S_OK;
        // A fault on a disable leaves the registration in place, so its event keeps firing.
        if (std::optional<HRESULT> fault = ConsumeFault(request)) {
            hr = *fault;
        } else if (request.kind == RequestKind::kEventDisable) {
            if (registration == registrations_.end()) {
                // A buffer too short to name a registration gets a different refusal from a
                // complete one that matches nothing.
                hr = data_length < sizeof(KSEVENTDATA) ? kTooSmall : kNotFound;
            } else {
                registrations_.erase(registration);
            }
        } else if (request.kind == RequestKind::kEventSupport) {
            hr = EventTarget(request.set, request.id);
        } else {
            hr = EventTarget(request.set, request.id);
            const auto* given = static_cast<const KSEVENTDATA*>(data);
            // `given` may be null for an empty buffer. The length test comes first, so the next
            // branch reads it only when it is complete.
            if (SUCCEEDED(hr) && data_length < sizeof(KSEVENTDATA)) {
                hr = kTooSmall;
            } else if (SUCCEEDED(hr) && given->NotificationType != KSEVENTF_EVENT_HANDLE) {
                hr = E_INVALIDARG;  // only event handles can be signalled here
            } else if (SUCCEEDED(hr)) {
                // Enabling twice adds two entries, each to be disabled by itself. The address is
                // kept only for comparison, while the handle is signalled later and must stay open
                // until the disable.
                registrations_.push_back(Registration{request.set, request.id, data,
                                                      given->EventHandle.Event,
                                                      (request.flags & KSEVENT_TYPE_ONESHOT) != 0});
            }
        }
        entry.status = hr;
        Append(std::move(entry));
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Signals each registration of this control; the caller holds mutex_. A one-shot registration is
// removed after its signal.
void Device::SignalEvents(const GUID& set, uint32_t id) noexcept {
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        if (it->set == set && it->id == id) {
            SetEvent(it->handle);
            if (it->one_shot) {
                it = registrations_.erase(it);
                // erase already returned the next entry, so the increment below must be skipped.
                continue;
            }
        }
        ++it;
    }
}

// ---------------------------------------------------------------------------------------
// Streams

Device::Stream* Device::FindStream(DWORD id) noexcept {
    // Needs no lock: Build fills the list before Create hands the device out, and what changes
    // later is inside each stream under its own mutex.
    for (auto& stream : streams_) {
        if (stream->profile->id == id) {
            return stream.get();
        }
    }
    return nullptr;
}

const Device::Stream* Device::FindStream(DWORD id) const noexcept {
    // Reuses the search above. The cast is harmless because the search changes nothing and the
    // result is const again.
    return const_cast<Device*>(this)->FindStream(id);
}

bool Device::HasStream(DWORD id) const noexcept {
    return FindStream(id) != nullptr;
}

// Reads only the profile, so no lock is taken. Callers list the types by raising `index` until
// MF_E_NO_MORE_TYPES.
HRESULT Device::AvailableType(DWORD id, DWORD index, IMFMediaType** out) const noexcept {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    const Stream* stream = FindStream(id);
    if (stream == nullptr) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    if (index >= stream->profile->types.size()) {
        return MF_E_NO_MORE_TYPES;
    }
    return CreateMediaType(stream->profile->types[index], out);
}

HRESULT Device::CurrentType(DWORD id, IMFMediaType** out) noexcept {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    Stream* stream = FindStream(id);
    if (stream == nullptr) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    std::lock_guard lock(stream->mutex);
    // `current` is an index into the profile's types, and a negative value means that no type has
    // been chosen yet.
    if (stream->current < 0) {
        return MF_E_TRANSFORM_TYPE_NOT_SET;
    }
    return CreateMediaType(stream->profile->types[stream->current], out);
}

// Sets a stream's type and state in one step. A null `type` keeps the current one. The checks run
// first without a lock, then the fault rules, and only a request that passes both changes the
// stream.
HRESULT Device::SetStreamState(DWORD id, IMFMediaType* type, DeviceStreamState state) noexcept {
    Stream* stream = FindStream(id);
    if (stream == nullptr) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    // The listed type the caller's type equals (user data aside), as a driver matches a
    // format against the ones it offers.
    int matched = -1;
    HRESULT hr = S_OK;
    if (type != nullptr) {
        const auto& types = stream->profile->types;
        for (size_t i = 0; i < types.size() && matched < 0 && SUCCEEDED(hr); ++i) {
            IMFMediaType* listed = nullptr;
            hr = CreateMediaType(types[i], &listed);
            if (SUCCEEDED(hr)) {
                DWORD flags = 0;
                const HRESULT equal = listed->IsEqual(type, &flags);
                listed->Release();
                // IsEqual succeeds with S_FALSE when the types differ, so the flags decide. The
                // lower three must all be set: 7 and 15 match, 3 does not.
                if (SUCCEEDED(equal) && (flags & 7) == 7) {
                    matched = static_cast<int>(i);
                }
            }
        }
        if (SUCCEEDED(hr) && matched < 0) {
            hr = MF_E_INVALIDMEDIATYPE;
        }
    }
    if (SUCCEEDED(hr) && (state < DeviceStreamState_Stop || state > DeviceStreamState_Disabled)) {
        hr = E_INVALIDARG;
    }
    Request request;
    request.kind = RequestKind::kStreamState;
    request.stream = id;
    LogEntry entry;
    // Everything that may allocate is done before the locks, so running out of memory cannot leave
    // a half-made change.
    try {
        entry.kind = RequestKind::kStreamState;
        entry.stream = id;
        entry.requester = CurrentRequester();
        entry.state = state;
        if (matched >= 0) {
            entry.format = stream->profile->types[matched];
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    {
        std::lock_guard lock(mutex_);
        // Asked even when a check has already failed, so the rule's count includes such requests
        // and its status replaces the earlier one.
        if (std::optional<HRESULT> fault = ConsumeFault(request)) {
            hr = *fault;
        }
        if (SUCCEEDED(hr)) {
            // The order is always mutex_ first and the stream's mutex second. Taking them the
            // other way round elsewhere could deadlock.
            std::lock_guard stream_lock(stream->mutex);
            // A stream cannot run before it has a type, either given in this call or left from an
            // earlier one.
            if (matched < 0 && state == DeviceStreamState_Run && stream->current < 0) {
                hr = MF_E_TRANSFORM_TYPE_NOT_SET;
            } else {
                // The pool's samples were made for the old type's frame size, so a new type starts
                // afresh. Sending the same type again keeps them.
                if (matched >= 0 && matched != stream->current) {
                    stream->pool.Reset();
                    stream->current = matched;
                }
                stream->state = state;
            }
        }
        entry.status = hr;
        Append(std::move(entry));
    }
    return hr;
}

HRESULT Device::GetStreamState(DWORD id, DeviceStreamState* state, MediaFormat* format) noexcept {
    Stream* stream = FindStream(id);
    if (stream == nullptr) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    std::lock_guard lock(stream->mutex);
    // Either output may be null if the caller does not want it.
    if (state != nullptr) {
        *state = stream->state;
    }
    if (format != nullptr) {
        *format = stream->current < 0 ? MediaFormat{} : stream->profile->types[stream->current];
        // Zeroing the rate makes "no type yet" recognisable whatever rate a default MediaFormat
        // carries.
        if (stream->current < 0) {
            format->fps_numerator = 0;
            format->fps_denominator = 0;
        }
    }
    return S_OK;
}

// Writes *bytes only on success, so the caller must check the status before using it.
HRESULT Device::CurrentFrameBytes(DWORD id, DWORD* bytes) noexcept {
    Stream* stream = FindStream(id);
    if (stream == nullptr) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    std::lock_guard lock(stream->mutex);
    if (stream->current < 0) {
        return MF_E_TRANSFORM_TYPE_NOT_SET;
    }
    const MediaFormat& format = stream->profile->types[stream->current];
    *bytes = FrameBytes(format.subtype, format.width, format.height);
    return S_OK;
}

// Makes the next frame on the caller's thread: takes a sample from the pool, paints the pattern
// and, if the profile asks for it, stamps the time. The caller owns the returned reference.
HRESULT Device::NextFrame(DWORD id, IMFSample** out) noexcept {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    Stream* stream = FindStream(id);
    if (stream == nullptr) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    {
        Request request;
        request.kind = RequestKind::kFrame;
        request.stream = id;
        // Released before the stream's mutex is taken, so control requests do not wait while a
        // frame is painted. Frames count towards fault rules but are not logged.
        std::lock_guard lock(mutex_);
        if (std::optional<HRESULT> fault = ConsumeFault(request)) {
            return *fault;
        }
    }
    std::lock_guard lock(stream->mutex);
    if (stream->state != DeviceStreamState_Run || stream->current < 0) {
        return MF_E_INVALID_STREAM_STATE;
    }
    const MediaFormat& format = stream->profile->types[stream->current];
    const uint32_t bytes = FrameBytes(format.subtype, format.width, format.height);
    IMFSample* sample = nullptr;
    IMFMediaBuffer* buffer = nullptr;
    HRESULT hr = stream->pool.Acquire(bytes, !stream->profile->sample_times, &sample, &buffer,
                                      &stream->stats);
    if (FAILED(hr)) {
        return hr;
    }
    BYTE* memory = nullptr;
    hr = buffer->Lock(&memory, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
        FillPattern(format.subtype, format.width, format.height, stream->frame_index, memory);
        buffer->Unlock();
        // Media Foundation does not derive the length from what was written, so without this a
        // reader could take the buffer for empty.
        hr = buffer->SetCurrentLength(bytes);
    }
    if (SUCCEEDED(hr) && stream->profile->sample_times) {
        hr = sample->SetSampleTime(MFGetSystemTime());
        if (SUCCEEDED(hr)) {
            // In units of 100 ns, rounded down: 30/1 gives 333333, and 30000/1001 gives 333666.
            // The 64-bit constant keeps the product from overflowing.
            hr = sample->SetSampleDuration(10'000'000LL * format.fps_denominator /
                                           format.fps_numerator);
        }
    }
    if (FAILED(hr)) {
        // Only the sample is given back; the buffer pointer is not released here.
        sample->Release();
        return hr;
    }
    // Advanced only for a delivered frame, so after a failure the next call paints the same
    // pattern index again.
    ++stream->frame_index;
    ++stream->stats.frames;
    *out = sample;
    return S_OK;
}

FrameStats Device::GetFrameStats(DWORD id) noexcept {
    Stream* stream = FindStream(id);
    if (stream == nullptr) {
        // An unknown stream gives default statistics, as there is no status to return.
        return FrameStats{};
    }
    std::lock_guard lock(stream->mutex);
    return stream->stats;
}

// ---------------------------------------------------------------------------------------
// What tests see

std::vector<LogEntry> Device::Log() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while requests continue.
    return log_;
}

void Device::ClearLog() noexcept {
    std::lock_guard lock(mutex_);
    // The sequence number keeps counting, so entries from before and after a clear never share a
    // number.
    log_.clear();
}

// Gathers the writes from the log, so it sees only what came after the last ClearLog. Refused
// writes are included, because the status is not looked at.
std::vector<std::vector<uint8_t>> Device::ControlWrites(const GUID& set, uint32_t id) {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<uint8_t>> writes;
    for (const LogEntry& entry : log_) {
        if (entry.kind == RequestKind::kPropertySet && entry.set == set && entry.id == id) {
            writes.push_back(entry.data_in);
        }
    }
    return writes;
}

void Device::InjectFault(const FaultRule& rule) {
    std::lock_guard lock(mutex_);
    // The count starts now: `nth` 1 means the next matching request, however many came before.
    faults_.push_back(ArmedFault{rule, 0});
}

void Device::ClearFaults() noexcept {
    std::lock_guard lock(mutex_);
    // Also drops the rules that came from the profile.
    faults_.clear();
}

HRESULT Device::GetUnitControl(const GUID& unit, uint32_t id, std::vector<uint8_t>* value) {
    std::lock_guard lock(mutex_);
    for (const UnitState& state : units_) {
        // Two units may share a GUID. If the first lacks the id, the search moves on to the next.
        if (state.unit->guid != unit) {
            continue;
        }
        const auto& controls = state.unit->controls;
        for (size_t i = 0; i < controls.size(); ++i) {
            if (controls[i].id == id) {
                *value = state.values[i];
                return S_OK;
            }
        }
    }
    return E_INVALIDARG;
}

// Works on the table the property requests use, so it shows what the last accepted set stored.
HRESULT Device::GetRangedValue(const GUID& set, uint32_t id, int32_t* value) noexcept {
    std::lock_guard lock(mutex_);
    const RangedControl* control = FindRanged(set, id);
    if (control == nullptr) {
        return kNotFound;
    }
    *value = control->value;
    return S_OK;
}

HRESULT Device::SetRangedValue(const GUID& set, uint32_t id, int32_t value) noexcept {
    std::lock_guard lock(mutex_);
    RangedControl* control = FindRanged(set, id);
    if (control == nullptr) {
        return kNotFound;
    }
    // Setting the value it already has signals nothing, the same rule as in RangedProperty. The
    // control's flags are left alone.
    if (control->value != value) {
        control->value = value;
        SignalEvents(set, id);
    }
    return S_OK;
}

size_t Device::EnabledEventCount() noexcept {
    std::lock_guard lock(mutex_);
    // A one-shot registration leaves this count once it has been signalled, without a disable.
    return registrations_.size();
}

FirmwareStats Device::GetFirmwareStats() noexcept {
    return firmware_->Stats();
}

void Device::ResetFirmwareStats() noexcept {
    firmware_->ResetStats();
}

}  // namespace hvx::sim
