// Interlocked operations: what each returns and leaves behind.
#include <gtest/gtest.h>

#include "hvx/kernel.h"

namespace {

// Runs each interlocked operation on one thread with known values and checks both what it returns
// and what it leaves in memory; atomicity between threads is not covered. Tables of function
// pointers feed short loops, one table per signature, and the compare-exchange calls follow by
// hand because they take a third argument. The main point is which value comes back: Increment,
// Decrement and Add return the new one, the rest the old one. With 7 and -10, Add returns -3 while
// ExchangeAdd returns 7, and both leave -3.
TEST(InterlockedTest, ThirtyTwoBitOperations) {
    const struct {
        const char* name;
        // Storing the operations as pointers also requires them to be real functions with exactly
        // this signature.
        LONG (*operation)(LONG volatile*);
        LONG before;
        LONG returned;
        LONG after;
    } unary[] = {
        {"Increment returns the new value", InterlockedIncrement, 41, 42, 42},
        {"Increment wraps", InterlockedIncrement, INT32_MAX, INT32_MIN, INT32_MIN},
        {"Decrement returns the new value", InterlockedDecrement, 1, 0, 0},
        {"Decrement below zero", InterlockedDecrement, 0, -1, -1},
    };
    for (const auto& c : unary) {
        SCOPED_TRACE(c.name);
        // A fresh variable for each case keeps the cases independent of each other.
        LONG volatile value = c.before;
        EXPECT_EQ(c.operation(&value), c.returned);
        EXPECT_EQ(value, c.after);
    }
    const struct {
        const char* name;
        LONG (*operation)(LONG volatile*, LONG);
        LONG before;
        LONG operand;
        // Kept apart from the value left behind, since the two differ for operations that return
        // the old value: And on 0x3C and 0x0F returns 0x3C and leaves 0x0C.
        LONG returned;
        LONG after;
    } binary[] = {
        {"Exchange returns the old value", InterlockedExchange, 7, 9, 7, 9},
        {"ExchangeAdd returns the old value", InterlockedExchangeAdd, 7, -10, 7, -3},
        {"Add returns the new value", InterlockedAdd, 7, -10, -3, -3},
        {"Or returns the old value", InterlockedOr, 0x0F, 0x30, 0x0F, 0x3F},
        {"And returns the old value", InterlockedAnd, 0x3C, 0x0F, 0x3C, 0x0C},
        {"Xor returns the old value", InterlockedXor, 0x3C, 0x0F, 0x3C, 0x33},
    };
    for (const auto& c : binary) {
        SCOPED_TRACE(c.name);
        LONG volatile value = c.before;
        EXPECT_EQ(c.operation(&value, c.operand), c.returned);
        EXPECT_EQ(value, c.after);
    }
    LONG volatile value = 5;
    // The new value comes before the comparand. Both calls here return 5, so a caller learns
    // whether the swap happened by comparing the result with the comparand, 4 in this call and 5
    // in the next.
    EXPECT_EQ(InterlockedCompareExchange(&value, 8, 4), 5);  // no match: unchanged
    EXPECT_EQ(value, 5);
    EXPECT_EQ(InterlockedCompareExchange(&value, 8, 5), 5);  // match: swapped
    EXPECT_EQ(value, 8);
}

TEST(InterlockedTest, SixtyFourBitOperations) {
    // Bit 40 lies outside the low 32 bits, so an operation that truncated its operands would see
    // 0. The cast comes first because shifting a 32-bit int by 40 is undefined.
    constexpr LONG64 kBig = LONG64(1) << 40;
    const struct {
        const char* name;
        LONG64 (*operation)(LONG64 volatile*);
        LONG64 before;
        // One field serves for both checks, as these two operations return the value they store.
        LONG64 returned;
    } unary[] = {
        {"Increment64 carries past 32 bits", InterlockedIncrement64, 0xFFFFFFFF, 0x100000000},
        {"Decrement64 borrows across 32 bits", InterlockedDecrement64, 0x100000000, 0xFFFFFFFF},
    };
    for (const auto& c : unary) {
        SCOPED_TRACE(c.name);
        LONG64 volatile value = c.before;
        EXPECT_EQ(c.operation(&value), c.returned);
        EXPECT_EQ(value, c.returned);
    }
    // The old-value and new-value rules match the 32-bit forms. Low bits are mixed with bit 40 to
    // show that both halves take part: Xor64 of kBig | 1 with kBig clears the high bit and leaves
    // 1.
    const struct {
        const char* name;
        LONG64 (*operation)(LONG64 volatile*, LONG64);
        LONG64 before;
        LONG64 operand;
        LONG64 returned;
        LONG64 after;
    } binary[] = {
        {"Exchange64", InterlockedExchange64, kBig, 3, kBig, 3},
        {"ExchangeAdd64", InterlockedExchangeAdd64, kBig, kBig, kBig, 2 * kBig},
        {"Add64", InterlockedAdd64, kBig, kBig, 2 * kBig, 2 * kBig},
        {"Or64", InterlockedOr64, kBig, 1, kBig, kBig | 1},
        {"And64", InterlockedAnd64, kBig | 1, kBig, kBig | 1, kBig},
        {"Xor64", InterlockedXor64, kBig | 1, kBig, kBig | 1, 1},
    };
    for (const auto& c : binary) {
        SCOPED_TRACE(c.name);
        LONG64 volatile value = c.before;
        EXPECT_EQ(c.operation(&value, c.operand), c.returned);
        EXPECT_EQ(value, c.after);
    }
    LONG64 volatile value = kBig;
    // The comparand differs from the stored value only in its lowest bit, which is enough to
    // prevent the swap.
    EXPECT_EQ(InterlockedCompareExchange64(&value, 1, kBig + 1), kBig);
    EXPECT_EQ(value, kBig);
    EXPECT_EQ(InterlockedCompareExchange64(&value, 1, kBig), kBig);
    EXPECT_EQ(value, 1);
}

// The two integers serve only as distinct addresses; their contents are never used.
TEST(InterlockedTest, PointerOperations) {
    int a = 0;
    int b = 0;
    // The volatile applies to the pointer variable itself, not to what it points to, as the
    // operations expect.
    PVOID volatile target = &a;
    EXPECT_EQ(InterlockedExchangePointer(&target, &b), &a);
    EXPECT_EQ(target, &b);
    // The target holds the address of b by now, so comparing with that of a fails and the null is
    // not stored. The next call compares with b and stores it.
    EXPECT_EQ(InterlockedCompareExchangePointer(&target, nullptr, &a), &b);  // no match
    EXPECT_EQ(target, &b);
    EXPECT_EQ(InterlockedCompareExchangePointer(&target, nullptr, &b), &b);
    EXPECT_EQ(target, nullptr);
}

}  // namespace
