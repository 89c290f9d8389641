#pragma once
// Limits that several modules share: the connection, the game protocol, the
// players and the options. No dependencies, so that any module may include
// it. (Not named limits.h: the source directory is on the include path,
// where it would stand in for the C library's header.)

// Peers that answered their SET_PEER_ID, at most, in a serving connection.
constexpr unsigned int PEERS_MAX = 1024;
// The most players a server has: one per peer its connection admits. A
// client keeps no more remote players than this either.
constexpr unsigned int PLAYERS_MAX = PEERS_MAX;
// Bytes of a player's name, terminator included: at most 19 characters.
constexpr unsigned int PLAYERNAME_SIZE = 20;
