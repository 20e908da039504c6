// The offset-linked lists of the bus file, on a plain buffer: links hold byte
// offsets from a base, never addresses, so a list must survive being moved.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "shmque.h"

namespace {

// A list head and five elements inside one buffer, placed away from the start
// of the buffer so that an offset and an index are never the same number.
class ShLnkTest : public ::testing::Test {
  protected:
    static constexpr int kElems = 5;
    static constexpr int kFirst = 100;  // byte offset of the head

    void SetUp() override {
        memset(buf_, 0x5A, sizeof buf_);
        Head()->LnkInit(buf_);
        for (int i = 1; i <= kElems; ++i)
            Elem(i)->LnkInit(buf_);
    }

    ShLnk* At(char* base, int offset) { return reinterpret_cast<ShLnk*>(base + offset); }
    ShLnk* Head(char* base = nullptr) { return At(base ? base : buf_, kFirst); }
    // Element i (1 .. kElems), 20 bytes apart.
    ShLnk* Elem(int i, char* base = nullptr) { return At(base ? base : buf_, kFirst + 20 * i); }

    int IndexOf(const ShLnk* l, char* base = nullptr) {
        for (int i = 1; i <= kElems; ++i) {
            if (l == Elem(i, base)) return i;
        }
        return -1;
    }

    // The element indices from head to tail; checks on the way that every prev
    // link mirrors the next link and that the list is closed at the head.
    std::vector<int> Order(char* base = nullptr) {
        char* b = base ? base : buf_;
        std::vector<int> order;
        ShLnk* h = Head(base);
        ShLnk* cur = h;
        for (int steps = 0; steps <= kElems; ++steps) {
            ShLnk* nxt = cur->next.LnkBased(b);
            EXPECT_EQ(nxt->prev.raw(), cur->self.raw()) << "prev does not mirror next";
            if (nxt == h) return order;
            order.push_back(IndexOf(nxt, base));
            cur = nxt;
        }
        ADD_FAILURE() << "list is not closed at its head";
        return order;
    }

    static void ExpectDetached(const ShLnk* l) {
        EXPECT_EQ(l->next.raw(), l->self.raw());
        EXPECT_EQ(l->prev.raw(), l->self.raw());
    }

    alignas(8) char buf_[512];
};

TEST(PtrTest, OffsetFromAddressAndBack) {
    alignas(8) char seg[64] = {};
    PTR p(seg + 24, seg);
    EXPECT_EQ(p.raw(), 24);
    EXPECT_TRUE(p == 24);
    EXPECT_EQ(reinterpret_cast<char*>(p.LnkBased(seg)), seg + 24);
    PTR q(0);
    q = p;
    EXPECT_TRUE(q == p);
    EXPECT_FALSE(q != p);
    EXPECT_TRUE(PTR(20) != p);
}

TEST_F(ShLnkTest, InitMakesAnEmptySelfLinkedHead) {
    ShLnk* h = Head();
    EXPECT_EQ(h->self.raw(), kFirst);
    ExpectDetached(h);
    EXPECT_EQ(h->Empty(), 1);
}

TEST_F(ShLnkTest, AddKeepsInsertionOrderAndPopFrontDetaches) {
    ShLnk* h = Head();
    for (int i = 1; i <= 3; ++i)
        h->Add(buf_, Elem(i));
    EXPECT_EQ(h->Empty(), 0);
    EXPECT_EQ(Order(), (std::vector<int>{1, 2, 3}));
    for (int want = 1; want <= 3; ++want) {
        ShLnk* got = h->PopFront(buf_);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(IndexOf(got), want);
        ExpectDetached(got);
    }
    EXPECT_EQ(h->Empty(), 1);
    ExpectDetached(h);
    EXPECT_EQ(h->PopFront(buf_), nullptr);
}

TEST_F(ShLnkTest, PushFrontGoesBeforeEverything) {
    ShLnk* h = Head();
    h->PushFront(buf_, Elem(5));  // onto an empty list
    EXPECT_EQ(Order(), (std::vector<int>{5}));
    ASSERT_EQ(h->PopFront(buf_), Elem(5));
    for (int i = 1; i <= 3; ++i)
        h->Add(buf_, Elem(i));
    h->PushFront(buf_, Elem(4));
    EXPECT_EQ(Order(), (std::vector<int>{4, 1, 2, 3}));
    std::vector<int> popped;
    while (ShLnk* l = h->PopFront(buf_))
        popped.push_back(IndexOf(l));
    EXPECT_EQ(popped, (std::vector<int>{4, 1, 2, 3}));
}

TEST_F(ShLnkTest, PopFrontOnEmptyChangesNothing) {
    char before[sizeof buf_];
    memcpy(before, buf_, sizeof buf_);
    EXPECT_EQ(Head()->PopFront(buf_), nullptr);
    EXPECT_EQ(memcmp(before, buf_, sizeof buf_), 0);
}

TEST_F(ShLnkTest, DelinkFromMiddleHeadAndTail) {
    ShLnk* h = Head();
    for (int i = 1; i <= 5; ++i)
        h->Add(buf_, Elem(i));
    Elem(3)->Delink(buf_);
    ExpectDetached(Elem(3));
    EXPECT_EQ(Order(), (std::vector<int>{1, 2, 4, 5}));
    Elem(1)->Delink(buf_);
    EXPECT_EQ(Order(), (std::vector<int>{2, 4, 5}));
    Elem(5)->Delink(buf_);
    EXPECT_EQ(Order(), (std::vector<int>{2, 4}));
    Elem(2)->Delink(buf_);
    Elem(4)->Delink(buf_);
    EXPECT_EQ(h->Empty(), 1);
    ExpectDetached(h);
    // A delinked element can go onto a list again.
    h->Add(buf_, Elem(3));
    EXPECT_EQ(Order(), (std::vector<int>{3}));
}

// Every process maps the bus file at an address of its own: a list built in one
// copy of the bytes must read the same in another copy at another address.
TEST_F(ShLnkTest, ListSurvivesMovingTheBytes) {
    ShLnk* h = Head();
    for (int i = 1; i <= 4; ++i)
        h->Add(buf_, Elem(i));
    h->PushFront(buf_, Elem(5));
    alignas(8) char moved[sizeof buf_ + 8];
    char* base = moved + 8;
    memcpy(base, buf_, sizeof buf_);
    EXPECT_EQ(Order(base), (std::vector<int>{5, 1, 2, 3, 4}));
    // Changing the moved copy leaves the original alone.
    ShLnk* got = Head(base)->PopFront(base);
    EXPECT_EQ(IndexOf(got, base), 5);
    EXPECT_EQ(Order(base), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(Order(), (std::vector<int>{5, 1, 2, 3, 4}));
}

}  // namespace
