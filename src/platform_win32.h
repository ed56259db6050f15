// What the Windows platform's two rooms share: platform_win32.cpp (files,
// streams and memory) and platform_win32_events.cpp (console events and
// settling).
#pragma once

#include <windows.h>

#include "platform.h"

namespace os::win32 {

// A second handle to the file that h appends to, which may write anywhere
// (the report's own handle may only append), or INVALID_HANDLE_VALUE.
HANDLE writer_for(Handle h);

// Cuts the file back to size bytes through a handle that may write
// anywhere.
bool set_end(HANDLE writer, std::int64_t size, Error* err);

}  // namespace os::win32
