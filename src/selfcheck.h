#pragma once
// Built-in self-checks, run on the main thread at every start before the
// console dialogue. They write no file, use no fixed port and take well
// under a second; an inconsistency stops the program with an assertion
// failure.

void run_tests();
