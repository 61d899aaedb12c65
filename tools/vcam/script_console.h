// `vcam script`: a console that drives a freshly loaded driver on the virtual clock, one command
// per line, one result line per command.
#pragma once

#include <string>

namespace vcam {

// Reads commands from File ("-" or empty: standard input) and prints each result to standard
// output. Returns 2 when any line failed to parse (its error line names the line), 1 when the
// host's verifier reported a finding, else 0. Throws InputError when File cannot be read.
int RunScriptCommand(const std::string& File);

// The help text listing every command.
const char* ScriptCommandHelp();

}  // namespace vcam
