// Media events and event queues on one thread (callbacks run on the work queue and are
// waited for), asynchronous results and the work-item functions.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "hvx/fault.h"
#include "media_test_support.h"
#include "objbase.h"

namespace hvx::media::testing {
namespace {

// Serves both as an event's extended type and as an attribute key. Loops that need many distinct
// keys copy it and overwrite Data1.
constexpr GUID kExtended = hvx::MakeGuid("E0E0E0E0-1111-4222-8333-444455556666");
constexpr GUID kObjectKey = hvx::MakeGuid("E0E0E0E1-1111-4222-8333-444455556666");

// Creates an event with no extended type and no value. The check is an EXPECT because gtest's
// ASSERT macros need a function that returns void; a failed creation is recorded and the caller
// gets whatever pointer came out.
ComPtr<IMFMediaEvent> MakeEvent(MediaEventType type, HRESULT status = S_OK) {
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(MFCreateMediaEvent(type, GUID_NULL, status, nullptr, event.GetAddressOf()), S_OK);
    return event;
}

// Starts from MEUnknown, a type no test here expects, so a GetType that answers S_OK without
// writing shows up in the caller's comparison.
MediaEventType TypeOf(IMFMediaEvent* event) {
    MediaEventType type = MEUnknown;
    EXPECT_EQ(event->GetType(&type), S_OK);
    return type;
}

class MediaEventTest : public MediaTest {};

TEST_F(MediaEventTest, CarriesTypeStatusValueAndAttributes) {
    // Pins the numeric values: callers built separately see events as plain numbers, so
    // renumbering the enum would break them without a compile error.
    EXPECT_EQ(static_cast<DWORD>(METransformHaveOutput), 602u);
    EXPECT_EQ(static_cast<DWORD>(METransformInputStreamStateChanged), 605u);
    EXPECT_EQ(static_cast<DWORD>(MEError), 1u);

    PROPVARIANT text;
    PropVariantInit(&text);
    text.vt = VT_LPWSTR;
    // Six characters are the five letters and the terminator. The memory must come from
    // CoTaskMemAlloc, because PropVariantClear frees a VT_LPWSTR with CoTaskMemFree.
    text.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(6 * sizeof(WCHAR)));
    std::wmemcpy(text.pwszVal, L"hello", 6);
    ComPtr<IMFMediaEvent> event;
    ASSERT_EQ(MFCreateMediaEvent(MEError, kExtended, E_FAIL, &text, event.GetAddressOf()), S_OK);
    PropVariantClear(&text);  // the event keeps its own copy

    GUID extended = GUID_NULL;
    HRESULT status = S_OK;
    EXPECT_EQ(TypeOf(event.Get()), static_cast<MediaEventType>(MEError));
    EXPECT_EQ(event->GetExtendedType(&extended), S_OK);
    EXPECT_EQ(extended, kExtended);
    EXPECT_EQ(event->GetStatus(&status), S_OK);
    EXPECT_EQ(status, E_FAIL);
    PROPVARIANT value;
    PropVariantInit(&value);
    ASSERT_EQ(event->GetValue(&value), S_OK);
    ASSERT_EQ(value.vt, VT_LPWSTR);
    EXPECT_EQ(std::wstring(value.pwszVal), L"hello");
    // Frees the string that GetValue handed out and sets vt back to VT_EMPTY, so the same variable
    // can be passed to GetValue again below.
    PropVariantClear(&value);

    // IMFMediaEvent derives from IMFAttributes, so the event is itself an attribute store and is
    // read and written without a separate object.
    ASSERT_EQ(event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 3), S_OK);
    UINT32 stream = 0;
    EXPECT_EQ(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream), S_OK);
    EXPECT_EQ(stream, 3u);

    ComPtr<IMFMediaEvent> plain = MakeEvent(METransformHaveOutput);
    ASSERT_EQ(plain->GetValue(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY) << "no value given, none kept";
    // A null out pointer is answered with an error and not dereferenced.
    EXPECT_EQ(MFCreateMediaEvent(MEError, GUID_NULL, S_OK, nullptr, nullptr), E_POINTER);
}

// Differs from the event created after it in type, extended type, status and value, so a field
// that reuse fails to reset is visible. The value is only lent: the callers do not clear it, and
// the event has to keep what it needs.
ComPtr<IMFMediaEvent> ErrorEventCarrying(const PROPVARIANT& value) {
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(MFCreateMediaEvent(MEError, kExtended, E_FAIL, &value, event.GetAddressOf()), S_OK);
    return event;
}

// Released events are reused by later creations. Each row leaves something behind in an
// event and releases it; the next event created must be new in every respect: what it
// was created with, no value, no attributes, one reference, counted alive only while
// held, its store unlocked and its attribute storage back to its first size (the 9th
// attribute allocates, so an injected allocation fault fails it as on a new event).
TEST_F(MediaEventTest, AReusedEventComesBackNew) {
    // How many attributes fit in an event before it allocates. The growth row and the allocation
    // check after reuse both depend on this matching the implementation; with another size the
    // ninth-key check would fail.
    constexpr UINT32 kInlineItems = 8;
    struct Case {
        const char* name;
        // Creates an event and uses it, possibly keeping a reference to `object`.
        ComPtr<IMFMediaEvent> (*use)(IUnknown* object);
        bool reused;  // whether the layer may hand the same object out again
    };
    static constexpr Case kCases[] = {
        {"a string value",
         [](IUnknown*) {
             PROPVARIANT text;
             PropVariantInit(&text);
             text.vt = VT_LPWSTR;
             // Points at a literal, so this PROPVARIANT must not go through PropVariantClear,
             // which would hand the literal to CoTaskMemFree.
             text.pwszVal = const_cast<LPWSTR>(L"left");
             return ErrorEventCarrying(text);
         },
         true},
        {"an object value",
         [](IUnknown* object) {
             PROPVARIANT value;
             PropVariantInit(&value);
             value.vt = VT_UNKNOWN;
             // No AddRef here: the variant borrows the object for the duration of the call. The
             // event takes its own reference, and the refs() check after the release shows that it
             // gave it back.
             value.punkVal = object;
             return ErrorEventCarrying(value);
         },
         true},
        {"attributes of every kind",
         [](IUnknown* object) {
             ComPtr<IMFMediaEvent> event = MakeEvent(MEError, E_FAIL);
             const UINT8 bytes[] = {1, 2, 3};
             EXPECT_EQ(event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 3), S_OK);
             EXPECT_EQ(event->SetUINT64(MF_MT_FRAME_SIZE, 7), S_OK);
             // In media types this key names a blob; here it is just one more distinct GUID to
             // store a double under.
             EXPECT_EQ(event->SetDouble(MF_MT_USER_DATA, 0.5), S_OK);
             EXPECT_EQ(event->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), S_OK);
             EXPECT_EQ(event->SetString(MF_MT_SUBTYPE, L"left"), S_OK);
             EXPECT_EQ(event->SetBlob(kExtended, bytes, sizeof(bytes)), S_OK);
             // The store holds a reference to the object from here on, so this row also checks
             // that dropping the event empties the attributes and not just the value.
             EXPECT_EQ(event->SetUnknown(kObjectKey, object), S_OK);
             return event;
         },
         true},
        {"grown attribute storage",
         [](IUnknown*) {
             ComPtr<IMFMediaEvent> event = MakeEvent(MEError, E_FAIL);
             // Writes 24 distinct keys, 16 more than fit inline, so the event ends with storage it
             // had to allocate.
             for (UINT32 i = 0; i < 3 * kInlineItems; ++i) {
                 GUID key = kExtended;
                 key.Data1 = i;
                 EXPECT_EQ(event->SetUINT32(key, i), S_OK);
             }
             return event;
         },
         true},
        {"extra references taken and dropped",
         [](IUnknown*) {
             ComPtr<IMFMediaEvent> event = MakeEvent(MEError, E_FAIL);
             // The count goes from 1 to 3 and back to 1, leaving the ComPtr with the only
             // reference. The row shows that earlier traffic on the count does not carry over to
             // the next event.
             event->AddRef();
             event->AddRef();
             event->Release();
             event->Release();
             return event;
         },
         true},
        // Released while locked (a caller's fault): not reused, as its lock is not free.
        {"a store left locked",
         [](IUnknown*) {
             ComPtr<IMFMediaEvent> event = MakeEvent(MEError, E_FAIL);
             EXPECT_EQ(event->LockStore(), S_OK);
             return event;
         },
         false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, with a count of one while nothing else refers to it.
        CountedObject object;
        ComPtr<IMFMediaEvent> used = c.use(&object);
        ASSERT_NE(used.Get(), nullptr);
        // Kept only to compare addresses. After the Reset below it must not be dereferenced.
        const IMFMediaEvent* const old_address = used.Get();
        used.Reset();
        EXPECT_EQ(object.refs(), 1u) << "released with the event, not at its reuse";
        EXPECT_EQ(hvx::MediaObjectsAlive(), 0);

        ComPtr<IMFMediaEvent> event;
        ASSERT_EQ(MFCreateMediaEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr,
                                     event.GetAddressOf()),
                  S_OK);
        if (c.reused) {
            EXPECT_EQ(event.Get(), old_address) << "not reused: the row shows nothing";
        }
        EXPECT_EQ(hvx::MediaObjectsAlive(), 1);
        EXPECT_EQ(TypeOf(event.Get()), static_cast<MediaEventType>(METransformHaveOutput));
        // Both variables are preset to what a used event carried, so a getter that answers S_OK
        // without writing, or a field left over from the row, fails the comparison.
        GUID extended = kExtended;
        HRESULT status = E_FAIL;
        EXPECT_EQ(event->GetExtendedType(&extended), S_OK);
        EXPECT_EQ(extended, GUID_NULL);
        EXPECT_EQ(event->GetStatus(&status), S_OK);
        EXPECT_EQ(status, S_OK);
        PROPVARIANT value;
        PropVariantInit(&value);
        EXPECT_EQ(event->GetValue(&value), S_OK);
        EXPECT_EQ(value.vt, VT_EMPTY);
        PropVariantClear(&value);
        // 99 is a value the store cannot hold by chance here, so a GetCount that leaves the
        // variable untouched is noticed.
        UINT32 count = 99;
        EXPECT_EQ(event->GetCount(&count), S_OK);
        EXPECT_EQ(count, 0u);
        // Unlocking a store this thread has not locked must fail. If a lock had survived from the
        // earlier use, this call would succeed instead.
        EXPECT_EQ(event->UnlockStore(), HRESULT_FROM_WIN32(ERROR_NOT_OWNER));
        // AddRef returns the new count, so 2 proves that exactly one reference existed before. The
        // Release restores it for the Reset at the end of the row.
        EXPECT_EQ(event->AddRef(), 2u);
        EXPECT_EQ(event->Release(), 1u);
        {
            // Armed for the first allocation only. Eight keys fit inline and leave the fault
            // waiting; the ninth needs storage and hits it. Had the event kept the 24-key storage
            // of the growth row, the ninth key would be stored and the check would fail.
            hvx::ScopedFault fault({hvx::FaultKind::kAllocation, 1, false, true});
            for (UINT32 i = 0; i < kInlineItems; ++i) {
                GUID key = GUID_NULL;
                // Counting from 1 gives the keys 1 to 8 in Data1 and keeps the first one from
                // being GUID_NULL itself.
                key.Data1 = i + 1;
                EXPECT_EQ(event->SetUINT32(key, i), S_OK);
            }
            EXPECT_EQ(event->SetUINT32(kExtended, 0), E_OUTOFMEMORY);
        }
        event.Reset();
        EXPECT_EQ(hvx::MediaObjectsAlive(), 0);
    }
}

// Gives each test its own queue. Shutdown comes before the release in TearDown, and its result is
// ignored because several tests have already shut the queue down, in which case it answers
// MF_E_SHUTDOWN.
class EventQueueTest : public MediaTest {
  protected:
    void SetUp() override { ASSERT_EQ(MFCreateEventQueue(queue_.GetAddressOf()), S_OK); }
    void TearDown() override {
        queue_->Shutdown();
        queue_.Reset();
    }

    // Pulls every queued event without waiting and returns their types.
    std::vector<MediaEventType> Drain() {
        // Stops at the first answer other than S_OK, so an error looks the same as an empty queue.
        // Call it only with no BeginGetEvent request pending: GetEvent then answers
        // MF_E_MULTIPLE_SUBSCRIBERS and the list comes back empty.
        std::vector<MediaEventType> types;
        ComPtr<IMFMediaEvent> event;
        // ReleaseAndGetAddressOf drops the previous event before the pointer is overwritten; plain
        // GetAddressOf in a loop would leak a reference on each pass.
        while (queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf()) == S_OK) {
            types.push_back(TypeOf(event.Get()));
        }
        return types;
    }

    ComPtr<IMFMediaEventQueue> queue_;
};

TEST_F(EventQueueTest, FirstInFirstOut) {
    // The ComPtr is a temporary that dies at the end of this statement, so the queue must hold its
    // own reference for the event to come out later.
    ASSERT_EQ(queue_->QueueEvent(MakeEvent(METransformHaveOutput).Get()), S_OK);
    // Mixes the two ways of queueing on purpose: events built by the queue and events passed in
    // must share one order.
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, GUID_NULL, E_FAIL, nullptr), S_OK);
    ASSERT_EQ(queue_->QueueEvent(MakeEvent(METransformInputStreamStateChanged).Get()), S_OK);
    EXPECT_EQ(Drain(), (std::vector<MediaEventType>{METransformHaveOutput, MEError,
                                                    METransformInputStreamStateChanged}));
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()),
              MF_E_NO_EVENTS_AVAILABLE);
    EXPECT_EQ(event.Get(), nullptr);
    EXPECT_EQ(MF_E_NO_EVENTS_AVAILABLE, static_cast<HRESULT>(0xC00D3E80u));
}

TEST_F(EventQueueTest, ManyEventsGrowTheQueue) {
    for (int i = 0; i < 100; ++i) {
        // Each event gets its own type, counting down from MEReservedMax, so a lost, doubled or
        // swapped event changes the list. The entry at index 99, for example, must be
        // MEReservedMax - 99.
        ASSERT_EQ(queue_->QueueEventParamVar(MEReservedMax - i, GUID_NULL, S_OK, nullptr), S_OK);
    }
    std::vector<MediaEventType> types = Drain();
    ASSERT_EQ(types.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(types[i], static_cast<MediaEventType>(MEReservedMax - i));
    }
}

TEST_F(EventQueueTest, QueuedEventsAreTheCallersObjectsOrCarryTheirParameters) {
    ComPtr<IMFMediaEvent> mine = MakeEvent(METransformHaveOutput);
    // `mine` keeps its reference, so the address stays valid and can be compared with the event
    // that comes out.
    ASSERT_EQ(queue_->QueueEvent(mine.Get()), S_OK);
    CountedObject object;
    ASSERT_EQ(queue_->QueueEventParamUnk(MEError, kExtended, E_ABORT, &object), S_OK);

    ComPtr<IMFMediaEvent> event;
    ASSERT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()), S_OK);
    EXPECT_EQ(event.Get(), mine.Get()) << "the queued event itself comes out";
    ASSERT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.ReleaseAndGetAddressOf()), S_OK);
    GUID extended = GUID_NULL;
    HRESULT status = S_OK;
    PROPVARIANT value;
    PropVariantInit(&value);
    EXPECT_EQ(event->GetExtendedType(&extended), S_OK);
    EXPECT_EQ(extended, kExtended);
    EXPECT_EQ(event->GetStatus(&status), S_OK);
    EXPECT_EQ(status, E_ABORT);
    ASSERT_EQ(event->GetValue(&value), S_OK);
    EXPECT_EQ(value.vt, VT_UNKNOWN);
    EXPECT_EQ(value.punkVal, static_cast<IUnknown*>(&object));
    // Two references to the object remain at this point: the one GetValue added and the one inside
    // the event. Clearing the value drops the first and resetting the event the second; the count
    // is back at one only after both.
    PropVariantClear(&value);
    event.Reset();
    EXPECT_EQ(object.refs(), 1u);
}

TEST_F(EventQueueTest, CallbackGetsOneEventPerRequest) {
    ComPtr<IMFMediaEvent> received;
    HRESULT end_status = E_FAIL;
    CountedObject state;
    // Runs on a work-queue thread and writes the test's locals, so the test may read them only
    // after it has waited for the callback.
    TestCallback callback([&](IMFAsyncResult* result) {
        // The pointer is borrowed from the result and must not be released.
        EXPECT_EQ(result->GetStateNoAddRef(), static_cast<IUnknown*>(&state));
        end_status = queue_->EndGetEvent(result, received.ReleaseAndGetAddressOf());
    });
    // The request is made while the queue is empty and waits. The first event queued satisfies it;
    // the second finds no request and stays in the queue, where Drain picks it up.
    ASSERT_EQ(queue_->BeginGetEvent(&callback, &state), S_OK);
    ASSERT_EQ(queue_->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_TRUE(callback.WaitForInvokes(1));
    DrainWorkQueue();  // anything else that was going to run has run
    EXPECT_EQ(callback.invokes(), 1);
    EXPECT_EQ(end_status, S_OK);
    ASSERT_NE(received.Get(), nullptr);
    EXPECT_EQ(TypeOf(received.Get()), static_cast<MediaEventType>(METransformHaveOutput));
    EXPECT_EQ(Drain(), (std::vector<MediaEventType>{MEError})) << "the second event waited";
    EXPECT_EQ(callback.refs(), 1u) << "the finished request let the callback go";
    EXPECT_EQ(state.refs(), 1u);
}

TEST_F(EventQueueTest, AnEventAlreadyQueuedIsDeliveredAtOnce) {
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), S_OK);
    ComPtr<IMFMediaEvent> received;
    TestCallback callback([&](IMFAsyncResult* result) {
        EXPECT_EQ(queue_->EndGetEvent(result, received.GetAddressOf()), S_OK);
    });
    // The reverse order of the test above: with an event already waiting, the request needs no
    // further QueueEvent, yet the event still arrives through the callback.
    ASSERT_EQ(queue_->BeginGetEvent(&callback, nullptr), S_OK);
    ASSERT_TRUE(callback.WaitForInvokes(1));
    DrainWorkQueue();
    ASSERT_NE(received.Get(), nullptr);
    EXPECT_EQ(TypeOf(received.Get()), static_cast<MediaEventType>(MEError));
}

TEST_F(EventQueueTest, SecondBeginBeforeEnd) {
    // Neither callback has a function, so nobody calls EndGetEvent. That keeps the first request
    // open to the end of the test.
    TestCallback callback;
    TestCallback other;
    CountedObject state;
    CountedObject other_state;
    // Stays pending while the table runs, and each further call is judged against it. The callback
    // is compared first: a different one is refused as a second subscriber whatever its state.
    // With the same callback, the state decides between a harmless repeat and an error.
    ASSERT_EQ(queue_->BeginGetEvent(&callback, &state), S_OK);
    struct Case {
        const char* name;
        IMFAsyncCallback* callback;
        IUnknown* state;
        HRESULT hr;
    };
    const Case cases[] = {
        {"same callback, same state", &callback, &state, MF_S_MULTIPLE_BEGIN},
        {"same callback, other state", &callback, &other_state, MF_E_MULTIPLE_BEGIN},
        {"same callback, no state", &callback, nullptr, MF_E_MULTIPLE_BEGIN},
        {"other callback, same state", &other, &state, MF_E_MULTIPLE_SUBSCRIBERS},
        {"other callback, no state", &other, nullptr, MF_E_MULTIPLE_SUBSCRIBERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(queue_->BeginGetEvent(c.callback, c.state), c.hr);
    }
    ComPtr<IMFMediaEvent> event;
    // The next event is promised to the pending request, so a direct GetEvent is refused. With
    // flags 0 it would otherwise wait for an event, and on this thread nothing could queue one.
    EXPECT_EQ(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()),
              MF_E_MULTIPLE_SUBSCRIBERS);
    EXPECT_EQ(queue_->GetEvent(0, event.GetAddressOf()), MF_E_MULTIPLE_SUBSCRIBERS)
        << "does not block";
    // The first code has the top bit clear and passes SUCCEEDED; the other two have it set and
    // fail. A caller repeating its own request may therefore carry on as if it had worked.
    EXPECT_EQ(MF_S_MULTIPLE_BEGIN, static_cast<HRESULT>(0x000D36D8u));
    EXPECT_EQ(MF_E_MULTIPLE_BEGIN, static_cast<HRESULT>(0xC00D36D9u));
    EXPECT_EQ(MF_E_MULTIPLE_SUBSCRIBERS, static_cast<HRESULT>(0xC00D36DAu));

    // One request was made, however many times it was asked for: one event, one call.
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), S_OK);
    // The first request has been handed its event but not ended, so this second event must not
    // cause another call.
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_TRUE(callback.WaitForInvokes(1));
    DrainWorkQueue();
    EXPECT_EQ(callback.invokes(), 1);
    EXPECT_EQ(other.invokes(), 0);
    // The request was never ended: shutting down lets the callback go.
    ASSERT_EQ(queue_->Shutdown(), S_OK);
    EXPECT_EQ(callback.refs(), 1u);
    EXPECT_EQ(state.refs(), 1u);
}

TEST_F(EventQueueTest, EndGetEventChecksItsResult) {
    // Carries the reference that the callback adds. The Release at the end of the test gives it
    // back, after the last use in EndGetEvent.
    IMFAsyncResult* pending = nullptr;
    TestCallback callback([&](IMFAsyncResult* result) {
        // The result is only lent to the callback for the call; without this reference it could be
        // gone when the test thread ends the request.
        result->AddRef();
        pending = result;  // ended later, on the test thread
    });
    ComPtr<IMFAsyncResult> stranger;
    // Uses the same callback and state as the real request, so the queue can tell them apart only
    // by the result object, not by what it carries.
    ASSERT_EQ(MFCreateAsyncResult(nullptr, &callback, nullptr, stranger.GetAddressOf()), S_OK);
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(queue_->EndGetEvent(stranger.Get(), event.GetAddressOf()), E_INVALIDARG)
        << "no request pending";
    ASSERT_EQ(queue_->BeginGetEvent(&callback, nullptr), S_OK);
    EXPECT_EQ(queue_->EndGetEvent(stranger.Get(), event.GetAddressOf()), E_INVALIDARG);
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_TRUE(callback.WaitForInvokes(1));
    // A missing out pointer is refused without using up the request: the next call passes the same
    // result and still gets the event.
    EXPECT_EQ(queue_->EndGetEvent(pending, nullptr), E_POINTER);
    EXPECT_EQ(queue_->EndGetEvent(pending, event.GetAddressOf()), S_OK);
    EXPECT_EQ(TypeOf(event.Get()), static_cast<MediaEventType>(MEError));
    EXPECT_EQ(queue_->EndGetEvent(pending, event.ReleaseAndGetAddressOf()), E_INVALIDARG)
        << "a request ends once";
    pending->Release();
}

TEST_F(EventQueueTest, AfterShutdownEverythingAnswersShutdown) {
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), S_OK);
    // The count also includes the queue, which queue_ keeps alive, so the check is on the
    // difference of two events and not on zero.
    const int64_t with_events = hvx::MediaObjectsAlive();
    ASSERT_EQ(queue_->Shutdown(), S_OK);
    EXPECT_EQ(hvx::MediaObjectsAlive(), with_events - 2) << "queued events are dropped";

    TestCallback callback;
    ComPtr<IMFMediaEvent> event = MakeEvent(MEError);
    ComPtr<IMFAsyncResult> result;
    // Made by hand, since BeginGetEvent no longer gives a request. On a live queue such a result
    // gets E_INVALIDARG, so MF_E_SHUTDOWN shows that shutdown is checked first.
    ASSERT_EQ(MFCreateAsyncResult(nullptr, &callback, nullptr, result.GetAddressOf()), S_OK);
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
    };
    // Shared by the rows that return an event. A raw pointer is enough because each of them must
    // leave it null, so there is nothing to release.
    IMFMediaEvent* out = nullptr;
    // The first row would wait on a live, empty queue and must return here instead. The last row
    // is the second Shutdown, which reports that the first has already happened.
    const Case cases[] = {
        {"GetEvent", [&] { return queue_->GetEvent(0, &out); }},
        {"GetEvent no wait", [&] { return queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &out); }},
        {"BeginGetEvent", [&] { return queue_->BeginGetEvent(&callback, nullptr); }},
        {"EndGetEvent", [&] { return queue_->EndGetEvent(result.Get(), &out); }},
        {"QueueEvent", [&] { return queue_->QueueEvent(event.Get()); }},
        {"QueueEventParamVar",
         [&] { return queue_->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr); }},
        {"QueueEventParamUnk",
         [&] { return queue_->QueueEventParamUnk(MEError, GUID_NULL, S_OK, nullptr); }},
        {"Shutdown", [&] { return queue_->Shutdown(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), MF_E_SHUTDOWN);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(MF_E_SHUTDOWN, static_cast<HRESULT>(0xC00D3E85u));
}

TEST_F(EventQueueTest, ShutdownWakesAPendingRequestWithoutAnEvent) {
    // Starts as S_OK, the opposite of what is expected, so a callback that never reaches
    // EndGetEvent is noticed.
    HRESULT end_status = S_OK;
    ComPtr<IMFMediaEvent> received;
    TestCallback callback([&](IMFAsyncResult* result) {
        // The result already carries the shutdown status before the request is ended, so a
        // callback can see it without calling the queue.
        EXPECT_EQ(result->GetStatus(), MF_E_SHUTDOWN);
        end_status = queue_->EndGetEvent(result, received.GetAddressOf());
    });
    ASSERT_EQ(queue_->BeginGetEvent(&callback, nullptr), S_OK);
    ASSERT_EQ(queue_->Shutdown(), S_OK);
    ASSERT_TRUE(callback.WaitForInvokes(1));
    DrainWorkQueue();
    EXPECT_EQ(callback.invokes(), 1);
    EXPECT_EQ(end_status, MF_E_SHUTDOWN);
    EXPECT_EQ(received.Get(), nullptr);
    EXPECT_EQ(callback.refs(), 1u);
}

TEST_F(EventQueueTest, AnEventHandedOutBeforeShutdownIsNotDeliveredAfterIt) {
    // The callback blocks the work queue until the test lets it go, so that a second
    // request's event is posted but its Invoke has not run when the queue shuts down.
    std::mutex gate_mutex;
    std::condition_variable gate_open;
    bool open = false;
    TestCallback blocker([&](IMFAsyncResult*) {
        std::unique_lock<std::mutex> lock(gate_mutex);
        // The condition lets a blocker that starts after the gate has opened pass straight
        // through. The time limit keeps a test that fails early from blocking the work queue for
        // good.
        gate_open.wait_for(lock, kHangGuard, [&] { return open; });
    });
    HRESULT end_status = S_OK;
    ComPtr<IMFMediaEvent> received;
    TestCallback callback([&](IMFAsyncResult* result) {
        end_status = queue_->EndGetEvent(result, received.GetAddressOf());
    });
    // More blockers than work-queue threads: the request's Invoke, queued behind them,
    // cannot run before the gate opens.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, &blocker, nullptr), S_OK);
    }
    ASSERT_EQ(queue_->BeginGetEvent(&callback, nullptr), S_OK);
    // The pending request claims this event at once and its Invoke joins the line behind the
    // blockers. EndGetEvent therefore runs after Shutdown and must answer for the queue's state at
    // that time, not at posting.
    ASSERT_EQ(queue_->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr), S_OK);
    ASSERT_EQ(queue_->Shutdown(), S_OK);
    {
        // Changed under the mutex, so a blocker that has just found the gate closed but is not yet
        // waiting cannot miss the notification.
        std::lock_guard<std::mutex> guard(gate_mutex);
        open = true;
    }
    gate_open.notify_all();
    ASSERT_TRUE(callback.WaitForInvokes(1));
    // Also waits for the blockers, which use the mutex and condition variable on this stack frame
    // and must be finished before the test returns.
    DrainWorkQueue();
    EXPECT_EQ(end_status, MF_E_SHUTDOWN);
    EXPECT_EQ(received.Get(), nullptr);
}

// ---------------------------------------------------------------------------------------
// Asynchronous results and work items

class WorkItemTest : public MediaTest {};

TEST_F(WorkItemTest, ResultCarriesObjectStateAndStatus) {
    TestCallback callback;
    CountedObject object;
    CountedObject state;
    ComPtr<IMFAsyncResult> result;
    ASSERT_EQ(MFCreateAsyncResult(&object, &callback, &state, result.GetAddressOf()), S_OK);
    ComPtr<IUnknown> read;
    EXPECT_EQ(result->GetObject(read.GetAddressOf()), S_OK);
    EXPECT_EQ(read.Get(), static_cast<IUnknown*>(&object));
    EXPECT_EQ(result->GetState(read.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(read.Get(), static_cast<IUnknown*>(&state));
    EXPECT_EQ(result->GetStateNoAddRef(), static_cast<IUnknown*>(&state));
    // `read` still holds a reference to the state object. It has to go before the counts are
    // checked, or state.refs() would be 2.
    read.Reset();
    EXPECT_EQ(result->GetStatus(), S_OK);
    EXPECT_EQ(result->SetStatus(E_ABORT), S_OK);
    EXPECT_EQ(result->GetStatus(), E_ABORT);
    result.Reset();
    EXPECT_EQ(object.refs(), 1u);
    EXPECT_EQ(state.refs(), 1u);
    EXPECT_EQ(callback.refs(), 1u);

    ASSERT_EQ(MFCreateAsyncResult(nullptr, &callback, nullptr, result.GetAddressOf()), S_OK);
    // A non-null marker that is never dereferenced: it proves that GetObject writes null itself
    // when the result has no object.
    IUnknown* none = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(result->GetObject(&none), E_POINTER);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(result->GetState(&none), E_POINTER);
    EXPECT_EQ(result->GetStateNoAddRef(), nullptr);
}

TEST_F(WorkItemTest, PutWorkItemInvokesOnTheWorkQueue) {
    CountedObject state;
    IUnknown* seen_state = nullptr;
    TestCallback callback([&](IMFAsyncResult* result) { seen_state = result->GetStateNoAddRef(); });
    struct Case {
        const char* name;
        DWORD queue;
        HRESULT hr;
    };
    // A refused row must also not run the callback. Two of the four rows are accepted, so the
    // total at the end has to be 2.
    const Case cases[] = {
        {"standard", MFASYNC_CALLBACK_QUEUE_STANDARD, S_OK},
        {"multithreaded", MFASYNC_CALLBACK_QUEUE_MULTITHREADED, S_OK},
        {"undefined", MFASYNC_CALLBACK_QUEUE_UNDEFINED, MF_E_INVALID_WORKQUEUE},
        {"private", 0x00010000, MF_E_INVALID_WORKQUEUE},
    };
    int expected_invokes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MFPutWorkItem(c.queue, &callback, &state), c.hr);
        if (c.hr == S_OK) {
            // WaitForInvokes takes the total number of calls so far, not the number since the last
            // wait, so the expectation is raised first.
            ++expected_invokes;
            ASSERT_TRUE(callback.WaitForInvokes(expected_invokes));
            EXPECT_EQ(seen_state, static_cast<IUnknown*>(&state));
        }
    }
    // Gives an item wrongly posted for a refused queue the time to run, so that it would show in
    // the count below.
    DrainWorkQueue();
    EXPECT_EQ(callback.invokes(), expected_invokes);
    EXPECT_EQ(callback.refs(), 1u);
    EXPECT_EQ(state.refs(), 1u);
    EXPECT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, nullptr, nullptr), E_POINTER);
}

TEST_F(WorkItemTest, PutWorkItemExAndInvokeCallbackRunTheResultsCallback) {
    IMFAsyncResult* seen = nullptr;
    TestCallback callback([&](IMFAsyncResult* result) { seen = result; });
    ComPtr<IMFAsyncResult> result;
    ASSERT_EQ(MFCreateAsyncResult(nullptr, &callback, nullptr, result.GetAddressOf()), S_OK);
    ASSERT_EQ(MFPutWorkItemEx(MFASYNC_CALLBACK_QUEUE_STANDARD, result.Get()), S_OK);
    ASSERT_TRUE(callback.WaitForInvokes(1));
    // The callback receives the very result that was posted, not a new one wrapped around it.
    EXPECT_EQ(seen, result.Get());
    // The same result may be posted again once it has run, and the call count goes on from 1 to 2.
    ASSERT_EQ(MFInvokeCallback(result.Get()), S_OK);
    ASSERT_TRUE(callback.WaitForInvokes(2));

    ComPtr<IMFAsyncResult> without_callback;
    // A result may be created without a callback, but it cannot be posted, as there would be
    // nothing to run. That is E_INVALIDARG, while a null result is E_POINTER.
    ASSERT_EQ(MFCreateAsyncResult(nullptr, nullptr, nullptr, without_callback.GetAddressOf()),
              S_OK);
    EXPECT_EQ(MFInvokeCallback(without_callback.Get()), E_INVALIDARG);
    EXPECT_EQ(MFPutWorkItemEx(MFASYNC_CALLBACK_QUEUE_STANDARD, without_callback.Get()),
              E_INVALIDARG);
    EXPECT_EQ(MFInvokeCallback(nullptr), E_POINTER);
}

TEST_F(WorkItemTest, StartupCountsUsersAndShutdownStopsTheThreads) {
    // Adds one to the upper 16 bits of the version. The refused call must not count as a user, or
    // the two MFShutdown calls below would not bring the threads to zero.
    EXPECT_EQ(MFStartup(MF_VERSION + 0x10000, MFSTARTUP_FULL), MF_E_BAD_STARTUP_VERSION);
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
    TestCallback callback;
    // One item is run first so that there are threads to count.
    ASSERT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, &callback, nullptr), S_OK);
    ASSERT_TRUE(callback.WaitForInvokes(1));
    EXPECT_GT(hvx::MediaWorkQueueThreads(), 0);

    ASSERT_EQ(MFShutdown(), S_OK);
    EXPECT_GT(hvx::MediaWorkQueueThreads(), 0) << "one user is left";
    ASSERT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(hvx::MediaWorkQueueThreads(), 0);

    ASSERT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, &callback, nullptr), S_OK);
    ASSERT_TRUE(callback.WaitForInvokes(2)) << "the queue starts again on first use";
}

TEST_F(WorkItemTest, WorkQueuedBeforeShutdownStillRuns) {
    std::atomic<int> runs{0};
    TestCallback callback([&](IMFAsyncResult*) { ++runs; });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, &callback, nullptr), S_OK);
    }
    // Nothing here waits for the callbacks before the count is read, so 20 runs mean that
    // MFShutdown itself let the queue run empty before it stopped the threads.
    ASSERT_EQ(MFShutdown(), S_OK);
    EXPECT_EQ(runs.load(), 20);
    EXPECT_EQ(hvx::MediaWorkQueueThreads(), 0);
}

// Counts its runs and reports on standard error when the last one is done. Trivially
// destructible, so that it stays usable while the process exits.
class ExitCallback : public IMFAsyncCallback {
  public:
    static constexpr int kItems = 8;
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed because the object is static and is never deleted through its
    // interface, so there is nothing to track.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // E_NOTIMPL is the usual answer of a callback that has no special parameters, and the caller
    // then assumes the defaults.
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult*) override {
        // The increment is atomic and gives each call its own number, so even with Invokes running
        // in parallel just one of them sees 8 and prints.
        if (++runs_ == kItems) {
            std::fprintf(stderr, "all %d work items ran\n", kItems);
        }
        return S_OK;
    }

  private:
    std::atomic<int> runs_{0};
};

// A process that exits with work still queued does not hang, and what was queued runs
// before the queue's threads stop with the library.
TEST(WorkQueueExitTest, ProcessExitRunsQueuedWorkAndStopsTheThreads) {
    // The threadsafe style starts the test program afresh for the child process. A plain fork
    // would copy only the calling thread, not the work-queue threads that earlier tests may have
    // started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, which must exit with code 0 and have printed the line on
    // standard error. It exits without waiting for the items, so the ones still queued have to run
    // during process exit.
    EXPECT_EXIT(
        {
            static ExitCallback callback;
            for (int i = 0; i < ExitCallback::kItems; ++i) {
                MFPutWorkItem(MFASYNC_CALLBACK_QUEUE_STANDARD, &callback, nullptr);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "all 8 work items ran");
}

TEST(MediaClockTest, SystemTimeIsTheMonotonicClockIn100nsUnits) {
    using namespace std::chrono;
    // Two clock readings bracket the call. MFTIME counts 100 ns units, so nanoseconds are divided
    // by 100 with the rest dropped: 1,234,567 ns becomes 12,345. Rounding down keeps the order, so
    // both bounds hold even when the three readings fall into the same unit.
    const auto before = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch());
    const MFTIME now = MFGetSystemTime();
    const auto after = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch());
    EXPECT_GE(now, before.count() / 100);
    EXPECT_LE(now, after.count() / 100);
    EXPECT_LE(now, MFGetSystemTime());
}

}  // namespace
}  // namespace hvx::media::testing
