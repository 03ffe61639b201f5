// The command line: the three start-up flags and their parser.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::control {

// All false by default.
struct CmdArgs {
  bool Escalate = false;      // already runs as administrator: do not re-launch
  bool DontEscalate = false;  // do not re-launch with administrator rights
  bool Version = false;       // write the version line and end
};

// The record with field names, "{Escalate:false DontEscalate:false Version:false}".
std::string FormatCmdArgs(const CmdArgs& a);

// "版本号: V1.0.0\n" for "1.0.0": the whole version, a "+dirty" build's suffix
// included, so a package and the program it holds name the same version.
std::string VersionLine(std::string_view version);

// The usage text: every option with its description.
std::string Usage(const std::string& program);

struct BootArgs {
  enum class Outcome {
    Run,      // go on with args
    Help,     // usage written to out; end with status 0
    Version,  // version line written to out; end with status 0
    Failed,   // error written to err; end with status 1
  };
  Outcome outcome = Outcome::Run;
  CmdArgs args;
};

// Parses the whole argument list (the program path first, ignored), writing
// what the user must see to out and err. Options end at a bare "--". An
// unknown option gets an error line on err and ends the parse: the options
// before it stay in force. Any other error (a value given to a flag) fails.
BootArgs parseBootArgs(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// parseBootArgs on the process arguments; help, version and parse errors end
// the process here.
CmdArgs ParseBootArgs(int argc, char** argv);

}  // namespace velmo::control
