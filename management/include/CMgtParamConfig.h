// Parameters that the bus configuration file gives the management server to
// serve: the section "mgt:params", one line per parameter,
//
//   [mgt:params]
//   6 = integer 42
//   7 = string sip.example.org
//
// the key the parameter id (1 to 999), the value its type and then its value,
// the rest of the line (a string of at most 23 bytes, the most an answer
// carries; an integer in decimal, within 32 bits).
#pragma once

class CMgtParamConfig {
  public:
    // Section of the bus configuration file that names the parameters.
    static const char SECTION[];

    // Reads the section of cfgFile and, when every line of it is sound,
    // registers each parameter as a local one (CManagement::ParameterRegistraion)
    // and writes its value into the table. Each bad line is logged at LM_ERROR
    // with the file, the line and what is wrong; then nothing is registered.
    // Returns the number of parameters registered (0 without the section), or
    // -1 when a line was refused.
    static int load(const char* cfgFile);
};
