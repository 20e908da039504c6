// The functions behind the target table of harness.cpp, one pair per target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane_fuzz {

// Configuration readers on a file holding the input.
int CfgInit(const std::string& workDir, int semKey);
void CfgRun(const uint8_t* data, size_t size);

// The load balancer's message handling on a sequence of records.
int LbInit(const std::string& workDir, int semKey);
void LbRun(const uint8_t* data, size_t size);

// The management server's message handling on one record, through its task.
int MgtInit(const std::string& workDir, int semKey);
void MgtRun(const uint8_t* data, size_t size);

// The management server's answer to a request, on a parameter table and
// retrieved records taken from the input.
int MgtGetParamInit(const std::string& workDir, int semKey);
void MgtGetParamRun(const uint8_t* data, size_t size);

// Attaching to a bus file holding the input and walking it.
int BusFileInit(const std::string& workDir, int semKey);
void BusFileRun(const uint8_t* data, size_t size);

}  // namespace orvane_fuzz
