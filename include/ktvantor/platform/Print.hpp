// Diagnostic output of the framework. Every "prints a line" of the framework goes through
// ktv::print, which writes to standard output unless the application installed its own sink.
// Thread-safe: lines from different threads are never interleaved within a line.
#pragma once

#include <functional>
#include <string_view>

namespace ktv {

using PrintSink = std::function<void(std::string_view line)>;

// Writes one line (a line feed is added) to the current sink.
void print(std::string_view line);

// Replaces the sink; an empty function restores standard output. The sink may be called from any
// thread, one line at a time.
void setPrintSink(PrintSink sink);

}  // namespace ktv
