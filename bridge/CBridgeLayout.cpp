/*
 * Builds the NATS names for one direction between two hosts, destination first, and splits such a
 * subject back into its parts.
 */
#include "CBridgeLayout.h"

std::string BridgeSubject(const std::string& dest, const std::string& src,
                          const std::string& queue) {
    return "orvane." + dest + "." + src + "." + queue;
}

std::string BridgeStreamSubjects(const std::string& dest, const std::string& src) {
    // The trailing > matches every queue, so one stream holds all messages from src to dest.
    return "orvane." + dest + "." + src + ".>";
}

std::string BridgeStream(const std::string& dest, const std::string& src) {
    return "ORVANE_" + dest + "_" + src;
}

std::string BridgeConsumer(const std::string& queue) {
    return queue;
}

bool BridgeSplitSubject(const std::string& subject, std::string* dest, std::string* src,
                        std::string* queue) {
    const std::string prefix = "orvane.";
    if (subject.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    std::string* parts[] = {dest, src, queue};
    size_t pos = prefix.size();
    for (int i = 0; i < 3; ++i) {
        // The queue takes all that remains: orvane.b.a.q gives b, a and q. Parts already written
        // stay set when a later one fails.
        size_t end = i < 2 ? subject.find('.', pos) : subject.size();
        if (end == std::string::npos || end == pos) {
            return false;
        }
        *parts[i] = subject.substr(pos, end - pos);
        pos = end + 1;
    }
    // A dot left in the queue means too many parts, as in orvane.b.a.q.x.
    return queue->find('.') == std::string::npos;
}
