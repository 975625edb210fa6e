// Hand-built kernel-streaming requests and a fixture that checks nothing of the simulated
// world or the media layer outlives a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "hvx/media.h"
#include "hvxsim/camera.h"
#include "hvxsim/profile.h"
#include "ks.h"
#include "ksmedia.h"
#include "ksproxy.h"
#include "mfapi.h"
#include "wrl/client.h"

namespace simtest {

using Microsoft::WRL::ComPtr;
using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::initializer_list<int> values) {
    Bytes bytes;
    for (int v : values) {
        bytes.push_back(static_cast<uint8_t>(v));
    }
    return bytes;
}

inline std::string ToHex(const Bytes& bytes) {
    std::string text;
    char digits[4];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02X ", b);
        text += digits;
    }
    return text;
}

inline KSP_NODE NodeRequest(const GUID& set, ULONG id, ULONG flags, ULONG node) {
    KSP_NODE request{};
    request.Property.Set = set;
    request.Property.Id = id;
    request.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeId = node;
    return request;
}

// What a property request answered: status, bytes returned and the data buffer after it.
struct Reply {
    HRESULT hr = S_OK;
    ULONG returned = 0;
    Bytes data;
};

// Sends `request` with a data buffer of `data_length` bytes, filled with `input` and then
// 0xCC (so that untouched bytes show); data_length 0 sends a null buffer.
template <class Request>
Reply Send(IKsControl* control, Request request, ULONG data_length, const Bytes& input = {}) {
    Reply reply;
    reply.data.assign(data_length, 0xCC);
    if (!input.empty() && data_length != 0) {
        std::memcpy(reply.data.data(), input.data(), std::min<size_t>(input.size(), data_length));
    }
    reply.returned = 0xFFFFFFFF;
    reply.hr = control->KsProperty(reinterpret_cast<KSPROPERTY*>(&request), sizeof(request),
                                   data_length == 0 ? nullptr : reply.data.data(), data_length,
                                   &reply.returned);
    return reply;
}

inline Reply NodeGet(IKsControl* control, const GUID& set, ULONG id, ULONG node, ULONG length) {
    return Send(control, NodeRequest(set, id, KSPROPERTY_TYPE_GET, node), length);
}

inline Reply NodeSet(IKsControl* control, const GUID& set, ULONG id, ULONG node,
                     const Bytes& value) {
    return Send(control, NodeRequest(set, id, KSPROPERTY_TYPE_SET, node),
                static_cast<ULONG>(value.size()), value);
}

// A fixture owning one camera; it ends by checking that every COM object of the simulated
// world and every media object was released.
class CameraFixture : public ::testing::Test {
  protected:
    void SetUp() override { media_baseline_ = hvx::MediaObjectsAlive(); }

    void TearDown() override {
        filter_.Reset();
        camera_.reset();
        EXPECT_EQ(hvx::sim::LiveSimObjects(), 0);
        EXPECT_EQ(hvx::MediaObjectsAlive(), media_baseline_);
    }

    // Builds the camera and takes the filter's IKsControl.
    void Build(const hvx::sim::CameraProfile& profile) {
        filter_.Reset();
        camera_.reset();
        ASSERT_EQ(hvx::sim::Camera::Create(profile, &camera_), S_OK);
        ASSERT_EQ(camera_->GetSource(IID_IKsControl, &filter_), S_OK);
    }

    std::unique_ptr<hvx::sim::Camera> camera_;
    ComPtr<IKsControl> filter_;
    int64_t media_baseline_ = 0;
};

}  // namespace simtest
