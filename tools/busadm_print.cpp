/*
 * Turns queue states and verify verdicts gathered by the caller into text or one-line JSON on the
 * given stream. The text printers write straight to it, while the JSON printers build a document,
 * beginning with head when a bus is mapped, and hand it to write. Figures that could not be read
 * arrive as negative numbers and leave as "?" or null. Status JSON also reads pSegm and the global
 * semaphore while it prints, so pSegm must be set up before the call.
 */
#include "busadm_print.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "bus_cfg.h"
#include "bus_sem.h"
#include "shmque.h"

namespace orvane {
namespace busadm {

namespace {

// The keys keep the order they are written in, for people reading the JSON.
using Json = nlohmann::ordered_json;

// Length of the UTF-8 sequence starting at p (at most n bytes), or 0 when it is
// not a well-formed one (overlong forms, surrogates and values beyond U+10FFFF
// included).
size_t utf8Length(const unsigned char* p, size_t n) {
    // Reads p[0] at once, so n must be at least 1. An ASCII byte gives 0 here too; Utf8 handles
    // those itself.
    unsigned c = p[0];
    size_t len;
    unsigned min;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 and up only values beyond the range,
    // so none of them is a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which reads len bytes: a sequence cut off by the end of the text
    // counts as malformed.
    if (len > n) return 0;
    // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82
    // AC starts as 2, becomes 0x82, then 0x20AC.
    unsigned v = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    // The lead byte alone does not settle the range: E0 80 80 decodes to 0, below 0x800, and F4 90
    // 80 80 to 0x110000.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return len;
}

// A value, or null when it could not be read (below 0).
Json known(long long v) {
    return v < 0 ? Json(nullptr) : Json(v);
}

Json owner(int pid, bool alive) {
    return Json{{"pid", pid}, {"alive", alive}};
}

// Stops after most entries without leaving a mark in the array; a caller that cuts the list has to
// report the rest itself, as PrintVerifyJson does.
Json strings(const std::vector<std::string>& list, size_t most) {
    Json a = Json::array();
    for (size_t i = 0; i < list.size() && i < most; ++i)
        a.push_back(Utf8(list[i].c_str(), list[i].size()));
    return a;
}

// The settings both documents begin with.
Json head(const char* command) {
    // Reads through pSegm, which is why PrintVerifyJson calls this only once it knows that a bus
    // is mapped.
    return Json{{"command", command},
                {"config_file", Utf8(lowcfg_GetCfgFileName(), 256)},
                {"bus_file", Utf8(pSegm->fileNamePtr, sizeof(pSegm->fileName))}};
}

// The cast shows a negative key as its bit pattern: -1 becomes 0xFFFFFFFF.
std::string hexKey(int key) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(key));
    return buf;
}

// One line. Every text went through Utf8, so nothing is replaced; the
// handler only keeps dump from throwing should one ever slip through.
void write(FILE* out, const Json& doc) {
    // An indent of -1 puts the document on one line, and line feeds inside strings are escaped, so
    // a reader can take one line as one document.
    fprintf(out, "%s\n", doc.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

// A number, or "?" when it is not known.
void textNum(FILE* out, const char* key, int v) {
    if (v >= 0) {
        fprintf(out, " %s=%d", key, v);
    } else {
        fprintf(out, " %s=?", key);
    }
}

// Pid 0 gets no mark, so the text reads owner=0, while another pid reads like owner=4711(gone).
const char* ownerState(int pid, bool alive) {
    return pid == 0 ? "" : alive ? "(alive)" : "(gone)";
}

}  // namespace

// A null s reads as empty, and s needs no zero byte within maxLen. The result can be twice as long
// as the input, as a stray byte grows to two.
std::string Utf8(const char* s, size_t maxLen) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : "");
    size_t n = strnlen(reinterpret_cast<const char*>(p), maxLen);
    std::string text;
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        size_t len = c < 0x80 ? 1 : utf8Length(p + i, n - i);
        if (len > 0) {
            text.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
            continue;
        }
        // U+0080 .. U+00FF in two bytes.
        text += static_cast<char>(0xC0 | (c >> 6));
        // For example 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
        text += static_cast<char>(0x80 | (c & 0x3F));
        // Steps over one byte only, so that a well-formed sequence right behind a stray byte is
        // still recognised.
        ++i;
    }
    return text;
}

void PrintOwners(FILE* out, const std::vector<QueueStatus>& queues) {
    fprintf(out, "# begin owners\n");
    for (const QueueStatus& q : queues) {
        // Names are padded to 10 bytes and cut after 15. A semLive of 0 means held, above 0 not
        // held, below 0 unknown.
        fprintf(out,
                "  que[%d](%-10.15s) held=%s owner=%d%s waiting=%d free=%d blocks=%d protocol=%s\n",
                q.handle, q.name.c_str(),
                q.semLive == 0  ? "yes"
                : q.semLive < 0 ? "?"
                                : "no",
                q.ownerPid, ownerState(q.ownerPid, q.ownerAlive), q.waiting, q.free, q.blocks,
                q.fast ? "fast" : "classic");
    }
    fprintf(out, "# end of owners\n");
}

void PrintStatusJson(FILE* out, const std::vector<QueueStatus>& queues) {
    ShSeg* seg = pSegm->base;
    // The order matters: icb_SegUsable gets the segment only when it is mapped and not null.
    bool usable = pSegm->mapped && seg != nullptr && icb_SegUsable(seg) == 0;
    Json doc = head("status");
    doc["sem_key"] = hexKey(g_BUS_SEM_KEY);
    doc["header_usable"] = usable;
    // Without a usable header these two keys are missing, not null, as the segment's counts are
    // then not read.
    if (usable) {
        doc["num_slots"] = seg->numSlots;
        doc["num_queues"] = seg->numQueues;
    }
    // Read now, not when the queues were gathered, so it may belong to a slightly later moment
    // than their figures.
    doc["global_sem"] = known(ApSemGetVal(SEM_GLOBAL, pSegm, 0));
    Json list = Json::array();
    for (const QueueStatus& q : queues) {
        list.push_back(Json{{"handle", q.handle},
                            {"name", Utf8(q.name.c_str(), q.name.size())},
                            {"num_msgs", q.numMsgs},
                            {"sem_queue", known(q.semQueue)},
                            {"sem_msg", known(q.semMsg)},
                            {"sem_live", known(q.semLive)},
                            {"held", q.semLive < 0 ? Json(nullptr) : Json(q.semLive == 0)},
                            {"owner", owner(q.ownerPid, q.ownerAlive)},
                            {"waiting", known(q.waiting)},
                            {"free", known(q.free)},
                            {"blocks", q.blocks},
                            {"protocol", q.fast ? "fast" : "classic"}});
    }
    // The assignment copies the list, so it has to be complete by now.
    doc["queues"] = list;
    write(out, doc);
}

void PrintVerifyText(FILE* out, const icbVerdict_t& v) {
    if (!v.mapped) {
        fprintf(out, "# no bus mapped\n");
        return;
    }
    fprintf(out, "# begin verify\n");
    for (const std::string& p : v.busProblems)
        fprintf(out, "  PROBLEM: %s\n", p.c_str());
    for (const icbQueVerdict_t& q : v.queues) {
        const char* name = q.name.c_str();
        fprintf(out, "  que[%d](%-10.15s)", q.handle, name);
        // A damaged record's figures are left out, but its owner and problems still follow below.
        if (!q.recordOk) {
            fprintf(out, " record damaged");
        } else {
            textNum(out, "waiting", q.waiting);
            textNum(out, "count", q.count);
            fprintf(out, " numMsgs=%d", q.numMsgs);
            textNum(out, "free", q.free);
            textNum(out, "in-flight", q.inFlight);
            fprintf(out, " blocks=%d", q.blocks);
            // Named for fast queues only: a classic bus's lines stay as they were.
            if (q.fast) fprintf(out, " protocol=fast");
            if (!q.semsUsable) {
                fprintf(out, " lock=? held=?");
            } else {
                // The lock's holder is named only when the queue could not be checked under the
                // lock.
                if (q.checkedUnderLock) {
                    fprintf(out, " lock=free");
                } else {
                    fprintf(out, " lock=taken(%d)", q.lockHolder);
                }
                fprintf(out, " held=%s", q.semLive < 0 ? "?" : q.semLive == 0 ? "yes" : "no");
            }
        }
        fprintf(out, " owner=%d%s", q.ownerPid, ownerState(q.ownerPid, q.ownerAlive));
        if (q.problems.empty()) {
            fprintf(out, "; ok\n");
        } else {
            fprintf(out, "; %zu problem(s)\n", q.problems.size());
        }
        size_t shown = 0;
        for (const std::string& p : q.problems) {
            // With 14 problems, 12 are printed and the 13th pass writes "and 2 further"; with
            // exactly 12 the loop ends without that line.
            if (shown++ == kShownPerQueue) {
                fprintf(out, "  que[%d](%-10.15s) ... and %zu further problem(s) not shown\n",
                        q.handle, name, q.problems.size() - kShownPerQueue);
                break;
            }
            fprintf(out, "  que[%d](%-10.15s) PROBLEM: %s\n", q.handle, name, p.c_str());
        }
    }
    // The total comes from the verdict, so it does not depend on how many lines were shown.
    fprintf(out, "# end of verify: %d problem(s)\n", v.problemCount);
}

void PrintVerifyJson(FILE* out, const icbVerdict_t& v) {
    // Built without head, so the file names and the semaphore key are missing here; the count of 1
    // stands for the one problem named.
    if (!v.mapped) {
        Json doc{{"command", "verify"},
                 {"sound", false},
                 {"problem_count", 1},
                 {"problems", {"no bus mapped"}},
                 {"queues", Json::array()}};
        write(out, doc);
        return;
    }
    Json doc = head("verify");
    doc["sem_key"] = hexKey(g_BUS_SEM_KEY);
    doc["sound"] = v.problemCount == 0;
    doc["problem_count"] = v.problemCount;
    doc["header_usable"] = v.headerUsable;
    doc["global_sem"] = known(v.global);
    doc["problems"] = strings(v.busProblems, v.busProblems.size());
    Json list = Json::array();
    for (const icbQueVerdict_t& q : v.queues) {
        bool ok = q.recordOk;
        // Tested before subtracting, because size_t would wrap below zero: 14 problems give 2
        // hidden, 5 give 0.
        size_t hidden = q.problems.size() > kShownPerQueue ? q.problems.size() - kShownPerQueue : 0;
        // Here num_msgs and blocks hang on record_ok, as they do not pass through known. The field
        // lock_taken_by follows lockStuck, whereas the text's lock= follows checkedUnderLock.
        list.push_back(Json{{"handle", q.handle},
                            {"name", Utf8(q.name.c_str(), q.name.size())},
                            {"record_ok", ok},
                            {"checked_under_lock", q.checkedUnderLock},
                            {"lock_taken_by", q.lockStuck ? Json(q.lockHolder) : Json(nullptr)},
                            {"waiting", known(q.waiting)},
                            {"count", known(q.count)},
                            {"num_msgs", ok ? Json(q.numMsgs) : Json(nullptr)},
                            {"free", known(q.free)},
                            {"in_flight", known(q.inFlight)},
                            {"blocks", ok ? Json(q.blocks) : Json(nullptr)},
                            {"protocol", q.fast ? "fast" : "classic"},
                            {"sem_queue", known(q.semQueue)},
                            {"sem_msg", known(q.semMsg)},
                            {"sem_live", known(q.semLive)},
                            {"held", q.semLive < 0 ? Json(nullptr) : Json(q.semLive == 0)},
                            {"owner", owner(q.ownerPid, q.ownerAlive)},
                            {"problems", strings(q.problems, kShownPerQueue)},
                            {"problems_not_shown", hidden}});
    }
    doc["queues"] = list;
    write(out, doc);
}

}  // namespace busadm
}  // namespace orvane
