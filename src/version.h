#pragma once
// The game's version, as the start-up banner, --version and the window's
// caption show it. A macro, so that it joins narrow and wide literals alike.
#define CUBEHOLM_VERSION "r84"
