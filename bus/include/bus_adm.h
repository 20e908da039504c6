// Administration of a bus: delete, partial open, semaphore status.
#pragma once

#include <cstdio>

// Descriptor of an opened bus that a tool may register; the library only keeps it.
struct icbOB_t;

int icbSetOB(icbOB_t* bus);
icbOB_t* icbGetOB();

// Deletes the bus of the configuration file (file and semaphore sets). 0, or -1
// when the configuration cannot be loaded in full (nothing is removed then) or
// a removal failed (named).
int icb_adm_DeleteShmStd(int* argc, char** argv);
// Takes the bus options off the command line and loads the bus-wide parameters. 0 or -1.
int icb_LoadConfigARG(int* argc, char** argv, int flag);
// Attaches to whatever exists of the bus, reporting the parts that fail. 0, or -1
// when the configuration file or the creation parameters fail.
int icbOpenPartialShm(const char* path, int* argc, char** argv);
// Opens the bus partially and prints its semaphore status to out.
void ShmShowBitsCFG(FILE* out, int* argc, char** argv, char** unused);
void admShmShowBits(icbOB_t* bus, FILE* out);
// Checks every defined queue of the attached bus: its record, both lists, the
// message count against the list, the blocks. Prints one line per queue and
// returns the number of problems found (-1 when nothing is mapped).
int icb_adm_VerifyShm(FILE* out);
