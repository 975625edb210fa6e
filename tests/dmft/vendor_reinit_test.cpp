// Initialisation happens once: a second call is refused and changes nothing, while a retry
// after a failed one starts afresh. Property requests keep arriving on another thread
// meanwhile, as they may (run under ThreadSanitizer by the tsan label).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vendor_test_support.h"

namespace {

using dmft_test::VendorTest;

// A thread sending the camera's zoom GET through the transform until stopped; counts the
// answers that were neither the camera's nor "no source yet".
class PropertyTraffic {
  public:
    explicit PropertyTraffic(IKsControl* control) : control_(control) {
        thread_ = std::thread([this] { Run(); });
        while (sent_.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~PropertyTraffic() { Stop(); }
    PropertyTraffic(const PropertyTraffic&) = delete;
    PropertyTraffic& operator=(const PropertyTraffic&) = delete;

    // Waits for a few more requests, so that some overlap what the caller did meanwhile.
    void Stop() {
        if (!thread_.joinable()) {
            return;
        }
        const int seen = sent_.load();
        while (sent_.load() < seen + 3) {
            std::this_thread::yield();
        }
        stop_ = true;
        thread_.join();
    }
    int unexpected() const { return unexpected_.load(); }

  private:
    void Run() {
        while (!stop_) {
            KSPROPERTY_CAMERACONTROL_S request{};
            request.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
            request.Property.Id = KSPROPERTY_CAMERACONTROL_ZOOM;
            request.Property.Flags = KSPROPERTY_TYPE_GET;
            KSPROPERTY_CAMERACONTROL_S data{};
            ULONG returned = 0;
            const HRESULT hr = control_->KsProperty(&request.Property, sizeof(request), &data,
                                                    sizeof(data), &returned);
            if (hr != S_OK && hr != E_UNEXPECTED) {
                ++unexpected_;
            }
            ++sent_;
        }
    }

    IKsControl* control_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::atomic<int> unexpected_{0};
};

using ReinitialisationTest = VendorTest;

TEST_F(ReinitialisationTest, ASecondInitialisationIsRefusedAndChangesNothing) {
    ASSERT_EQ(Start(), S_OK);
    BaseController* const controller = transform_->Controller();
    ExtUnitBase* const extended = transform_->ExtendedXu();
    ExtUnitBase* const vendor = transform_->VendorXu();
    HKEY const key = transform_->SaveKey();
    ASSERT_NE(controller, nullptr);
    {
        PropertyTraffic traffic(transform_.Get());
        EXPECT_EQ(transform_->InitializeTransform(source_attributes_.Get()), MF_E_INVALIDREQUEST);
        traffic.Stop();
        EXPECT_EQ(traffic.unexpected(), 0);
    }
    EXPECT_EQ(transform_->Controller(), controller);
    EXPECT_EQ(transform_->ExtendedXu(), extended);
    EXPECT_EQ(transform_->VendorXu(), vendor);
    EXPECT_EQ(transform_->SaveKey(), key);
    DWORD inputs = 9;
    DWORD outputs = 9;
    EXPECT_EQ(transform_->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 1u);
    EXPECT_EQ(outputs, 1u);
    DWORD inputId = 99;
    DWORD outputId = 99;
    EXPECT_EQ(transform_->GetStreamIDs(1, &inputId, 1, &outputId), S_OK);
    EXPECT_EQ(outputId, 0u);
}

TEST_F(ReinitialisationTest, ARetryAfterAFailedInitialisationStartsAfresh) {
    camera_profile_ = dmft_test::TwoColourStreams();
    hvx::sim::FaultRule rule;
    rule.kinds = hvx::sim::KindBit(hvx::sim::RequestKind::kStreamAttributes);
    rule.stream = 1;
    rule.status = static_cast<HRESULT>(0x8007001F);
    camera_profile_.faults = {rule};
    ASSERT_EQ(Start(), static_cast<HRESULT>(0x8007001F));
    ASSERT_NE(transform_->Controller(), nullptr);  // what the failed attempt kept
    camera_->ClearFaults();
    {
        PropertyTraffic traffic(transform_.Get());
        EXPECT_EQ(transform_->InitializeTransform(source_attributes_.Get()), S_OK);
        traffic.Stop();
        EXPECT_EQ(traffic.unexpected(), 0);
    }
    DWORD inputs = 9;
    DWORD outputs = 9;
    EXPECT_EQ(transform_->GetStreamCount(&inputs, &outputs), S_OK);
    EXPECT_EQ(inputs, 2u);
    EXPECT_EQ(outputs, 2u);
    ASSERT_NE(transform_->Controller(), nullptr);
    EXPECT_EQ(transform_->Controller()->ExtUnit(), transform_->ExtendedXu());
    EXPECT_NE(transform_->SaveKey(), nullptr);
    // Once it has succeeded, it is not run again.
    EXPECT_EQ(transform_->InitializeTransform(source_attributes_.Get()), MF_E_INVALIDREQUEST);
    EXPECT_EQ(transform_->InputPinCount(), 2u);
}

TEST_F(ReinitialisationTest, ARefusedCallLeavesTheTransformToBeReleasedWithoutShutdown) {
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(transform_->InitializeTransform(source_attributes_.Get()), MF_E_INVALIDREQUEST);
    transform_.Reset();
    EXPECT_EQ(dmft::LiveObjectCount(), 0);
}

// A transform shut down before (or while) it was to be initialised builds nothing: no pins,
// no controller, no source that nothing would shut down again.
TEST_F(ReinitialisationTest, NothingIsInitialisedAfterShutdown) {
    Prepare();
    ASSERT_EQ(transform_->Shutdown(), S_OK);
    EXPECT_EQ(transform_->InitializeTransform(source_attributes_.Get()), MF_E_SHUTDOWN);
    dmft_test::ExpectNothingBuilt(transform_.Get());
    EXPECT_EQ(transform_->Controller(), nullptr);
    transform_.Reset();
    EXPECT_EQ(dmft::LiveObjectCount(), 0);
}

}  // namespace
