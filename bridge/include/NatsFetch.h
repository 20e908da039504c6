#pragma once
// A fetch from a JetStream pull subscription that keeps clear of a fault of
// libnats 3.4's natsSubscription_Fetch.
//
// That fetch first takes the messages already waiting in the subscription
// (late deliveries for an earlier fetch), c of them, then asks the server
// for the rest of the batch and reads until it holds exactly that rest,
// B - c messages. When c >= B / 2 its count is already at or past that
// mark, the loop does not end there, and it writes messages past the end of
// the array of B it allocated: the heap is corrupted. With one message
// asked for no count can pass the mark, so while anything waits the fetch
// asks for one; with nothing waiting the whole batch is asked for, and only
// half a batch of late deliveries arriving between the look and the fetch
// could reach the fault.
#include <nats/nats.h>

// Fetches up to `batch` messages into list (see natsSubscription_Fetch);
// *asked is set to the number actually asked for. A list.Count above *asked
// means the library overran its array: the caller must end the process.
inline natsStatus FetchBounded(natsMsgList* list, natsSubscription* sub, int batch,
                               int64_t timeoutMs, jsErrCode* jerr, int* asked) {
    int waiting = 0;
    if (batch > 1 &&
        (natsSubscription_GetPending(sub, &waiting, nullptr) != NATS_OK || waiting > 0))
        batch = 1;
    *asked = batch;
    return natsSubscription_Fetch(list, sub, batch, timeoutMs, jerr);
}
