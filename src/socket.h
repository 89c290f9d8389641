#pragma once
// IPv4 addresses and UDP sockets.

// Set once by sockets_init at start-up, before any socket or thread exists.
extern bool g_sockets_initialized;

void sockets_init();
// Counterpart of sockets_init; there is nothing to release on this platform.
void sockets_cleanup();
