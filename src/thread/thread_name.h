// Thread names as the kernel shows them (`top -H`, `ps -L`, /proc/<pid>/task/<tid>/comm), so an
// operator or a profile can tell which part of the service spends the CPU or sits blocked.
//
// Thread safety: each function acts on the calling thread only.
#pragma once

#include <string>
#include <string_view>

// Names the calling thread. The kernel keeps 15 bytes; a longer name is cut there.
void nameThisThread(std::string_view name);

// The calling thread's name ("" if it cannot be read).
std::string thisThreadName();
