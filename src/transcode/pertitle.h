#pragma once
// Per-title analysis: a few short fast test encodes of the source turned into
// a complexity factor between 0.5 and 1.5 (1 at 2800 kbit/s).
#include <string>
#include <vector>

#include "base/context.h"

namespace vostrel::transcode {

std::vector<double> SamplePoints(int max, double duration);
std::vector<std::string> ProbeWindowArgs(const std::string& source, double start, double window,
                                         const std::string& out);
// kbit/s of one 4 s test window; 0 when it cannot be measured.
double ProbeWindowKbps(const Context& ctx, const std::string& source, double start, double window);
// Whether an MP4 file holds any sample data (a non-empty mdat box).
bool MP4HasMedia(const std::string& path);
// The factor from the window results (those of 0 or less count nothing).
double ComplexityFactor(const std::vector<double>& kbps);
// Never fails: 1 when nothing could be measured.
double AnalyzeComplexity(const Context& ctx, const std::string& source, double duration);

}  // namespace vostrel::transcode
