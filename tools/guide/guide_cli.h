// ostrelle-guide: the setup guide's operations from a command line, on the machine the caller gives.
//
//   record  --device ID --ms N                       prints the recording (JSON)
//   process --in FILE.wav --env KEYWORD [--out-dir DIR]
//                                                    prints the processing result (JSON); with
//                                                    --out-dir also writes original.wav and clean.wav
//   monitor --device ID --ms N                       prints the monitor's events, one JSON line each
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "guide/context.h"
#include "guide/processing.h"

namespace ostrelle::tools {

// 0 on success; 1 with the error's message chain on `err`; 2 for a bad command line.
int run_guide_cli(const std::vector<std::string>& arguments, const guide::GuideContext& context,
                  const guide::ProcessorFactory& processors, std::ostream& out, std::ostream& err);

}  // namespace ostrelle::tools
