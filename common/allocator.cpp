#include "allocator.h"

#include <ace/Malloc_T.h>
#include <ace/Thread_Mutex.h>

#include <cerrno>
#include <new>

namespace {

// A pool of count chunks of Block, all allocated at once, on a free list that
// never grows.
template <class Block>
ACE_Allocator* makePool(int32_t count) {
    return new ACE_Cached_Allocator<Block, ACE_Thread_Mutex>(static_cast<size_t>(count));
}

}  // namespace

Allocator::Allocator(const int count, const pair* pairs) : poolTable() {
    for (int i = 0; i < count; ++i) {
        const pair& req = pairs[i];
        // A negative count would wrap into a huge chunk count inside ACE.
        if (req.count < 0) continue;
        ACE_Allocator* pool;
        int32_t blockSize;
        switch (req.type) {
            case SHORT_MSG:
                pool = makePool<shortMsgType>(req.count);
                blockSize = sizeof(shortMsgType);
                break;
            case MID_MSG:
                pool = makePool<midMsgType>(req.count);
                blockSize = sizeof(midMsgType);
                break;
            case LONG_MSG:
                pool = makePool<longMsgType>(req.count);
                blockSize = sizeof(longMsgType);
                break;
            default:
                continue;
        }
        // No block can have been taken yet, so a replaced pool is unused.
        delete poolTable[req.type].pool;
        poolTable[req.type] = poolSlot_t{pool, req.count, blockSize};
    }
}

int Allocator::allocmemByIndex(msgType type, ACE_Message_Block*& block, int& size) {
    if (type < SHORT_MSG || type > LONG_MSG || poolTable[type].pool == nullptr) {
        block = nullptr;
        size = 0;
        return -1;
    }
    const poolSlot_t& slot = poolTable[type];
    ACE_Message_Block* mb = new (std::nothrow) ACE_Message_Block(
        slot.blockSize, ACE_Message_Block::MB_DATA, nullptr, nullptr, slot.pool, nullptr, 0,
        ACE_Time_Value::zero, ACE_Time_Value::max_time, nullptr, nullptr);
    if (mb == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // An exhausted pool does not fail the constructor: ACE logs an error and
    // leaves the block without a data block, so it must be caught here.
    if (mb->data_block() == nullptr || mb->base() == nullptr ||
        mb->size() < static_cast<size_t>(slot.blockSize)) {
        mb->release();
        errno = ENOMEM;
        return -1;
    }
    block = mb;
    size = slot.blockSize;
    return 0;
}

int Allocator::allocmemByLength(int length, ACE_Message_Block*& block, int& size) {
    for (int type = SHORT_MSG; type <= LONG_MSG; ++type) {
        const poolSlot_t& slot = poolTable[type];
        if (slot.blockSize > length && slot.numBlocks > 0)
            return allocmemByIndex(static_cast<msgType>(type), block, size);
    }
    return -1;
}
