// The streams between hosts as both sides of the bridge make them, and the
// small helpers both sides share.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

#include "CBridgeConfig.h"

// Milliseconds of the monotonic clock.
int64_t BridgeNowMs();
// Milliseconds since the epoch, the clock JetStream stamps messages with.
int64_t BridgeWallMs();
void BridgeSleepMs(int ms);
// Options for requests tried again and again: while a cluster elects its
// leaders each gets a short wait, not the client's default five seconds.
jsOptions* BridgeShortWait();

enum BridgeStreamState { kStreamThere, kStreamMissing, kStreamUnknown };
// Whether the stream from src to dest exists; unknown when the cluster does
// not answer.
BridgeStreamState BridgeStreamCheck(jsCtx* js, const std::string& dest, const std::string& src);
// Makes the stream from src to dest unless it exists: work-queue retention,
// file storage, cfg's replicas, and bounded (each message kept for at most
// max_age_ms plus a minute, at most stream_max_mb in all, new messages
// refused beyond). Returns NATS_OK once it exists; *made tells whether this
// call made it.
natsStatus BridgeEnsureStream(jsCtx* js, const CBridgeConfig& cfg, const std::string& dest,
                              const std::string& src, bool* made);
