// Fixed pools of message-block data space in three block sizes. Every message a
// task keeps on its queue lives in one ACE_Message_Block whose data space is a
// chunk of one of these pools and goes back to it when the block is released.
#pragma once

#include <ace/Malloc_Base.h>
#include <ace/Message_Block.h>

#include <cstdint>

class Allocator {
  public:
    // Pool kinds; other values name no pool.
    enum msgType : int32_t { SHORT_MSG = 1, MID_MSG = 2, LONG_MSG = 3 };

    struct shortMsgType {
        char data[16];
    };
    struct midMsgType {
        char data[128];
    };
    struct longMsgType {
        char data[2048];
    };

    // One pool request: count blocks of kind type.
    struct pair {
        msgType type;
        int32_t count;
    };

    // One pool. The pools are ACE_Cached_Allocator<shortMsgType|midMsgType|
    // longMsgType, ACE_Thread_Mutex>, one type per slot; they are kept through
    // their common ACE_Allocator base, which is what ACE_Message_Block takes.
    struct poolSlot_t {
        ACE_Allocator* pool;  // null when the pool was not requested
        int32_t numBlocks;    // 0 when absent
        int32_t blockSize;    // 16, 128 or 2048; 0 when absent
    };

    // Creates one pool per request, in order; a kind requested twice keeps the
    // later request, and requests of another kind or a negative count are
    // skipped. A failed allocation of a pool object throws std::bad_alloc.
    Allocator(const int count, const pair* pairs);

    // Does nothing: the pools live as long as the process.
    virtual ~Allocator() {}

    // Makes block a new message block whose data space is one chunk of pool
    // type, and size that pool's block size. Returns 0; or -1 with block null
    // and size 0 when type names no pool in use; or -1 with errno ENOMEM, block
    // and size untouched, when the pool has no free chunk or memory ran out.
    int allocmemByIndex(msgType type, ACE_Message_Block*& block, int& size);

    // As allocmemByIndex, from the smallest pool in use whose blocks are
    // strictly longer than length. Returns -1, block and size untouched, when
    // no pool fits.
    int allocmemByLength(int length, ACE_Message_Block*& block, int& size);

    // Indexed by msgType; slot 0 is never used. Written only by the
    // constructor, before any thread shares the Allocator.
    poolSlot_t poolTable[4];
};
