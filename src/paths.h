#pragma once
// Where the program finds the files it brings along. The built-in paths
// ("../data/...", "../map") are relative to the directory that holds the
// executable, so that an installation works from any working directory.
// Set up on the main thread at start; read from any thread after.

#include <string>

// Notes the directory of the running executable. main calls it once, before
// any file is opened and before any thread starts; until then, and when the
// executable cannot be located, bin_path leaves paths as they are.
void init_bin_dir();
// The same for a program that brings no files of its own but opens the
// game's, as if it were the executable `exe` (a path to it).
void init_bin_dir_as(const std::string &exe);

// `path` as this process must open it. A path relative to the executable's
// directory is returned unchanged when that directory is the working
// directory (so starting from bin/ opens and prints the same paths as
// always), and otherwise prefixed with the executable's directory, as in
// "/opt/cubeholm/bin/../data/stone.png". Absolute paths are unchanged.
// When the executable runs from an installed layout (PREFIX/games/cubeholm
// beside PREFIX/share/cubeholm, and no PREFIX/data), "../data/NAME" is
// PREFIX/share/cubeholm/NAME instead.
std::string bin_path(const std::string &path);

// Whether the executable runs from an installed layout (see bin_path).
bool runs_installed();
// The world directory used when none is given: "../map" beside the
// executable's directory in a build tree; in an installation the user's
// $XDG_DATA_HOME/cubeholm/map (~/.local/share/cubeholm/map when it is not
// set), whose parent directories this makes; "map" in the working
// directory for a user without a home.
std::string default_map_dir();
