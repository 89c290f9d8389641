#pragma once
// Xlib reports errors through a process-wide handler whose default ends the
// process. Software OpenGL (Mesa's llvmpipe under a virtual or remote
// display) refuses the vertical-sync request made at device creation, which
// would end the game before its window opens.

// Replaces Xlib's default error handler with one that writes the error as a
// "WARNING: " log line on standard output and lets the program go on; the
// refused vertical-sync request, which is harmless, goes to the debug file
// only. Call on the main thread before the device is created.
void install_x_error_handler();
