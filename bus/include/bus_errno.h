/* errno values of the bus, beside the system's E2BIG, ENOMEM and EAGAIN.
 * ICB_EVERSION also reports a damaged queue record or list; ICB_EEMPTY a wait
 * that was granted a message count while the queue's list was empty (count
 * and list out of step); ICB_EBADMSG a message block whose length no sender
 * writes (it is dropped, its block given back). Plain C, so that C clients
 * see the same values. */
#pragma once

enum { ICB_EVERSION = 1000, ICB_ENORECEIVER = 1001, ICB_EEMPTY = 1002, ICB_EBADMSG = 1003 };
