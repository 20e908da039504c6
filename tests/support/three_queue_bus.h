// A bus of three queues of 8 blocks of 64 bytes: "dead" (send_dead, handle 1)
// with three messages waiting (one byte each: 00, 01, 02), "other" (handle 2)
// and "third" (handle 3) empty. The test process is attached, so that a test
// can damage the bus through its own mapping and semaphores.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bus_fixture.h"
#include "shmque.h"

namespace orvane_test {

class ThreeQueueBus : public ::testing::Test {
  public:
    void SetUp() override {
        env_.Write({{"dead", 8, 64, 1}, {"other", 8, 64, 1}, {"third", 8, 64, 1}}, 3, 64, 8, 0);
        ASSERT_NO_FATAL_FAILURE(CreateBus(env_.cfgFile()));
        for (int i = 0; i < 3; ++i) {
            RunResult r =
                Busadm(env_.cfgFile(), {"send", "dead", "--hex", "0" + std::to_string(i)});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        ASSERT_NO_FATAL_FAILURE(AttachBus(env_.cfgFile()));
        q_ = GetQue(pSegm->base, 1);
        other_ = GetQue(pSegm->base, 2);
    }
    char* Base() { return reinterpret_cast<char*>(pSegm->base); }
    ShLnk* At(int32_t off) { return reinterpret_cast<ShLnk*>(Base() + off); }
    // The n-th waiting message (0 = first), as the message list links them.
    ShEvt* Msg(int n) { return Nth(q_->msgList, n); }
    // The n-th free block (0 = first), as the free list links them.
    ShEvt* FreeBlock(int n) { return Nth(q_->freeList, n); }

    BusEnv env_;
    ShQue* q_ = nullptr;
    ShQue* other_ = nullptr;

  private:
    ShEvt* Nth(const ShLnk& head, int n) {
        int32_t off = head.next.raw();
        for (int i = 0; i < n; ++i)
            off = At(off)->next.raw();
        return reinterpret_cast<ShEvt*>(Base() + off);
    }
};

}  // namespace orvane_test
