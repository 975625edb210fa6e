// Pins, the pin queue and the pass-through chain, built by hand on a transform without a
// source: the queue's order and limits, the terminal stage, the output pin's sample path
// and media-type change, the type lookup and the custom pin's requests.
#include <gtest/gtest.h>

#include <vector>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "dmft_test_support.h"
#include "pins/multipinmfthelpers.h"
#include "transform_test_support.h"

namespace {

using dmft_test::MakeInputPin;
using dmft_test::MakeOutputPin;
using dmft_test::MakeTransform;
using dmft_test::MakeVideoType;
using dmft_test::ModuleTest;
using dmft_test::TestTransform;
using Microsoft::WRL::ComPtr;

// Reads an object's reference count through the public calls: with one holder, AddRef makes 2 and
// Release returns 1, the count as it was before. The tests use it to show that a dropped or
// flushed sample is held by the test alone.
ULONG RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// A sample without buffers, time or attributes. The tests follow it by its address and reference
// count, so it needs no content.
ComPtr<IMFSample> NewSample() {
    ComPtr<IMFSample> sample;
    EXPECT_EQ(MFCreateSample(&sample), S_OK);
    return sample;
}

// A queue owned the way an output pin owns it: released through ReleaseFromOwner.
struct QueueHolder {
    // The parent may be null, which gives a queue with no transform to announce to.
    explicit QueueHolder(CMultipinMft* parent, DWORD streamId = 3)
        : queue(new CPinQueue(streamId, parent)) {}
    // A new queue starts with one reference, and once a chain is built its last stage holds a
    // second one. A single plain Release would then leave the count at 1 and the queue alive, so
    // the owner has its own call for letting go. Use one holder for each queue, since each holder
    // ends its queue.
    ~QueueHolder() { queue->ReleaseFromOwner(); }
    CPinQueue* queue;
};

// Gives each test a transform with no pins and no source. The tests watch it mainly through its
// event queue, which DrainEvents empties, so what a second call returns was queued after the
// first.
class PinsTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        transform_ = MakeTransform();
    }
    void TearDown() override {
        transform_.Reset();
        ModuleTest::TearDown();
    }

    // The pipeline's answer with another state than the custom pin's is recorded as its
    // preferred state, never turned into a request, and its own state stays Stop.
    void ExpectAnswerRecordedAsPreferred(CInPin* pin) {
        EXPECT_EQ(pin->SetInputStreamState(nullptr, DeviceStreamState_Run), S_OK);
        // No event means that the pin did not ask the pipeline for a state change, which could
        // otherwise answer with another change and go round in circles.
        EXPECT_TRUE(DrainEvents().empty());
        EXPECT_EQ(pin->GetState(), DeviceStreamState_Stop);
        DWORD preferred = 0;
        EXPECT_EQ(pin->GetPreferredState(&preferred, nullptr), S_OK);
        EXPECT_EQ(preferred, static_cast<DWORD>(DeviceStreamState_Run));
    }

    // Events queued on the transform so far, oldest first.
    std::vector<ComPtr<IMFMediaEvent>> DrainEvents() {
        std::vector<ComPtr<IMFMediaEvent>> events;
        for (;;) {
            ComPtr<IMFMediaEvent> event;
            // The flag keeps GetEvent from blocking on an empty queue. Any result other than S_OK
            // ends the loop, so a queue that was shut down also looks empty here; tests on
            // shutdown check a returned status instead.
            if (transform_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event) != S_OK) {
                return events;
            }
            events.push_back(event);
        }
    }

    // An output pin with a queue and a chain, in `state`, with `type` as its current type.
    ComPtr<COutPin> RunningOutputPin(DeviceStreamState state = DeviceStreamState_Run) {
        ComPtr<COutPin> pin = MakeOutputPin(transform_.Get(), 0);
        // The queue has to come first: without one the type change below fails with E_UNEXPECTED
        // and the state is not taken over.
        EXPECT_EQ(pin->CreateQueue(2), S_OK);
        EXPECT_EQ(
            pin->ChangeMediaTypeFromInpin(nullptr, MakeVideoType(MFVideoFormat_NV12).Get(), state),
            S_OK);
        return pin;
    }

    ComPtr<TestTransform> transform_;
};

// Works on the storage alone, with no chain built: Append and Remove reach it directly, while
// Insert goes through the chain and so has to fail.
TEST_F(PinsTest, QueueKeepsOrderAndEverySample) {
    QueueHolder holder(transform_.Get());
    ComPtr<IMFSample> none;
    EXPECT_EQ(holder.queue->Remove(&none), MF_E_TRANSFORM_NEED_MORE_INPUT);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(holder.queue->Remove(nullptr), E_INVALIDARG);

    std::vector<ComPtr<IMFSample>> samples;
    // Far more samples than a running stream would hold, to show that the queue neither drops nor
    // refuses any at a limit.
    for (int i = 0; i < 1000; ++i) {
        samples.push_back(NewSample());
        ASSERT_EQ(holder.queue->Append(samples.back().Get()), S_OK);
    }
    EXPECT_EQ(holder.queue->GetSampleCount(), 1000u);
    for (int i = 0; i < 3; ++i) {
        ComPtr<IMFSample> oldest;
        ASSERT_EQ(holder.queue->Remove(&oldest), S_OK);
        // The first three out must be the first three in, as the same objects and not copies.
        EXPECT_EQ(oldest.Get(), samples[i].Get());
    }
    // Without a chain, Clear still releases what is stored; Insert has nowhere to go.
    holder.queue->Clear();
    EXPECT_EQ(holder.queue->GetSampleCount(), 0u);
    // Covers both ways out of the queue: samples 0 to 2 were removed and the other 997 cleared.
    // Each must be back to the one reference held by the vector.
    for (const ComPtr<IMFSample>& sample : samples) {
        EXPECT_EQ(RefCount(sample.Get()), 1u);
    }
    EXPECT_EQ(holder.queue->Insert(samples[0].Get()), E_UNEXPECTED);

    ComPtr<IMFAttributes> attributes;
    EXPECT_EQ(holder.queue->QueryInterface(IID_IMFAttributes,
                                           reinterpret_cast<void**>(attributes.GetAddressOf())),
              E_NOINTERFACE);
    EXPECT_EQ(attributes, nullptr);
    EXPECT_EQ(holder.queue->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// With a chain in place, Insert carries a sample to the last stage, which stores it and queues one
// event on the transform. That event tells the client to fetch output, so the number of events has
// to match the number of samples stored.
TEST_F(PinsTest, TerminalStageStoresTheSameObjectAndAnnouncesIt) {
    QueueHolder holder(transform_.Get());
    ASSERT_EQ(holder.queue->RebuildChain(), S_OK);
    ComPtr<IMFSample> a = NewSample();
    ComPtr<IMFSample> b = NewSample();
    EXPECT_EQ(holder.queue->Insert(a.Get()), S_OK);
    EXPECT_EQ(holder.queue->Insert(nullptr), S_OK);  // ignored
    EXPECT_EQ(holder.queue->Insert(b.Get()), S_OK);
    const std::vector<ComPtr<IMFMediaEvent>> events = DrainEvents();
    // Three inserts but two events: the null sample must not announce output that is not there.
    ASSERT_EQ(events.size(), 2u);
    for (const ComPtr<IMFMediaEvent>& event : events) {
        MediaEventType type = MEUnknown;
        EXPECT_EQ(event->GetType(&type), S_OK);
        EXPECT_EQ(type, METransformHaveOutput);
    }
    ComPtr<IMFSample> out;
    ASSERT_EQ(holder.queue->Remove(&out), S_OK);
    EXPECT_EQ(out.Get(), a.Get());
    ASSERT_EQ(holder.queue->Remove(&out), S_OK);
    EXPECT_EQ(out.Get(), b.Get());

    // A queue without a transform stores without announcing.
    QueueHolder orphan(nullptr);
    ASSERT_EQ(orphan.queue->RebuildChain(), S_OK);
    EXPECT_EQ(orphan.queue->Insert(a.Get()), S_OK);
    EXPECT_EQ(orphan.queue->GetSampleCount(), 1u);
    // The transform's queue was emptied above, so an event found now could only come from the
    // queue that has no transform.
    EXPECT_TRUE(DrainEvents().empty());
}

// Queue and chain hold each other: the queue owns the chain, whose last stage refers back to the
// queue. A rebuild that kept the old stage would give a count of 3 here and a queue that is never
// destroyed.
TEST_F(PinsTest, RebuildingReplacesTheChainAndItsReferenceToTheQueue) {
    QueueHolder holder(transform_.Get());
    EXPECT_EQ(RefCount(holder.queue), 1u);
    ASSERT_EQ(holder.queue->RebuildChain(), S_OK);
    EXPECT_EQ(RefCount(holder.queue), 2u);  // the terminal stage's
    ASSERT_EQ(holder.queue->RebuildChain(), S_OK);
    EXPECT_EQ(RefCount(holder.queue), 2u);  // the old stage let go
}

TEST_F(PinsTest, OutputPinDropsSamplesUnlessRunning) {
    const DeviceStreamState states[] = {DeviceStreamState_Stop, DeviceStreamState_Pause,
                                        DeviceStreamState_Disabled};
    for (DeviceStreamState state : states) {
        SCOPED_TRACE(state);
        ComPtr<COutPin> pin = RunningOutputPin(state);
        ComPtr<IMFSample> sample = NewSample();
        // Dropping is not an error: the caller gets S_OK in each of these states, and only the
        // queue's count and the sample's reference count show that nothing was kept.
        EXPECT_EQ(pin->AddSample(sample.Get(), nullptr), S_OK);
        EXPECT_EQ(pin->GetQueuedSampleCount(), 0u);
        EXPECT_EQ(RefCount(sample.Get()), 1u);
        MFT_OUTPUT_DATA_BUFFER buffer = {};
        // A value to recognise. A pin that is not running returns before it writes to the buffer,
        // so 0x55 survives; a running pin with an empty queue sets it to 0, as the hand-out test
        // shows.
        buffer.dwStatus = 0x55;
        EXPECT_EQ(pin->ProcessOutput(0, &buffer, nullptr), S_OK);
        EXPECT_EQ(buffer.pSample, nullptr);
        EXPECT_EQ(buffer.dwStatus, 0x55u);  // untouched
    }
    EXPECT_TRUE(DrainEvents().empty());
}

// The null check comes before the state check: a stopped pin drops real samples silently but still
// reports a null one. The call itself returns S_OK, and E_INVALIDARG travels in the event's
// status.
TEST_F(PinsTest, NullSampleBecomesOneErrorEventWhateverTheState) {
    for (DeviceStreamState state : {DeviceStreamState_Run, DeviceStreamState_Stop}) {
        SCOPED_TRACE(state);
        ComPtr<COutPin> pin = RunningOutputPin(state);
        EXPECT_EQ(pin->AddSample(nullptr, nullptr), S_OK);
        const std::vector<ComPtr<IMFMediaEvent>> events = DrainEvents();
        ASSERT_EQ(events.size(), 1u);
        MediaEventType type = MEUnknown;
        HRESULT status = S_OK;
        EXPECT_EQ(events[0]->GetType(&type), S_OK);
        EXPECT_EQ(events[0]->GetStatus(&status), S_OK);
        EXPECT_EQ(type, MEError);
        EXPECT_EQ(status, E_INVALIDARG);
    }
    // With the event queue gone, the posting's failure is the answer.
    ComPtr<COutPin> pin = RunningOutputPin();
    // The pin is made while the transform still works, so the closed event queue is the only thing
    // that differs from the loop above.
    ASSERT_EQ(transform_->Shutdown(), S_OK);
    EXPECT_EQ(pin->AddSample(nullptr, nullptr), MF_E_SHUTDOWN);
}

TEST_F(PinsTest, HandOutStampsTimesAndMarksTheFirstAfterAChange) {
    ComPtr<COutPin> pin = RunningOutputPin();
    MFT_OUTPUT_DATA_BUFFER buffer = {};
    buffer.dwStatus = 0x55;
    // A running pin with nothing queued asks for more input and clears the status, leaving the
    // sample null.
    EXPECT_EQ(pin->ProcessOutput(0, &buffer, nullptr), MF_E_TRANSFORM_NEED_MORE_INPUT);
    EXPECT_EQ(buffer.dwStatus, 0u);
    EXPECT_EQ(buffer.pSample, nullptr);

    // Arms a single mark. The next sample handed out carries the discontinuity attribute and uses
    // the mark up, so the second one must come out without it.
    pin->SetDiscontinuity(TRUE);
    ComPtr<IMFSample> untimed = NewSample();
    ComPtr<IMFSample> timed = NewSample();
    ASSERT_EQ(timed->SetSampleTime(12345), S_OK);
    // Read before the samples are added, so that a stamp from the system clock cannot be earlier,
    // whether it is set on adding or on handing out.
    const LONGLONG before = MFGetSystemTime();
    ASSERT_EQ(pin->AddSample(untimed.Get(), nullptr), S_OK);
    ASSERT_EQ(pin->AddSample(timed.Get(), nullptr), S_OK);

    struct Expected {
        IMFSample* sample;
        bool discontinuity;
    };
    const Expected expected[] = {{untimed.Get(), true}, {timed.Get(), false}};
    for (const Expected& e : expected) {
        MFT_OUTPUT_DATA_BUFFER out = {};
        ASSERT_EQ(pin->ProcessOutput(0, &out, nullptr), S_OK);
        ComPtr<IMFSample> sample;
        // ProcessOutput passes its reference to the caller. Attach takes it over without adding
        // another, whereas an assignment would add one and leave the sample alive for good.
        sample.Attach(out.pSample);
        EXPECT_EQ(sample.Get(), e.sample);
        UINT32 flag = 0;
        // Asks only whether the attribute is there: reading a missing one fails, which stands for
        // "not marked".
        EXPECT_EQ(SUCCEEDED(sample->GetUINT32(MFSampleExtension_Discontinuity, &flag)),
                  e.discontinuity);
    }
    LONGLONG time = 0;
    EXPECT_EQ(untimed->GetSampleTime(&time), S_OK);
    EXPECT_GE(time, before);
    // A sample that came with a time of its own keeps it; only the untimed one is stamped.
    EXPECT_EQ(timed->GetSampleTime(&time), S_OK);
    EXPECT_EQ(time, 12345);
}

TEST_F(PinsTest, MediaTypeChangeNeedsAQueueAndFlushesIt) {
    ComPtr<COutPin> queueless = MakeOutputPin(transform_.Get(), 0);
    EXPECT_EQ(queueless->ChangeMediaTypeFromInpin(nullptr, nullptr, DeviceStreamState_Run),
              E_UNEXPECTED);
    // The failed change must not have taken over the Run state that was asked for, so the pin is
    // still Disabled.
    EXPECT_EQ(queueless->GetState(), DeviceStreamState_Disabled);

    ComPtr<COutPin> pin = RunningOutputPin();
    EXPECT_EQ(pin->CreateQueue(5), E_UNEXPECTED);  // the existing queue stays
    ComPtr<IMFSample> sample = NewSample();
    // Puts one sample in under the old type. The change has to flush it, or the client would later
    // receive NV12 data while the pin reports YUY2.
    ASSERT_EQ(pin->AddSample(sample.Get(), nullptr), S_OK);
    ComPtr<IMFMediaType> yuy2 = MakeVideoType(MFVideoFormat_YUY2);
    ASSERT_EQ(pin->ChangeMediaTypeFromInpin(nullptr, yuy2.Get(), DeviceStreamState_Pause), S_OK);
    EXPECT_EQ(pin->GetQueuedSampleCount(), 0u);
    EXPECT_EQ(RefCount(sample.Get()), 1u);
    EXPECT_EQ(pin->GetState(), DeviceStreamState_Pause);
    ComPtr<IMFMediaType> current;
    EXPECT_EQ(pin->GetCurrentMediaType(&current), S_OK);
    // The pin keeps the very type object it was given, not a copy.
    EXPECT_EQ(current.Get(), yuy2.Get());
}

TEST_F(PinsTest, OutputPinStoreStartsWithItsThreeItems) {
    ComPtr<COutPin> pin = MakeOutputPin(transform_.Get(), 0);
    UINT32 count = 0;
    ASSERT_EQ(pin->GetCount(&count), S_OK);
    // The exact count stops the loop below from missing an extra item. The keys are compared by
    // index, so their order is pinned as well.
    ASSERT_EQ(count, 3u);
    const GUID keys[] = {MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, MFT_ENUM_HARDWARE_URL_Attribute,
                         MF_TRANSFORM_ASYNC};
    for (UINT32 i = 0; i < 3; ++i) {
        GUID key = GUID_NULL;
        EXPECT_EQ(pin->GetItemByIndex(i, &key, nullptr), S_OK);
        EXPECT_EQ(key, keys[i]);
    }
    WCHAR url[64] = {};
    EXPECT_EQ(pin->GetString(MFT_ENUM_HARDWARE_URL_Attribute, url, 64, nullptr), S_OK);
    EXPECT_STREQ(url, L"Vevove_DodiveRizadavazEzi");
}

// User data is the one difference the lookup forgives, and the answer is the pin's listed type,
// not the caller's. A TRUE result says only that the lookup ran; whether something was found is
// told by the second argument.
TEST_F(PinsTest, TypeLookupMatchesUpToUserData) {
    ComPtr<CInPin> pin = MakeInputPin(transform_.Get(), 1, 2);  // NV12, YUY2
    ComPtr<IMFMediaType> listed;
    ASSERT_EQ(pin->GetMediaTypeAt(1, &listed), S_OK);

    ComPtr<IMFMediaType> withUserData = MakeVideoType(MFVideoFormat_YUY2);
    const UINT8 blob[] = {1, 2, 3};
    ASSERT_EQ(withUserData->SetBlob(MF_MT_USER_DATA, blob, sizeof(blob)), S_OK);
    ComPtr<IMFMediaType> matched;
    EXPECT_TRUE(pin->IsMediaTypeSupported(withUserData.Get(), &matched));
    ASSERT_NE(matched, nullptr);
    EXPECT_NE(matched.Get(), withUserData.Get());
    // A null value pointer makes this a test for presence. The type passed in has the blob and the
    // listed one does not, so a missing blob shows which of them came back.
    EXPECT_EQ(matched->GetItem(MF_MT_USER_DATA, nullptr),
              MF_E_ATTRIBUTENOTFOUND);  // the listed one's
    DWORD flags = 0;
    // S_OK stands for full equality; types that differ in some attribute would give S_FALSE.
    EXPECT_EQ(matched->IsEqual(listed.Get(), &flags), S_OK);

    // No match and an empty list are successful lookups that find nothing.
    ComPtr<IMFMediaType> other = MakeVideoType(MFVideoFormat_RGB32);
    EXPECT_TRUE(pin->IsMediaTypeSupported(other.Get(), &matched));
    EXPECT_EQ(matched, nullptr);
    ComPtr<CInPin> empty = MakeInputPin(transform_.Get(), 2, 0);
    EXPECT_TRUE(empty->IsMediaTypeSupported(other.Get(), &matched));
    EXPECT_EQ(matched, nullptr);
    // Of the lookups here, only the one without a type to look for returns FALSE.
    EXPECT_FALSE(pin->IsMediaTypeSupported(nullptr, &matched));
}

// The list does not compare what it is given: one type object added twice gets the indexes 0 and
// 1. The refused null leaves the caller's index at 1 and takes no place, so index 2 is past the
// end.
TEST_F(PinsTest, AddingTypesKeepsDuplicatesAndRefusesNull) {
    ComPtr<CInPin> pin = MakeInputPin(transform_.Get(), 1, 0);
    ComPtr<IMFMediaType> type = MakeVideoType(MFVideoFormat_NV12);
    DWORD index = 99;
    EXPECT_EQ(pin->AddMediaType(&index, type.Get()), S_OK);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(pin->AddMediaType(&index, type.Get()), S_OK);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(pin->AddMediaType(&index, nullptr), E_INVALIDARG);
    EXPECT_EQ(index, 1u);
    ComPtr<IMFMediaType> copy;
    EXPECT_EQ(pin->GetMediaTypeAt(2, &copy), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(copy, nullptr);
}

TEST_F(PinsTest, InputPinWithoutSourceOrConnection) {
    ComPtr<CInPin> pin = MakeInputPin(transform_.Get(), 1, 1);
    EXPECT_EQ(pin->GenerateMediaTypes(1), MF_E_TRANSFORM_TYPE_NOT_SET);
    // Running but never connected: the sample is dropped, not lost with an error.
    EXPECT_EQ(pin->SetState(DeviceStreamState_Run), DeviceStreamState_Stop);
    ComPtr<IMFSample> sample = NewSample();
    EXPECT_EQ(pin->SendSample(sample.Get()), S_OK);
    // S_OK would look the same had the pin kept the sample; the count of 1 proves that it let go.
    EXPECT_EQ(RefCount(sample.Get()), 1u);
    // No kernel-streaming control behind the pin; the other two requests do nothing.
    KSPROPERTY property = {};
    ULONG returned = 0;
    EXPECT_EQ(pin->KsProperty(&property, sizeof(property), nullptr, 0, &returned), E_NOTIMPL);
    EXPECT_EQ(pin->KsMethod(nullptr, 0, nullptr, 0, &returned), S_OK);
    EXPECT_EQ(pin->KsEvent(nullptr, 0, nullptr, 0, &returned), S_OK);
}

TEST_F(PinsTest, CustomPinAlreadyPreferringTheStateAsksNothing) {
    ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(MFCreateAttributes(&attributes, 1), S_OK);
    // The category is set before the pin is built, since the constructor is given these
    // attributes.
    ASSERT_EQ(attributes->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, CUSTOM_STREAM_CATEGORY), S_OK);
    ComPtr<CCustomPin> pin(new CCustomPin(attributes.Get(), 6, transform_.Get()));
    // Stop is preferred from the start: no request, no wait.
    EXPECT_EQ(pin->SetState(DeviceStreamState_Stop), DeviceStreamState_Stop);
    EXPECT_TRUE(DrainEvents().empty());
    // This call leaves the pin preferring Run while its own state stays Stop, so the sample sent
    // next goes to a pin that is not running and has to be released.
    ExpectAnswerRecordedAsPreferred(pin.Get());
    ComPtr<IMFSample> sample = NewSample();
    EXPECT_EQ(pin->SendSample(sample.Get()), S_OK);
    EXPECT_EQ(RefCount(sample.Get()), 1u);
}

// A plain input pin on the custom stream category (the factory builds a CCustomPin there)
// answers as the custom pin it describes.
TEST_F(PinsTest, PlainPinOnTheCustomCategoryRecordsTheAnswer) {
    ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(MFCreateAttributes(&attributes, 1), S_OK);
    ASSERT_EQ(attributes->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, CUSTOM_STREAM_CATEGORY), S_OK);
    ComPtr<CInPin> pin(new CInPin(attributes.Get(), 6, transform_.Get()));
    ExpectAnswerRecordedAsPreferred(pin.Get());
}

// The only pin has id 1 and two types, so id 4 is an unknown stream and type index 2 is one past
// the end. The code for an unknown stream depends on the method: some answer
// MF_E_INVALIDSTREAMNUMBER, others E_INVALIDARG, and the test holds each to its own.
TEST_F(PinsTest, TransformStreamCallsAtTheEdges) {
    ComPtr<CInPin> input = MakeInputPin(transform_.Get(), 1, 2);
    ASSERT_EQ(transform_->AppendInputPin(input.Get()), S_OK);
    transform_->SetStreamCountsFromLists();
    ComPtr<IMFMediaType> type;
    EXPECT_EQ(transform_->GetOutputAvailableType(4, 0, nullptr), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(transform_->GetInputAvailableType(4, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(transform_->GetInputAvailableType(1, 2, &type), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(type, nullptr);
    ComPtr<IMFMediaType> first;
    ComPtr<IMFMediaType> second;
    ASSERT_EQ(transform_->GetInputAvailableType(1, 0, &first), S_OK);
    ASSERT_EQ(transform_->GetInputAvailableType(1, 0, &second), S_OK);
    // Two requests for the same entry give separate objects with equal content, so a caller that
    // edits its type does not change what the next caller receives.
    EXPECT_NE(first.Get(), second.Get());
    DWORD flags = 0;
    EXPECT_EQ(first->IsEqual(second.Get(), &flags), S_OK);
    EXPECT_EQ(transform_->GetOutputCurrentType(0, &type), MF_E_INVALIDSTREAMNUMBER);
    ComPtr<IMFAttributes> attributes;
    EXPECT_EQ(transform_->GetInputStreamAttributes(4, &attributes), E_INVALIDARG);
    EXPECT_EQ(transform_->GetOutputStreamAttributes(4, &attributes), E_INVALIDARG);
    ASSERT_EQ(transform_->GetInputStreamAttributes(1, &attributes), S_OK);
    // The pin is itself the attribute store of its stream, so a change made through this pointer
    // is made on the pin.
    EXPECT_EQ(attributes.Get(), static_cast<IMFAttributes*>(input.Get()));
    DeviceStreamState state = DeviceStreamState_Run;
    // Stream 1 exists, so E_INVALIDARG here and in the preferred-state call below comes from the
    // null pointer.
    EXPECT_EQ(transform_->GetInputStreamState(1, nullptr), E_INVALIDARG);
    EXPECT_EQ(transform_->GetInputStreamState(4, &state), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(transform_->GetOutputStreamState(0, &state), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(transform_->GetInputStreamPreferredState(1, &state, nullptr), E_INVALIDARG);
    EXPECT_EQ(transform_->GetInputStreamPreferredState(4, &state, &type), MF_E_INVALIDSTREAMNUMBER);
    // The input side's current type is not reported.
    type = MakeVideoType(MFVideoFormat_NV12);
    // ReleaseAndGetAddressOf drops the NV12 type and passes the address of a null pointer. The
    // call succeeds, and the null found afterwards shows that it supplied no type.
    EXPECT_EQ(transform_->GetInputCurrentType(1, type.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(type, nullptr);
    // The one pin in the list is an ordinary input pin, so there is no custom stream to notify and
    // no event may appear.
    EXPECT_EQ(transform_->NotifyCustomInputStreams(DeviceStreamState_Run), S_OK);
    EXPECT_TRUE(DrainEvents().empty());
}

TEST_F(PinsTest, StreamEventAfterShutdownFails) {
    // After shutdown a stream event fails with the queue's status.
    ASSERT_EQ(transform_->Shutdown(), S_OK);
    // The same status that a null sample gets from AddSample once the event queue is closed: the
    // failure to post is passed on, not swallowed.
    EXPECT_EQ(transform_->QueueStreamEvent(METransformInputStreamStateChanged, GUID_NULL, 1),
              MF_E_SHUTDOWN);
}

}  // namespace
