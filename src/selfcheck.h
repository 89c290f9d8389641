#pragma once
// Built-in self-checks, run on the main thread at every start before the
// console dialogue. They need no network (a machine whose loopback is
// filtered must still start a server), write no file, start no thread and
// take well under a second; an inconsistency stops the program with an
// assertion failure.

void run_tests();
