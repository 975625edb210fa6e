// Media objects used from several threads at once: blocking event delivery, shutdown
// waking waiters, callback delivery under concurrent producers, attribute stores under
// concurrent readers and writers. Run under ThreadSanitizer as well.
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "blocking_call.h"
#include "hvx/kernel.h"
#include "media_test_support.h"

namespace hvx::media::testing {
namespace {

constexpr GUID kProducer = hvx::MakeGuid("7A000001-0000-4000-8000-000000000001");
constexpr GUID kSequence = hvx::MakeGuid("7A000002-0000-4000-8000-000000000002");

// A thread that calls GetEvent(0) and records what it answered.
class BlockingReader {
  public:
    explicit BlockingReader(IMFMediaEventQueue* queue)
        : thread_([this, queue] {
              call_.Arrive();
              hr_ = queue->GetEvent(0, event_.GetAddressOf());
              returned_ = true;
          }) {}
    ~BlockingReader() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void Join() { thread_.join(); }
    // Until the reader waits inside GetEvent (or GetEvent returned at once, which the test
    // then sees in its answer).
    bool WaitUntilBlocked() {
        return call_.WaitUntilBlocked([this] { return returned_.load(); });
    }
    HRESULT hr() const { return hr_; }
    IMFMediaEvent* event() const { return event_.Get(); }

  private:
    hvx_test::BlockingCall call_;
    std::atomic<bool> returned_{false};
    HRESULT hr_ = E_FAIL;
    ComPtr<IMFMediaEvent> event_;
    std::thread thread_;
};

// Queues count events of type from kProducer whose values are their numbers 0, 1, ...;
// counts what fails.
void QueueNumberedValues(IMFMediaEventQueue* queue, MediaEventType type, UINT32 count,
                         std::atomic<int>& failures) {
    for (UINT32 n = 0; n < count; ++n) {
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_UI4;
        value.ulVal = n;
        if (queue->QueueEventParamVar(type, kProducer, S_OK, &value) != S_OK) {
            ++failures;
        }
    }
}

// Queues count events numbered 0.. for producer; counts what fails.
void QueueNumberedEvents(IMFMediaEventQueue* queue, UINT32 producer, UINT32 count,
                         std::atomic<int>& failures) {
    for (UINT32 i = 0; i < count; ++i) {
        ComPtr<IMFMediaEvent> event;
        if (MFCreateMediaEvent(MEError, GUID_NULL, S_OK, nullptr, event.GetAddressOf()) != S_OK ||
            event->SetUINT32(kProducer, producer) != S_OK ||
            event->SetUINT32(kSequence, i) != S_OK || queue->QueueEvent(event.Get()) != S_OK) {
            ++failures;
        }
    }
}

class MediaThreadTest : public MediaTest {
  protected:
    void SetUp() override { ASSERT_EQ(MFCreateEventQueue(queue_.GetAddressOf()), S_OK); }
    void TearDown() override {
        queue_->Shutdown();
        queue_.Reset();
    }

    ComPtr<IMFMediaEventQueue> queue_;
};

TEST_F(MediaThreadTest, BlockedGetEventReturnsTheEventAnotherThreadQueues) {
    BlockingReader reader(queue_.Get());
    EXPECT_TRUE(reader.WaitUntilBlocked());
    ComPtr<IMFMediaEvent> event;
    ASSERT_EQ(
        MFCreateMediaEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr, event.GetAddressOf()),
        S_OK);
    ASSERT_EQ(queue_->QueueEvent(event.Get()), S_OK);
    reader.Join();
    EXPECT_EQ(reader.hr(), S_OK);
    EXPECT_EQ(reader.event(), event.Get());
}

// The wake of a reader is held back while the queueing thread holds critical sections,
// so that the reader does not run only to find them still held. A thread that then
// waits for that reader inside them, by means the layer does not see (here joining its
// thread), must still see it served.
TEST_F(MediaThreadTest, ReaderAwaitedInsideTheQueueingThreadsCriticalSectionsIsServed) {
    CRITICAL_SECTION outer;
    CRITICAL_SECTION inner;
    InitializeCriticalSection(&outer);
    InitializeCriticalSection(&inner);
    ComPtr<IMFMediaEvent> event;
    ASSERT_EQ(
        MFCreateMediaEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr, event.GetAddressOf()),
        S_OK);
    BlockingReader reader(queue_.Get());
    EXPECT_TRUE(reader.WaitUntilBlocked());
    EnterCriticalSection(&outer);
    EnterCriticalSection(&outer);
    EnterCriticalSection(&inner);
    const HRESULT queued = queue_->QueueEvent(event.Get());
    if (queued == S_OK) {
        reader.Join();
    } else {
        queue_->Shutdown();  // lets the reader go
    }
    LeaveCriticalSection(&inner);
    LeaveCriticalSection(&outer);
    LeaveCriticalSection(&outer);
    DeleteCriticalSection(&inner);
    DeleteCriticalSection(&outer);
    ASSERT_EQ(queued, S_OK);
    EXPECT_EQ(reader.hr(), S_OK);
    EXPECT_EQ(reader.event(), event.Get());
}

TEST_F(MediaThreadTest, ShutdownWakesEveryBlockedGetEvent) {
    BlockingReader first(queue_.Get());
    BlockingReader second(queue_.Get());
    EXPECT_TRUE(first.WaitUntilBlocked());
    EXPECT_TRUE(second.WaitUntilBlocked());
    ASSERT_EQ(queue_->Shutdown(), S_OK);
    first.Join();
    second.Join();
    EXPECT_EQ(first.hr(), MF_E_SHUTDOWN);
    EXPECT_EQ(second.hr(), MF_E_SHUTDOWN);
    EXPECT_EQ(first.event(), nullptr);
    EXPECT_EQ(second.event(), nullptr);
}

// Several readers blocked in GetEvent while several producers queue: every event reaches
// exactly one reader, each reader sees a producer's events in the order queued, no reader
// sleeps while an event waits (the last events would never arrive), and one Shutdown
// wakes every reader left waiting.
TEST_F(MediaThreadTest, BlockedReadersShareEveryEventOnceAndShutdownWakesThemAll) {
    constexpr UINT32 kProducers = 2;
    constexpr UINT32 kEventsEach = 3000;
    constexpr int kReaders = 4;
    struct Received {
        std::vector<std::pair<UINT32, UINT32>> events;  // producer, sequence
        HRESULT last = E_FAIL;
    };
    std::vector<Received> readers(kReaders);
    std::atomic<UINT32> total{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (Received& reader : readers) {
        threads.emplace_back([&, out = &reader] {
            for (;;) {
                ComPtr<IMFMediaEvent> event;
                out->last = queue_->GetEvent(0, event.GetAddressOf());
                if (out->last != S_OK) {
                    if (total.load() < kProducers * kEventsEach) {
                        ++failures;  // an answer before the shutdown
                    }
                    return;
                }
                UINT32 producer = 0;
                UINT32 sequence = 0;
                if (event->GetUINT32(kProducer, &producer) != S_OK ||
                    event->GetUINT32(kSequence, &sequence) != S_OK) {
                    ++failures;
                }
                out->events.emplace_back(producer, sequence);
                ++total;
            }
        });
    }
    for (UINT32 p = 0; p < kProducers; ++p) {
        threads.emplace_back(
            [&, p] { QueueNumberedEvents(queue_.Get(), p, kEventsEach, failures); });
    }
    while (total.load() < kProducers * kEventsEach && failures.load() == 0) {
        std::this_thread::yield();
    }
    ASSERT_EQ(queue_->Shutdown(), S_OK);
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kEventsEach, 0));
    for (int r = 0; r < kReaders; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(readers[r].last, MF_E_SHUTDOWN);
        std::vector<long> previous(kProducers, -1);
        for (const auto& [producer, sequence] : readers[r].events) {
            ASSERT_LT(producer, kProducers);
            ASSERT_LT(sequence, kEventsEach);
            EXPECT_GT(static_cast<long>(sequence), previous[producer]) << "producer " << producer;
            previous[producer] = sequence;
            ++seen[producer][sequence];
        }
    }
    for (UINT32 p = 0; p < kProducers; ++p) {
        for (UINT32 i = 0; i < kEventsEach; ++i) {
            ASSERT_EQ(seen[p][i], 1) << "producer " << p << ", event " << i;
        }
    }
}

TEST_F(MediaThreadTest, CallbackLoopReceivesEveryEventOnceInOrder) {
    constexpr int kProducers = 2;
    constexpr UINT32 kEventsEach = 300;
    std::mutex mutex;
    std::vector<std::vector<UINT32>> received(kProducers);
    std::atomic<int> failures{0};
    TestCallback callback([&](IMFAsyncResult* result) {
        ComPtr<IMFMediaEvent> event;
        if (queue_->EndGetEvent(result, event.GetAddressOf()) != S_OK) {
            return;  // the queue was shut down
        }
        UINT32 producer = 0;
        UINT32 sequence = 0;
        if (event->GetUINT32(kProducer, &producer) != S_OK ||
            event->GetUINT32(kSequence, &sequence) != S_OK) {
            ++failures;
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            received[producer].push_back(sequence);
        }
        // Asking again from inside Invoke, as pipelines do.
        if (queue_->BeginGetEvent(static_cast<IMFAsyncCallback*>(result->GetStateNoAddRef()),
                                  result->GetStateNoAddRef()) != S_OK) {
            ++failures;
        }
    });
    ASSERT_EQ(queue_->BeginGetEvent(&callback, &callback), S_OK);

    std::vector<std::thread> producers;
    for (UINT32 p = 0; p < kProducers; ++p) {
        producers.emplace_back(
            [&, p] { QueueNumberedEvents(queue_.Get(), p, kEventsEach, failures); });
    }
    for (std::thread& t : producers) {
        t.join();
    }
    ASSERT_TRUE(callback.WaitForInvokes(kProducers * kEventsEach));
    EXPECT_EQ(failures.load(), 0);
    for (int p = 0; p < kProducers; ++p) {
        SCOPED_TRACE(p);
        ASSERT_EQ(received[p].size(), kEventsEach);
        for (UINT32 i = 0; i < kEventsEach; ++i) {
            ASSERT_EQ(received[p][i], i);
        }
    }
    ASSERT_EQ(queue_->Shutdown(), S_OK);  // wakes the last request
    ASSERT_TRUE(callback.WaitForInvokes(kProducers * kEventsEach + 1));
    DrainWorkQueue();
    EXPECT_EQ(callback.invokes(), kProducers * kEventsEach + 1);
    EXPECT_EQ(callback.refs(), 1u);
}

TEST_F(MediaThreadTest, ConcurrentReadersAndWritersOfOneStore) {
    ComPtr<IMFAttributes> attrs;
    ASSERT_EQ(MFCreateAttributes(attrs.GetAddressOf(), 0), S_OK);
    constexpr int kRounds = 2000;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    // Writers keep kKeyA == kKeyB inside LockStore; readers check it under LockStore.
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const UINT32 value = static_cast<UINT32>(i * 2 + w);
                attrs->LockStore();
                attrs->SetUINT32(kKeyA, value);
                attrs->SetUINT32(kKeyB, value);
                attrs->UnlockStore();
                attrs->SetString(kKeyC, (i % 2) != 0 ? L"odd" : L"even");
                if (i % 50 == 0) {
                    attrs->DeleteItem(kKeyC);
                }
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                attrs->LockStore();
                UINT32 a = 0;
                UINT32 b = 1;
                const HRESULT ha = attrs->GetUINT32(kKeyA, &a);
                const HRESULT hb = attrs->GetUINT32(kKeyB, &b);
                if (ha != hb || (ha == S_OK && a != b)) {
                    ++torn;
                }
                attrs->UnlockStore();
                WCHAR text[8];
                const HRESULT hs = attrs->GetString(kKeyC, text, 8, nullptr);
                if (hs != S_OK && hs != MF_E_ATTRIBUTENOTFOUND) {
                    ++torn;
                }
                UINT32 count = 0;
                attrs->GetCount(&count);
                if (count > 3) {
                    ++torn;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

// The store lock belongs to the thread that took it: another thread (here one whose first
// call into the layer this is) cannot unlock it, and its writes wait for the owner.
TEST_F(MediaThreadTest, AnotherThreadCannotUnlockAStoreAndWaitsForIt) {
    ComPtr<IMFAttributes> attrs;
    ASSERT_EQ(MFCreateAttributes(attrs.GetAddressOf(), 0), S_OK);
    ASSERT_EQ(attrs->LockStore(), S_OK);
    hvx_test::BlockingCall write;
    std::atomic<bool> written{false};
    HRESULT unlock = S_OK;
    std::thread other([&] {
        unlock = attrs->UnlockStore();
        write.Arrive();
        attrs->SetUINT32(kKeyA, 1);
        written = true;
    });
    EXPECT_TRUE(write.WaitUntilBlocked([&] { return written.load(); }));
    EXPECT_FALSE(written.load()) << "wrote into a store another thread holds";
    UINT32 count = 1;
    EXPECT_EQ(attrs->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(attrs->UnlockStore(), S_OK);
    other.join();
    EXPECT_EQ(unlock, HRESULT_FROM_WIN32(ERROR_NOT_OWNER));
    EXPECT_TRUE(written.load());
    EXPECT_EQ(attrs->UnlockStore(), HRESULT_FROM_WIN32(ERROR_NOT_OWNER));
}

TEST_F(MediaThreadTest, StoresCopiedAndComparedBothWaysAtOnceDoNotDeadlock) {
    ComPtr<IMFMediaType> left;
    ComPtr<IMFMediaType> right;
    ASSERT_EQ(MFCreateMediaType(left.GetAddressOf()), S_OK);
    ASSERT_EQ(MFCreateMediaType(right.GetAddressOf()), S_OK);
    for (IMFMediaType* t : {left.Get(), right.Get()}) {
        ASSERT_EQ(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), S_OK);
        ASSERT_EQ(t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12), S_OK);
    }
    constexpr int kRounds = 1000;
    std::atomic<int> unexpected{0};
    auto work = [&](IMFMediaType* from, IMFMediaType* to) {
        for (int i = 0; i < kRounds; ++i) {
            DWORD flags = 0;
            if (FAILED(from->IsEqual(to, &flags))) {
                ++unexpected;
            }
            BOOL same = FALSE;
            if (from->Compare(to, MF_ATTRIBUTES_MATCH_INTERSECTION, &same) != S_OK) {
                ++unexpected;
            }
            if (from->CopyAllItems(to) != S_OK) {
                ++unexpected;
            }
        }
    };
    std::thread a(work, left.Get(), right.Get());
    std::thread b(work, right.Get(), left.Get());
    a.join();
    b.join();
    EXPECT_EQ(unexpected.load(), 0);
}

TEST_F(MediaThreadTest, ReferencesDroppedOnManyThreadsFreeTheObjectOnce) {
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(sample.GetAddressOf()), S_OK);
    constexpr int kThreads = 4;
    constexpr int kRefsEach = 500;
    for (int i = 0; i < kThreads * kRefsEach; ++i) {
        sample->AddRef();
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRefsEach; ++i) {
                sample->Release();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(hvx::MediaObjectsAlive(), 2) << "the sample and the test's event queue";
    IMFSample* raw = sample.Detach();
    EXPECT_EQ(raw->Release(), 0u);
}

// A sample's time is read without its lock (the transform reads every frame's): a reader
// racing writers finds it missing before the first write and afterwards one of the values
// written, whole; the duration, written alongside, stays apart.
TEST_F(MediaThreadTest, SampleTimeReadWhileAnotherThreadWritesIt) {
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(sample.GetAddressOf()), S_OK);
    constexpr LONGLONG kTimes[] = {0x1111111111111111, -0x2222222222222222};
    constexpr LONGLONG kDuration = 333;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            sample->SetSampleTime(kTimes[i % 2]);
            sample->SetSampleDuration(kDuration);
            written = true;
        }
    });
    int unexpected = 0;
    for (int i = 0; i < 20000 || !written; ++i) {
        const bool before = !written;
        LONGLONG time = 0;
        const HRESULT hr = sample->GetSampleTime(&time);
        if (hr == MF_E_NO_SAMPLE_TIMESTAMP) {
            unexpected += before ? 0 : 1;  // once set, a time stays set
        } else if (hr != S_OK || (time != kTimes[0] && time != kTimes[1])) {
            ++unexpected;
        }
        LONGLONG duration = 0;
        if (sample->GetSampleDuration(&duration) == S_OK && duration != kDuration) {
            ++unexpected;
        }
    }
    writer.join();
    EXPECT_EQ(unexpected, 0);
}

// Events made on producer threads are released on consumer threads and reused by any
// producer: each pulled event must carry exactly what its producer gave it and nothing
// a previous user of the object left behind.
TEST_F(MediaThreadTest, EventsReusedAcrossThreadsArriveNew) {
    constexpr int kPairs = 2;
    constexpr UINT32 kEvents = 2000;
    std::atomic<int> unexpected{0};
    std::vector<ComPtr<IMFMediaEventQueue>> queues(kPairs);
    for (ComPtr<IMFMediaEventQueue>& queue : queues) {
        ASSERT_EQ(MFCreateEventQueue(queue.GetAddressOf()), S_OK);
    }
    std::vector<std::thread> threads;
    for (int pair = 0; pair < kPairs; ++pair) {
        IMFMediaEventQueue* queue = queues[pair].Get();
        const MediaEventType type = METransformHaveOutput + pair;
        threads.emplace_back(
            [&unexpected, queue, type] { QueueNumberedValues(queue, type, kEvents, unexpected); });
        threads.emplace_back([&unexpected, queue, type] {
            for (UINT32 n = 0; n < kEvents; ++n) {
                ComPtr<IMFMediaEvent> event;
                if (queue->GetEvent(0, event.GetAddressOf()) != S_OK) {
                    ++unexpected;
                    return;
                }
                MediaEventType got = MEUnknown;
                GUID extended = GUID_NULL;
                PROPVARIANT value;
                PropVariantInit(&value);
                UINT32 count = 1;
                event->GetType(&got);
                event->GetExtendedType(&extended);
                event->GetValue(&value);
                event->GetCount(&count);
                if (got != type || extended != kProducer || value.vt != VT_UI4 ||
                    value.ulVal != n || count != 0) {
                    ++unexpected;
                }
                // Left behind for the object's next user.
                event->SetUINT32(kSequence, n);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    for (ComPtr<IMFMediaEventQueue>& queue : queues) {
        queue->Shutdown();
    }
}

// Queues that fill deep, drain part way and are shut down with events still in them, on
// several threads at once: the free list grows for each and gives back to the heap what
// it kept for each when it goes, while the others keep taking and returning events.
TEST_F(MediaThreadTest, DeepQueuesComingAndGoingAtOnce) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 20;
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&unexpected, t] {
            for (int round = 0; round < kRounds; ++round) {
                ComPtr<IMFMediaEventQueue> queue;
                if (MFCreateEventQueue(queue.GetAddressOf()) != S_OK) {
                    ++unexpected;
                    return;
                }
                const UINT32 depth = 100 + 150 * static_cast<UINT32>((t + round) % 4);
                QueueNumberedValues(queue.Get(), MEError, depth, unexpected);
                for (UINT32 n = 0; n < depth / 2; ++n) {
                    ComPtr<IMFMediaEvent> event;
                    PROPVARIANT value;
                    PropVariantInit(&value);
                    UINT32 count = 1;
                    if (queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()) != S_OK ||
                        event->GetValue(&value) != S_OK || value.vt != VT_UI4 || value.ulVal != n ||
                        event->GetCount(&count) != S_OK || count != 0) {
                        ++unexpected;
                        continue;
                    }
                    event->SetUINT32(kSequence, n);  // left behind for the next user
                }
                if (queue->Shutdown() != S_OK) {
                    ++unexpected;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace hvx::media::testing
