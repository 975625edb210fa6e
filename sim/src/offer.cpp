// What a camera offers (see hvxsim/offer.h).
#include "hvxsim/offer.h"

#include <cstring>
#include <new>

#include <ksmedia.h>
#include <ksproxy.h>
#include <mfapi.h>
#include <mftransform.h>
#include <windows.h>
#include <wrl/client.h>

#include "pipeline_format.h"

namespace hvx::sim {
namespace {

using Microsoft::WRL::ComPtr;

// Win32 codes in HRESULT form, as KsProperty answers them. The first two mean that the device does
// not know the property or its whole set, which ReadRanged treats as absence and not as an error.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kSetNotFound = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
constexpr HRESULT kMoreData = HRESULT_FROM_WIN32(ERROR_MORE_DATA);
// Far above any type list a camera offers; ends the walk of a device that never says no more.
constexpr DWORD kMostTypes = 1024;

// Appends the types in the device's own order. The regular end of the list leaves stream->status
// alone. Another failure, or a type that ReadFormat rejects, ends the walk with status set, and
// the types read before it are kept.
void ReadTypes(IMFDeviceTransform* device, DWORD output_id, OfferedStream* stream) {
    for (DWORD index = 0; index < kMostTypes; ++index) {
        ComPtr<IMFMediaType> type;
        const HRESULT hr = device->GetOutputAvailableType(output_id, index, &type);
        if (hr == MF_E_NO_MORE_TYPES) {
            return;
        }
        MediaFormat format;
        if (FAILED(hr) || !ReadFormat(type.Get(), &format)) {
            stream->status = FAILED(hr) ? hr : MF_E_INVALIDMEDIATYPE;
            return;
        }
        stream->types.push_back(format);
    }
}

// GUID_NULL stands for both a stream without attributes and a store without a category.
GUID Category(IMFAttributes* store) {
    GUID category = GUID_NULL;
    if (store != nullptr) {
        (void)store->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category);
    }
    return category;
}

// Lists one stream for each output, then one for each input that no output uses. With inputs 0 and
// 1 and a single output 0, the result is output 0 paired with input 0, followed by an entry for
// input 1 that has no output id or types filled in. Failure to get the counts or ids ends the
// read; a failure within one stream does not.
HRESULT ReadStreams(IMFDeviceTransform* device, CameraOffer* offer) {
    DWORD inputs = 0;
    DWORD outputs = 0;
    HRESULT hr = device->GetStreamCount(&inputs, &outputs);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<DWORD> input_ids(inputs);
    std::vector<DWORD> output_ids(outputs);
    hr = device->GetStreamIDs(inputs, input_ids.data(), outputs, output_ids.data());
    if (FAILED(hr)) {
        return hr;
    }
    ComPtr<IMFSampleAllocatorControl> allocators;
    // The interface is optional. Without it the pointer stays null and each output is paired with
    // the input of the same id.
    if (inputs > 0) {
        (void)device->QueryInterface(IID_PPV_ARGS(&allocators));
    }
    std::vector<bool> input_has_output(inputs, false);
    for (DWORD id : output_ids) {
        OfferedStream stream;
        stream.output_id = id;
        stream.input_id = id;
        MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_DoesNotAllocate;
        DWORD input = id;
        // The call must be given somewhere to put the usage, but only the input id is taken from
        // it. A failed call keeps the default pairing, even if `input` was touched.
        if (allocators != nullptr && SUCCEEDED(allocators->GetAllocatorUsage(id, &input, &usage))) {
            stream.input_id = input;
        }
        // An input id that the device did not list marks nothing, so the pairing is still recorded
        // but no input is hidden from the second loop.
        for (DWORD i = 0; i < inputs; ++i) {
            if (input_ids[i] == stream.input_id) {
                input_has_output[i] = true;
            }
        }
        ComPtr<IMFAttributes> store;
        (void)device->GetOutputStreamAttributes(id, &store);
        stream.category = Category(store.Get());
        ReadTypes(device, id, &stream);
        offer->streams.push_back(std::move(stream));
    }
    for (DWORD i = 0; i < inputs; ++i) {
        if (input_has_output[i]) {
            continue;
        }
        OfferedStream stream;
        stream.input_id = input_ids[i];
        ComPtr<IMFAttributes> store;
        (void)device->GetInputStreamAttributes(input_ids[i], &store);
        stream.category = Category(store.Get());
        offer->streams.push_back(std::move(stream));
    }
    return S_OK;
}

// Clears the length first, so that a call which fails without writing it cannot leave the length
// of an earlier reply for the caller's size checks.
HRESULT Ask(IKsControl* control, KSPROPERTY* property, ULONG property_length, void* data,
            ULONG data_length, ULONG* returned) {
    *returned = 0;
    return control->KsProperty(property, property_length, data, data_length, returned);
}

// One control of a ranged set, or nothing when the device does not know it.
std::optional<OfferedRangedControl> ReadRanged(IKsControl* control, const GUID& set, uint32_t id) {
    OfferedRangedControl offered;
    offered.set = set;
    offered.id = id;
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    // Three requests follow for the same property: basic support, default and current value. Only
    // the first can decide that the control is absent; the outcome of the others is stored in
    // their own status fields.
    property.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    // Mirrors the reply in memory: a description, the header of one member list, then one stepped
    // range. The fields must stay in this order and adjacent.
    struct {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER header;
        KSPROPERTY_STEPPING_LONG stepping;
    } support{};
    ULONG returned = 0;
    offered.support_status =
        Ask(control, &property, sizeof(property), &support, sizeof(support), &returned);
    // Other failures still produce an entry, so that a control which exists but refuses the query
    // is reported with its status.
    if (offered.support_status == kNotFound || offered.support_status == kSetNotFound) {
        return std::nullopt;
    }
    if (SUCCEEDED(offered.support_status) && returned >= sizeof(KSPROPERTY_DESCRIPTION)) {
        offered.access = support.description.AccessFlags;
    }
    // A device may answer with the description alone, which is enough for the access flags above.
    // The range is taken only when the whole structure came back; otherwise min, max and step keep
    // their initial values.
    if (SUCCEEDED(offered.support_status) && returned >= sizeof(support)) {
        offered.min = support.stepping.Bounds.SignedMinimum;
        offered.max = support.stepping.Bounds.SignedMaximum;
        offered.step = static_cast<int32_t>(support.stepping.SteppingDelta);
    }
    property.Flags = KSPROPERTY_TYPE_DEFAULTVALUES;
    struct {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER header;
        LONG value;
    } defaults{};
    offered.default_status =
        Ask(control, &property, sizeof(property), &defaults, sizeof(defaults), &returned);
    if (SUCCEEDED(offered.default_status)) {
        offered.default_value = defaults.value;
    }
    // The current value uses a longer structure, in which the value and flags follow the property
    // header. The video processing set has a structure of the same layout, so this one serves both
    // sets.
    KSPROPERTY_CAMERACONTROL_S request = {};
    request.Property = property;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    KSPROPERTY_CAMERACONTROL_S value = request;
    offered.value_status =
        Ask(control, &request.Property, sizeof(request), &value, sizeof(value), &returned);
    if (SUCCEEDED(offered.value_status)) {
        offered.value = value.Value;
        offered.flags = value.Flags;
    }
    return offered;
}

// The topology flag addresses the request to the node in NodeId instead of the filter as a whole,
// which is how an extension unit's own properties are reached.
KSP_NODE NodeRequest(const ExtensionUnit& unit, uint32_t id, ULONG flags) {
    KSP_NODE request = {};
    request.Property.Set = unit.guid;
    request.Property.Id = id;
    request.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeId = unit.node;
    return request;
}

// The controls the unit's information names in its bitmap (bit n-1 for control n).
std::vector<uint32_t> ControlIds(const std::vector<uint8_t>& info) {
    std::vector<uint32_t> ids;
    size_t at = sizeof(GUID) + 1;  // bNumControls
    if (info.size() <= at) {
        return ids;
    }
    // Skips the pin count and one source id for each pin. With one pin, info[17] is 1, so the
    // bitmap's size is at 17 + 1 + 1 = 19 and the bitmap starts at 20.
    at += 1 + info[at];  // bNrInPins and baSourceID
    if (info.size() <= at) {
        return ids;
    }
    const size_t size = info[at++];
    // A stated size that runs past the reply is cut at the reply's end. Bitmap bytes 05 01 give
    // controls 1, 3 and 9.
    for (size_t byte = 0; byte < size && at + byte < info.size(); ++byte) {
        for (uint32_t bit = 0; bit < 8; ++bit) {
            if ((info[at + byte] & (1u << bit)) != 0) {
                ids.push_back(static_cast<uint32_t>(byte * 8 + bit + 1));
            }
        }
    }
    return ids;
}

// A GET of a node property into a buffer of the size the device asks for.
HRESULT ReadNodeBytes(IKsControl* control, const ExtensionUnit& unit, uint32_t id,
                      std::vector<uint8_t>* bytes, uint32_t* length) {
    KSP_NODE request = NodeRequest(unit, id, KSPROPERTY_TYPE_GET);
    ULONG returned = 0;
    // The first call passes no buffer and only asks for the length. Plain success would mean that
    // no length was given, so it becomes an error.
    HRESULT hr = Ask(control, &request.Property, sizeof(request), nullptr, 0, &returned);
    if (hr != kMoreData) {
        return SUCCEEDED(hr) ? E_UNEXPECTED : hr;  // a length query answers ERROR_MORE_DATA
    }
    *length = returned;
    // The length is stored before the second call, so it survives when the read itself is refused;
    // ReadUnit depends on that.
    bytes->assign(returned, 0);
    request = NodeRequest(unit, id, KSPROPERTY_TYPE_GET);
    // `returned` serves as both buffer size and result. The size is passed by value, so Ask
    // clearing the result does not affect it.
    hr = Ask(control, &request.Property, sizeof(request), bytes->data(), returned, &returned);
    if (SUCCEEDED(hr)) {
        // The second reply may be shorter than announced, so the zero filling beyond it is
        // dropped.
        bytes->resize(returned);
    }
    return hr;
}

OfferedUnit ReadUnit(IKsControl* control, const ExtensionUnit& unit) {
    OfferedUnit offered;
    offered.name = unit.name;
    offered.guid = unit.guid;
    offered.node = unit.node;
    std::vector<uint8_t> info;
    uint32_t info_length = 0;
    offered.info_status =
        ReadNodeBytes(control, unit, KSPROPERTY_EXTENSION_UNIT_INFO, &info, &info_length);
    // Without the information block the control ids are unknown, so the unit is reported with its
    // status and no controls.
    if (FAILED(offered.info_status)) {
        return offered;
    }
    for (uint32_t id : ControlIds(info)) {
        OfferedUnitControl item;
        item.id = id;
        item.value_status = ReadNodeBytes(control, unit, id, &item.value, &item.length);
        // A length query answers even for a control that cannot be read; its refusal is the
        // length's.
        if (item.length == 0) {
            item.length_status = item.value_status;
        }
        if (FAILED(item.value_status)) {
            // After a refused read the buffer may still hold its zero filling, which must not pass
            // for a value.
            item.value.clear();
        }
        KSP_NODE request = NodeRequest(unit, id, KSPROPERTY_TYPE_BASICSUPPORT);
        KSPROPERTY_DESCRIPTION description = {};
        ULONG returned = 0;
        item.support_status = Ask(control, &request.Property, sizeof(request), &description,
                                  sizeof(description), &returned);
        // The access flags are the first member of the description, so a reply of just one ULONG
        // already carries them.
        if (SUCCEEDED(item.support_status) && returned >= sizeof(ULONG)) {
            item.access = description.AccessFlags;
        }
        offered.controls.push_back(std::move(item));
    }
    return offered;
}

}  // namespace

// Collects everything in a local offer and moves it to the caller only at the end, so a failure
// leaves *offer as it was.
HRESULT ReadOffer(IMFDeviceTransform* device, IKsControl* control, const CameraProfile& camera,
                  CameraOffer* offer) noexcept {
    if (device == nullptr || control == nullptr || offer == nullptr) {
        return E_POINTER;
    }
    try {
        CameraOffer read;
        // The one field that is input: the caller sets it beforehand, and without this copy the
        // final move would overwrite it.
        read.through_transform = offer->through_transform;
        const HRESULT hr = ReadStreams(device, &read);
        if (FAILED(hr)) {
            return hr;
        }
        for (const GUID& set : {PROPSETID_VIDCAP_CAMERACONTROL, PROPSETID_VIDCAP_VIDEOPROCAMP}) {
            // Ids are probed one by one from 0 up to the limit, and those the device does not know
            // are left out.
            for (uint32_t id = 0; id < kProbedControlIds; ++id) {
                if (std::optional<OfferedRangedControl> found = ReadRanged(control, set, id)) {
                    read.controls.push_back(*found);
                }
            }
        }
        // The units to ask come from the profile; a unit that fails still gets its entry.
        for (const ExtensionUnit& unit : camera.units) {
            read.units.push_back(ReadUnit(control, unit));
        }
        *offer = std::move(read);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace hvx::sim
